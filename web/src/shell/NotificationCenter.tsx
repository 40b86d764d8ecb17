// The bell in the header and its panel: the clinic's notifications stored on
// this computer for the signed-in user, merged with the account's own at the
// maker's cloud service. Assignment notices can be answered from here.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import {
  Bell,
  CalendarCheck,
  CalendarClock,
  Cloud,
  DatabaseBackup,
  FileWarning,
  Info,
  Package,
  PackageX,
  Repeat,
  Stethoscope,
  UserCheck,
  X,
} from 'lucide-react';
import { DialogFrame } from '../components/DialogFrame';
import { LoadFailedNotice } from '../components/LoadFailedNotice';
import { useConfirmDialog } from '../components/ConfirmDialog';
import { useFocusTrap } from '../components/useFocusTrap';
import { useEscapeKey } from '../components/useEscapeKey';
import { useToast } from '../components/Toast';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { errorCode, invokeCommand, rawErrorText } from '../lib/commands';
import { errorText } from '../lib/errorText';
import {
  AccountNotificationError,
  accountUnreadCount,
  dismissAccountNotification,
  listAccountNotifications,
  markAccountNotificationRead,
} from '../lib/accountNotifications';
import {
  CLEAR_ALL_PAGE,
  HISTORY_RETENTION_DAYS,
  PANEL_LIMIT,
  POLL_INTERVAL_MS,
  badgeText,
  bellLabel,
  clearInRounds,
  followableLink,
  isActionableAssignment,
  isAssignment,
  mergeNotifications,
  notificationText,
  relativeTime,
  type AssignmentReading,
  type LocalNotification,
  type MergedEntry,
  type RemoteNotification,
} from '../lib/notifications';
import { useOptionalAuth } from '../state/AuthProvider';
import type { SessionUser } from '../state/session';
import { useAfterFirstPaint } from '../state/firstPaint';
import { useLatest } from '../lib/useLatest';
import { useRead } from '../lib/useRead';

const NO_LONGER_NEEDED = 'ASSIGNMENT_NO_LONGER_NEEDS_ANSWER';

const TYPE_ICONS: Readonly<Record<string, typeof Bell>> = {
  appointment_assignment: CalendarClock,
  assignment_response: UserCheck,
  backup_failed: DatabaseBackup,
  low_stock: Package,
  overdue_invoice: FileWarning,
  appointment_reminder: CalendarCheck,
  followup_reminder: Stethoscope,
  inventory_shortfall: PackageX,
  recare_reminder: Repeat,
};

type Counts = { total: number; unread: number };
type Person = { id: string; name: string };

/** The signed-in user's name as a delegated notice states it. */
function senderName(user: SessionUser, fallback: string): string {
  const full = `${user.first_name ?? ''} ${user.last_name ?? ''}`.trim();
  return full || user.email?.trim() || fallback;
}

async function readAppointment(id: string): Promise<AssignmentReading> {
  return (await invokeCommand<AssignmentReading>('get_appointment', { id })) ?? null;
}

export function NotificationCenter({ user }: { user: SessionUser }) {
  const { t, language } = useLanguage();
  const navigate = useNavigate();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const auth = useOptionalAuth();
  const userId = user.id;
  const signedIn = !!auth?.isAuthenticated;
  const authFetch = auth?.authFetch;

  const [open, setOpen] = useState(false);
  const [local, setLocal] = useState<LocalNotification[]>([]);
  const [counts, setCounts] = useState<Counts>({ total: 0, unread: 0 });
  const [loading, setLoading] = useState(false);
  const [fetchedOnce, setFetchedOnce] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [remote, setRemote] = useState<RemoteNotification[]>([]);
  const [remoteUnread, setRemoteUnread] = useState(0);
  const [readings, setReadings] = useState<Record<string, AssignmentReading>>({});
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [delegating, setDelegating] = useState<LocalNotification | null>(null);
  const [now, setNow] = useState(() => Date.now());

  const root = useRef<HTMLDivElement>(null);
  const panelId = useId();
  const localSeq = useRef(0);
  const remoteSeq = useRef(0);
  const paused = useRef(false);
  const logged = useRef({ unauthorized: false, unreachable: false });
  const requested = useRef(new Set<string>());

  // ---- fetching ------------------------------------------------------------

  const fetchLocal = useCallback(async () => {
    if (!userId) return;
    const seq = ++localSeq.current;
    setLoading(true);
    try {
      const [list, count] = await Promise.all([
        invokeCommand<LocalNotification[]>('get_notifications', { userId }),
        invokeCommand<Counts>('get_notification_count', { userId }),
      ]);
      if (seq !== localSeq.current) return;
      setLocal(Array.isArray(list) ? list : []);
      setCounts({ total: Number(count?.total ?? 0), unread: Number(count?.unread ?? 0) });
      setLoadFailed(false);
    } catch (error) {
      if (seq !== localSeq.current) return;
      console.error('[NotificationCenter] Failed to load notifications:', rawErrorText(error));
      setLoadFailed(true);
    } finally {
      if (seq === localSeq.current) {
        setLoading(false);
        setFetchedOnce(true);
      }
    }
  }, [userId]);

  const fetchRemote = useCallback(
    async (force: boolean) => {
      if (!signedIn || !authFetch) {
        remoteSeq.current += 1;
        setRemote([]);
        setRemoteUnread(0);
        paused.current = false;
        return;
      }
      if (paused.current && !force) return;
      const seq = ++remoteSeq.current;
      try {
        const [list, count] = await Promise.all([listAccountNotifications(authFetch), accountUnreadCount(authFetch)]);
        if (seq !== remoteSeq.current) return;
        setRemote(list);
        setRemoteUnread(count);
        paused.current = false;
        logged.current = { unauthorized: false, unreachable: false };
      } catch (error) {
        if (seq !== remoteSeq.current) return;
        paused.current = true;
        if (error instanceof AccountNotificationError && error.status === 401) {
          if (!logged.current.unauthorized) console.warn('[NotificationCenter] Remote notifications unauthorized; pausing poll');
          logged.current.unauthorized = true;
        } else {
          if (!logged.current.unreachable) console.warn('[NotificationCenter] Remote notifications unreachable; pausing poll:', errorText(error));
          logged.current.unreachable = true;
        }
      }
    },
    [signedIn, authFetch],
  );

  // The poll reads the newest fetchers without restarting its timer.
  const fetchers = useLatest({ fetchLocal, fetchRemote });

  // The first read waits for the first page to draw; the poll follows it.
  const afterFirstPage = useAfterFirstPaint();
  useEffect(() => {
    if (!afterFirstPage) return undefined;
    const both = () => {
      setNow(Date.now());
      void fetchers.current.fetchLocal();
      void fetchers.current.fetchRemote(false);
    };
    both();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') both();
    }, POLL_INTERVAL_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') both();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [userId, afterFirstPage, fetchers]);

  // Signing out of the cloud empties the account's part at once.
  useEffect(() => {
    if (!signedIn) void fetchers.current.fetchRemote(false);
  }, [fetchers, signedIn]);

  const retry = () => {
    void fetchLocal();
    void fetchRemote(true);
  };

  // While the panel is open, the appointments behind its assignments are read, each once.
  useEffect(() => {
    if (!open) {
      requested.current.clear();
      return;
    }
    for (const n of local) {
      if (!isAssignment(n)) continue;
      const id = n.entity_id as string;
      if (requested.current.has(id)) continue;
      requested.current.add(id);
      readAppointment(id).then(
        (reading) => setReadings((r) => ({ ...r, [id]: reading })),
        (error) => console.error('[NotificationCenter] Failed to read appointment', id, rawErrorText(error)),
      );
    }
  }, [open, local]);

  // ---- the panel -------------------------------------------------------------

  const close = useCallback(() => setOpen(false), []);
  useEscapeKey(() => {
    if (!delegating) close();
  }, open);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      const target = e.target as Element | null;
      if (!root.current || !target || root.current.contains(target)) return;
      // A dialog raised from the panel (the confirmation) is part of its work.
      if (target.closest?.('[aria-modal="true"]')) return;
      setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const toggle = () => {
    if (!open) {
      setNow(Date.now());
      void fetchLocal();
      void fetchRemote(true);
    }
    setOpen(!open);
  };

  const badgeCount = counts.unread + remoteUnread;
  // Clinic notifications are worded in the language being read now.
  const merged = useMemo(
    () => mergeNotifications(local, remote, (n) => notificationText(n, t, language)),
    [local, remote, t, language],
  );
  const shown = merged.slice(0, PANEL_LIMIT);
  const more = merged.length - shown.length;
  const actionable = (n: LocalNotification) => isActionableAssignment(n, readings[n.entity_id ?? '']);
  const anyActionable = local.some(actionable);
  const canClear = local.some((n) => !actionable(n)) || remote.length > 0;

  // ---- single entries --------------------------------------------------------

  const openEntry = async (entry: MergedEntry) => {
    if (entry.source === 'local') {
      const n = entry.local;
      if (!entry.read) {
        try {
          await invokeCommand('mark_notification_read', { id: n.id });
          setLocal((list) => list.map((x) => (x.id === n.id ? { ...x, is_read: 1 } : x)));
          setCounts((c) => ({ ...c, unread: Math.max(0, c.unread - 1) }));
        } catch (error) {
          console.error('[NotificationCenter] Failed to mark notification read:', rawErrorText(error));
        }
      }
      const link = followableLink(n.action_url);
      if (link) {
        setOpen(false);
        navigate(link);
      }
      return;
    }
    if (entry.read || !authFetch) return;
    try {
      await markAccountNotificationRead(authFetch, entry.remote.id);
      const readAt = new Date().toISOString();
      setRemote((list) => list.map((x) => (x.id === entry.remote.id ? { ...x, readAt } : x)));
      setRemoteUnread((c) => Math.max(0, c - 1));
    } catch (error) {
      console.error('[NotificationCenter] Failed to mark account notification read:', errorText(error));
    }
  };

  const removeLocal = (n: LocalNotification) => {
    setLocal((list) => list.filter((x) => x.id !== n.id));
    setCounts((c) => ({ total: Math.max(0, c.total - 1), unread: n.is_read ? c.unread : Math.max(0, c.unread - 1) }));
  };

  const dismissEntry = async (entry: MergedEntry) => {
    if (entry.source === 'local') {
      try {
        await invokeCommand('dismiss_notification', { id: entry.local.id });
        removeLocal(entry.local);
      } catch (error) {
        console.error('[NotificationCenter] Failed to dismiss notification:', rawErrorText(error));
      }
      return;
    }
    if (!authFetch) return;
    try {
      await dismissAccountNotification(authFetch, entry.remote.id);
      setRemote((list) => list.filter((x) => x.id !== entry.remote.id));
      if (!entry.read) setRemoteUnread((c) => Math.max(0, c - 1));
    } catch (error) {
      console.error('[NotificationCenter] Failed to dismiss account notification:', errorText(error));
    }
  };

  // ---- bulk actions ----------------------------------------------------------

  const markAllRead = async () => {
    let failed = false;
    try {
      await invokeCommand('mark_all_notifications_read', { userId });
      setLocal((list) => list.map((x) => ({ ...x, is_read: 1 })));
      setCounts((c) => ({ ...c, unread: 0 }));
    } catch (error) {
      console.error('[NotificationCenter] Failed to mark all read:', rawErrorText(error));
      failed = true;
    }
    if (signedIn && authFetch) {
      const unread = remote.filter((n) => !n.readAt);
      const results = await Promise.allSettled(unread.map((n) => markAccountNotificationRead(authFetch, n.id)));
      const done = new Set(unread.filter((_, i) => results[i].status === 'fulfilled').map((n) => n.id));
      if (done.size < unread.length) failed = true;
      const readAt = new Date().toISOString();
      setRemote((list) => list.map((x) => (done.has(x.id) ? { ...x, readAt } : x)));
      setRemoteUnread((c) => Math.max(0, c - done.size));
    }
    if (failed) toast.error(t('notifications.actionFailed'), t('notifications.markAllFailed'));
  };

  const clearAll = async () => {
    let ok: boolean;
    try {
      ok = await clearInRounds<LocalNotification>(
        () => invokeCommand<LocalNotification[]>('get_notifications', { userId }),
        async (items) => {
          const keep = await Promise.all(
            items.map(async (n) => {
              if (!isAssignment(n)) return false;
              let reading: AssignmentReading | undefined;
              try {
                reading = await readAppointment(n.entity_id as string);
              } catch {
                reading = undefined;
              }
              return isActionableAssignment(n, reading);
            }),
          );
          return items.filter((_, i) => !keep[i]);
        },
        (n) => invokeCommand('dismiss_notification', { id: n.id }).then(() => undefined),
      );
    } catch (error) {
      console.error('[NotificationCenter] Failed to clear notifications:', rawErrorText(error));
      ok = false;
    }
    if (signedIn && authFetch) {
      try {
        const remoteOk = await clearInRounds<RemoteNotification>(
          () => listAccountNotifications(authFetch, CLEAR_ALL_PAGE),
          async (items) => items,
          (n) => dismissAccountNotification(authFetch, n.id),
        );
        ok = ok && remoteOk;
      } catch (error) {
        console.error('[NotificationCenter] Failed to clear account notifications:', errorText(error));
        ok = false;
      }
    }
    setReadings({});
    requested.current.clear();
    await Promise.all([fetchLocal(), fetchRemote(true)]);
    if (!ok) toast.error(t('notifications.actionFailed'), t('notifications.clearFailed'));
  };

  const askClearAll = () => {
    let message = fillPlaceholders(t(remote.length > 0 ? 'notifications.clearAllConfirmWithAccount' : 'notifications.clearAllConfirm'), {
      days: HISTORY_RETENTION_DAYS,
    });
    if (anyActionable) message += ` ${t('notifications.clearAllKeepsPending')}`;
    confirm({
      title: t('notifications.clearAllTitle'),
      message,
      variant: 'warning',
      confirmText: t('notifications.clearAll'),
      onConfirm: clearAll,
      awaitConfirm: true,
    });
  };

  // ---- assignment answers ----------------------------------------------------

  /** Re-reads the appointment; false (with the info notice) when the answer is no longer needed. */
  const stillActionable = async (n: LocalNotification): Promise<boolean> => {
    const id = n.entity_id as string;
    let reading: AssignmentReading | undefined;
    try {
      reading = await readAppointment(id);
      setReadings((r) => ({ ...r, [id]: reading as AssignmentReading }));
    } catch (error) {
      console.error('[NotificationCenter] Failed to read appointment', id, rawErrorText(error));
    }
    if (isActionableAssignment(n, reading)) return true;
    toast.info(t('notifications.assignmentGone'), t('notifications.assignmentGoneDetail'));
    return false;
  };

  const answerFailed = async (n: LocalNotification, error: unknown) => {
    if (errorCode(error) === NO_LONGER_NEEDED) {
      await stillActionable(n);
      return;
    }
    toast.error(t('notifications.actionFailed'), errorText(error));
  };

  const finishAnswer = async (n: LocalNotification) => {
    try {
      await invokeCommand('dismiss_notification', { id: n.id });
    } catch (error) {
      console.error('[NotificationCenter] Failed to dismiss answered notification:', rawErrorText(error));
    }
    removeLocal(n);
  };

  const answer = async (n: LocalNotification, response: 'accepted' | 'declined') => {
    if (busy[n.id]) return;
    setBusy((b) => ({ ...b, [n.id]: true }));
    try {
      if (!(await stillActionable(n))) return;
      await invokeCommand('respond_to_assignment', {
        id: n.entity_id,
        input: { response, responder_id: n.user_id },
      });
      await finishAnswer(n);
    } catch (error) {
      await answerFailed(n, error);
    } finally {
      setBusy((b) => ({ ...b, [n.id]: false }));
    }
  };

  const delegate = async (n: LocalNotification, to: string): Promise<boolean> => {
    if (!(await stillActionable(n))) return true;
    try {
      await invokeCommand('respond_to_assignment', {
        id: n.entity_id,
        input: { response: 'delegated', delegate_to: to, responder_id: n.user_id },
      });
      await invokeCommand('create_notification', {
        input: {
          user_id: to,
          notification_type: 'appointment_assignment',
          title: t('notifications.appointmentAssigned'),
          message: `${senderName(user, t('notifications.someone'))} ${t('notifications.delegatedToYou')}`,
          entity_type: 'appointment',
          entity_id: n.entity_id,
          action_url: '/appointments',
          priority: 'normal',
        },
      });
      try {
        await invokeCommand('dismiss_notification', { id: n.id });
      } catch (error) {
        console.error('[NotificationCenter] Failed to dismiss delegated notification:', rawErrorText(error));
      }
      removeLocal(n);
      return true;
    } catch (error) {
      await answerFailed(n, error);
      return errorCode(error) === NO_LONGER_NEEDED;
    }
  };

  // ---- rendering -------------------------------------------------------------

  const label = bellLabel(badgeCount, t);
  const badge = badgeText(badgeCount);

  let body;
  if (shown.length === 0) {
    if (loading || !fetchedOnce) body = <p className="px-4 py-6 text-center text-sm text-gray-500">{t('notifications.loading')}</p>;
    else if (loadFailed) body = <div className="p-3"><LoadFailedNotice message={t('notifications.loadFailed')} onRetry={retry} /></div>;
    else body = <p className="px-4 py-6 text-center text-sm text-gray-500">{t('notifications.empty')}</p>;
  } else {
    body = (
      <>
        {loadFailed && <div className="p-3"><LoadFailedNotice message={t('notifications.loadFailed')} onRetry={retry} /></div>}
        <ul className="divide-y divide-gray-100 dark:divide-gray-800">
          {shown.map((entry) => (
            <EntryRow
              key={entry.id}
              entry={entry}
              when={relativeTime(entry.createdAt, now, language, t)}
              actionable={entry.source === 'local' && actionable(entry.local)}
              busy={entry.source === 'local' && !!busy[entry.local.id]}
              onOpen={() => void openEntry(entry)}
              onDismiss={() => void dismissEntry(entry)}
              onAnswer={(response) => entry.source === 'local' && void answer(entry.local, response)}
              onDelegate={() => entry.source === 'local' && setDelegating(entry.local)}
            />
          ))}
        </ul>
      </>
    );
  }

  return (
    <div ref={root} className="relative">
      <button
        type="button"
        aria-label={label}
        aria-expanded={open}
        aria-controls={open ? panelId : undefined}
        onClick={toggle}
        className="relative rounded-md p-2 text-gray-600 hover:bg-gray-100 dark:text-gray-300 dark:hover:bg-gray-800"
      >
        <Bell aria-hidden="true" className="h-5 w-5" />
        {badge && (
          <span aria-hidden="true" className="absolute -right-0.5 -top-0.5 flex h-4 min-w-4 items-center justify-center rounded-full bg-red-600 px-1 text-[10px] font-semibold leading-none text-white">
            {badge}
          </span>
        )}
      </button>
      {open && (
        <div
          id={panelId}
          role="dialog"
          aria-label={t('notifications.title')}
          className="absolute right-0 z-40 mt-2 flex max-h-[min(36rem,calc(100vh-5rem))] w-96 max-w-[calc(100vw-2rem)] flex-col rounded-md border border-gray-200 bg-white shadow-lg dark:border-gray-700 dark:bg-gray-900"
        >
          <div className="flex shrink-0 items-center justify-between gap-2 border-b border-gray-100 px-4 py-2 dark:border-gray-800">
            <h2 className="text-sm font-semibold">{t('notifications.title')}</h2>
            <div className="flex items-center gap-3 text-xs">
              {badgeCount > 0 && (
                <button type="button" className="font-medium text-primary-700 hover:underline dark:text-primary-300" onClick={() => void markAllRead()}>
                  {t('notifications.markAllRead')}
                </button>
              )}
              {canClear && (
                <button type="button" className="font-medium text-gray-600 hover:underline dark:text-gray-300" onClick={askClearAll}>
                  {t('notifications.clearAll')}
                </button>
              )}
            </div>
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
          <div className="shrink-0 border-t border-gray-100 px-4 py-2 text-center dark:border-gray-800">
            <button
              type="button"
              className="text-sm font-medium text-primary-700 hover:underline dark:text-primary-300"
              onClick={() => {
                setOpen(false);
                navigate('/notifications');
              }}
            >
              {more > 0 ? fillPlaceholders(t('notifications.viewAllMore'), { n: more }) : t('notifications.viewAll')}
            </button>
          </div>
          {delegating && (
            <DelegateDialog
              userId={userId}
              onClose={() => setDelegating(null)}
              onConfirm={async (to) => {
                if (await delegate(delegating, to)) setDelegating(null);
              }}
            />
          )}
        </div>
      )}
    </div>
  );
}

function EntryRow({
  entry,
  when,
  actionable,
  busy,
  onOpen,
  onDismiss,
  onAnswer,
  onDelegate,
}: {
  entry: MergedEntry;
  when: string;
  actionable: boolean;
  busy: boolean;
  onOpen: () => void;
  onDismiss: () => void;
  onAnswer: (response: 'accepted' | 'declined') => void;
  onDelegate: () => void;
}) {
  const { t } = useLanguage();
  const Icon = entry.source === 'remote' ? Cloud : (TYPE_ICONS[entry.local.notification_type] ?? Info);
  const urgent = entry.source === 'local' && entry.local.priority === 'high';
  return (
    <li className={`relative flex gap-3 px-4 py-3 ${entry.read ? '' : 'bg-primary-50/60 dark:bg-primary-950/30'}`}>
      <span aria-hidden="true" className={`mt-0.5 shrink-0 ${urgent ? 'text-red-600' : 'text-gray-500'}`}>
        <Icon className="h-5 w-5" />
      </span>
      <div className="min-w-0 flex-1">
        <div className="flex items-start gap-2">
          <button type="button" onClick={onOpen} className="min-w-0 flex-1 text-left">
            <span className={`block break-words text-sm ${entry.read ? 'font-normal' : 'font-semibold'}`}>{entry.title}</span>
            <span className="mt-0.5 line-clamp-2 block text-xs text-gray-600 dark:text-gray-400">{entry.message}</span>
          </button>
          <button
            type="button"
            aria-label={fillPlaceholders(t('notifications.dismissLabel'), { title: entry.title })}
            onClick={(e) => {
              e.stopPropagation();
              onDismiss();
            }}
            className="shrink-0 rounded p-0.5 text-gray-400 hover:bg-gray-100 hover:text-gray-700 dark:hover:bg-gray-800"
          >
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        </div>
        <div className="mt-1 flex flex-wrap items-center gap-2 text-xs text-gray-500">
          <span>{when}</span>
          {urgent && <span className="rounded bg-red-100 px-1.5 py-0.5 font-medium text-red-700 dark:bg-red-900/40 dark:text-red-300">{t('notifications.urgent')}</span>}
          {entry.source === 'remote' && (
            <span className="rounded bg-gray-100 px-1.5 py-0.5 font-medium text-gray-700 dark:bg-gray-800 dark:text-gray-300">{t('notifications.accountBadge')}</span>
          )}
          {!entry.read && <span aria-hidden="true" className="ml-auto h-2 w-2 rounded-full bg-primary-600" />}
        </div>
        {actionable && (
          <div className="mt-2 flex flex-wrap gap-2">
            <button type="button" className="btn-primary px-2 py-1 text-xs" disabled={busy} onClick={() => onAnswer('accepted')}>
              {t('notifications.accept')}
            </button>
            <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={busy} onClick={() => onAnswer('declined')}>
              {t('notifications.decline')}
            </button>
            <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={busy} onClick={onDelegate}>
              {t('notifications.delegate')}
            </button>
          </div>
        )}
      </div>
    </li>
  );
}

type UserRow = { id: string; username?: string | null; email?: string | null };
type MirrorRow = { qf_user_id: string; display_name?: string | null; email?: string | null };

const NO_PEOPLE: Person[] = [];

/** The people an assignment may go to: the logins, then the mirrored members
 *  not among them; never oneself. Rejects when the logins cannot be read;
 *  without the mirror, the logins alone are offered. */
async function loadPeople(userId: string): Promise<Person[]> {
  const [users, mirror] = await Promise.all([
    invokeCommand<UserRow[] | null>('get_users'),
    invokeCommand<MirrorRow[] | null>('org_member_mirror_list').catch(() => [] as MirrorRow[]),
  ]);
  const people: Person[] = (Array.isArray(users) ? users : []).map((u) => ({ id: u.id, name: u.username || u.email || u.id }));
  const known = new Set(people.map((p) => p.id));
  for (const m of Array.isArray(mirror) ? mirror : []) {
    if (known.has(m.qf_user_id)) continue;
    known.add(m.qf_user_id);
    people.push({ id: m.qf_user_id, name: m.display_name?.trim() || m.email || m.qf_user_id });
  }
  return people.filter((p) => p.id !== userId);
}

/** Hands a notice to another member of the practice. */
export function DelegateDialog({
  userId,
  onClose,
  onConfirm,
}: {
  userId: string;
  onClose: () => void;
  onConfirm: (to: string) => Promise<void>;
}) {
  const { t } = useLanguage();
  const titleId = useId();
  const selectId = useId();
  const readPeople = useCallback(() => loadPeople(userId), [userId]);
  const peopleRead = useRead(readPeople);
  const people = peopleRead.data ?? NO_PEOPLE;
  const [chosen, setChosen] = useState('');
  const [busy, setBusy] = useState(false);
  const frame = useFocusTrap<HTMLDivElement>(true, () => {
    if (!busy) onClose();
  });

  const submit = async () => {
    if (!chosen || busy) return;
    setBusy(true);
    try {
      await onConfirm(chosen);
    } finally {
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      frameRef={frame}
      titleId={titleId}
      title={t('notifications.delegateTitle')}
      widthClass="max-w-md"
      footer={
        <div className="flex justify-end gap-2">
          <button type="button" className="btn-outline" onClick={onClose} disabled={busy}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={!chosen || busy} onClick={() => void submit()}>
            {t('notifications.delegate')}
          </button>
        </div>
      }
    >
      <p className="text-sm">{t('notifications.delegatePrompt')}</p>
      {peopleRead.error != null && <LoadFailedNotice onRetry={() => void peopleRead.reload()} />}
      <div>
        <label htmlFor={selectId} className="label">
          {t('notifications.delegateMember')}
        </label>
        <select id={selectId} className="input" value={chosen} onChange={(e) => setChosen(e.target.value)}>
          <option value="">{t('notifications.selectMember')}</option>
          {people.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </div>
    </DialogFrame>
  );
}
