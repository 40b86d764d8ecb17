// The notifications of the bell and the history page: the clinic's own,
// stored on this computer for the signed-in user, and the account's, kept by
// the maker's cloud service. Pure rules only; the components fetch and act.

import type { Translate } from '../i18n/lookup';
import { fillPlaceholders } from '../i18n/lookup';
import { localeOf, type Language } from '../i18n/language';
import { unitName } from './quantity';

/** A clinic notification as `get_notifications` answers it. */
export type LocalNotification = {
  id: string;
  user_id: string;
  notification_type: string;
  title: string;
  message: string;
  entity_type?: string | null;
  entity_id?: string | null;
  action_url?: string | null;
  priority?: string | null;
  is_read: number;
  created_at: string;
  metadata?: string | null;
};

/** An account notification as GET "/notifications" answers it. */
export type RemoteNotification = {
  id: string;
  type?: string;
  title: string;
  body: string;
  createdAt: string;
  readAt: string | null;
  metadata?: unknown;
};

export type MergedEntry =
  | { source: 'local'; id: string; title: string; message: string; createdAt: string; read: boolean; local: LocalNotification }
  | { source: 'remote'; id: string; title: string; message: string; createdAt: string; read: boolean; remote: RemoteNotification };

/** Entries the bell's panel shows at once. */
export const PANEL_LIMIT = 15;
/** Days the history keeps a notification, as the texts tell staff. */
export const HISTORY_RETENTION_DAYS = 30;
/** How often the bell asks again while the window is visible. */
export const POLL_INTERVAL_MS = 30_000;
/** The most rounds of listing and dismissing one "Clear all" makes per side. */
export const CLEAR_ALL_MAX_ROUNDS = 10;
/** A list of fewer entries than this was the last one to clear. */
export const CLEAR_ALL_PAGE = 100;

export const ASSIGNMENT_TYPE = 'appointment_assignment';

function time(text: string): number {
  const t = Date.parse(text);
  return Number.isNaN(t) ? 0 : t;
}

/** Both sources in one list, newest first; `localText` gives a clinic
 *  notification's title and message as shown (by default as stored). */
export function mergeNotifications(
  local: readonly LocalNotification[],
  remote: readonly RemoteNotification[],
  localText: (n: LocalNotification) => NotificationText = (n) => n,
): MergedEntry[] {
  const entries: MergedEntry[] = [
    ...local.map((n): MergedEntry => ({
      source: 'local',
      id: `local:${n.id}`,
      ...pickText(localText(n)),
      createdAt: n.created_at,
      read: n.is_read === 1,
      local: n,
    })),
    ...remote.map((n): MergedEntry => ({
      source: 'remote',
      id: `remote:${n.id}`,
      title: n.title,
      message: n.body,
      createdAt: n.createdAt,
      read: n.readAt !== null && n.readAt !== undefined,
      remote: n,
    })),
  ];
  // A stable sort keeps the order each source gave for equal times.
  return entries.sort((a, b) => time(b.createdAt) - time(a.createdAt));
}

// ---- texts in the reader's language -----------------------------------------

export type NotificationText = { title: string; message: string };

function pickText({ title, message }: NotificationText): NotificationText {
  return { title, message };
}

/** A date as the scans write it into texts: the first 10 characters read as
 *  "%Y-%m-%d" become 12/31/2026 (English) or 31/12/2026 (Spanish); anything
 *  else stays as those characters. */
export function displayDate(text: string, language: Language): string {
  const prefix = Array.from(text).slice(0, 10).join('');
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(prefix);
  if (!m) return prefix;
  const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const at = new Date(Date.UTC(year, month - 1, day));
  if (at.getUTCFullYear() !== year || at.getUTCMonth() !== month - 1 || at.getUTCDate() !== day) return prefix;
  const dd = String(day).padStart(2, '0');
  const mm = String(month).padStart(2, '0');
  return language === 'es' ? `${dd}/${mm}/${m[1]}` : `${mm}/${dd}/${m[1]}`;
}

/** The parameters a scan kept with its notification, or null. */
function paramsOf(metadata: string | null | undefined): Record<string, unknown> | null {
  if (typeof metadata !== 'string' || metadata === '') return null;
  try {
    const parsed: unknown = JSON.parse(metadata);
    if (typeof parsed !== 'object' || parsed === null) return null;
    const params = (parsed as { params?: unknown }).params;
    return typeof params === 'object' && params !== null && !Array.isArray(params) ? (params as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

const RECALL_LABELS = new Set(['hygiene', 'perio_maintenance', 'exam']);

/**
 * A clinic notification's title and message in the language being read now.
 * The scans keep each notification's type and the values its texts were
 * filled with; from those the texts are written anew from this language's
 * dictionary, counts agreeing in number. A notification without them (made
 * before they were kept, or by another part of the system) shows its stored
 * texts.
 */
export function notificationText(
  n: { notification_type: string; title: string; message: string; metadata?: string | null },
  t: Translate,
  language: Language,
): NotificationText {
  const stored = { title: n.title, message: n.message };
  const p = paramsOf(n.metadata);
  if (!p) return stored;
  const text = (name: string): string => {
    const v = p[name];
    return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
  };
  const date = (name: string) => displayDate(text(name), language);
  const key = `notifications.text.${n.notification_type}`;
  const fill = (suffix: string, values: Record<string, string>) => {
    const template = t(`${key}.${suffix}`);
    return template === `${key}.${suffix}` ? null : fillPlaceholders(template, values);
  };
  let title: string | null;
  let message: string | null;
  switch (n.notification_type) {
    case 'low_stock':
      title = fill('title', { name: text('name') });
      message = fill('message', { available: text('available'), unit: unitName(t, text('unit'), Number(text('available'))), threshold: text('threshold') });
      break;
    case 'expiring_lot': {
      title = fill(p.expired === true ? 'titleExpired' : 'title', { item: text('item'), lot: text('lot') });
      message = fill(Number(text('quantity')) === 1 ? 'messageOne' : 'message', { quantity: text('quantity'), date: date('expiry') });
      break;
    }
    case 'overdue_invoice':
      title = fill('title', { number: text('number') });
      message = fill('message', { balance: text('balance'), due: date('due') });
      break;
    case 'appointment_reminder': {
      title = fill('title', { first_name: text('first_name'), last_name: text('last_name') });
      // Spanish says "a la 1:30" but "a las 9:30".
      const oneOClock = /^0?1:/.test(text('time'));
      message = fill(oneOClock ? 'messageOne' : 'message', { date: date('date'), time: text('time') });
      break;
    }
    case 'followup_reminder':
      title = fill('title', { patient: text('patient') });
      message = fill('message', { reason: text('reason'), due: date('due') });
      break;
    case 'inventory_shortfall':
      title = fill('title', { name: text('name') });
      message = fill('message', { required: text('required'), unit: unitName(t, text('unit'), Number(text('required'))), on_hand: text('on_hand') });
      break;
    case 'recare_reminder': {
      const type = text('recare_type');
      const label = RECALL_LABELS.has(type) ? t(`notifications.text.recallType.${type}`) : type;
      title = fill('title', { patient: text('patient') });
      message = fill('message', { label, due: date('due') });
      break;
    }
    default:
      return stored;
  }
  return { title: title ?? n.title, message: message ?? n.message };
}

/** The badge's text: nothing at 0, the count up to 9, then "9+". */
export function badgeText(count: number): string {
  if (count <= 0) return '';
  return count > 9 ? '9+' : String(count);
}

/** The bell's accessible name: "Notifications", with the count when above 0. */
export function bellLabel(count: number, t: Translate): string {
  const title = t('notifications.title');
  return count > 0 ? `${title} (${count})` : title;
}

/** "Just now", "5m", "3h", "2d", else the local date. */
export function relativeTime(createdAt: string, now: number, language: Language, t: Translate): string {
  const at = Date.parse(createdAt);
  if (Number.isNaN(at)) return createdAt;
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return t('notifications.justNow');
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return fillPlaceholders(t('notifications.minutesAgo'), { n: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return fillPlaceholders(t('notifications.hoursAgo'), { n: hours });
  const days = Math.floor(hours / 24);
  if (days < 7) return fillPlaceholders(t('notifications.daysAgo'), { n: days });
  return new Intl.DateTimeFormat(localeOf(language)).format(new Date(at));
}

/** What the bell needs to know of the appointment behind an assignment. */
export type AssignmentReading = { staff_id?: string | null; assignment_status?: string | null; status?: string | null } | null;

const CLOSED_STATUSES = new Set(['completed', 'cancelled', 'no-show']);

export function isAssignment(n: LocalNotification): boolean {
  return n.notification_type === ASSIGNMENT_TYPE && !!n.entity_id;
}

/**
 * Whether the assignment still waits for this user's answer: the appointment
 * is assigned to the notification's user, pending, and not closed. An
 * appointment not read yet (`undefined`) counts as waiting; one that is gone
 * (`null`) does not.
 */
export function isActionableAssignment(n: LocalNotification, reading: AssignmentReading | undefined): boolean {
  if (!isAssignment(n)) return false;
  if (reading === undefined) return true;
  if (reading === null) return false;
  return (
    reading.staff_id === n.user_id &&
    reading.assignment_status === 'pending' &&
    !CLOSED_STATUSES.has(String(reading.status ?? ''))
  );
}

/**
 * Whether an `action_url` may be followed inside the interface. The link is
 * free text anyone may store with a notification, so only a path of this
 * interface is followed: one leading "/", not "//", and no scheme or
 * backslash that a browser could read as another address.
 */
export function followableLink(url: string | null | undefined): string | null {
  if (typeof url !== 'string') return null;
  const link = url.trim();
  if (!link.startsWith('/') || link.startsWith('//')) return null;
  if (link.includes('\\')) return null;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(link)) return null;
  return link;
}

/**
 * One side of "Clear all": lists, dismisses in parallel what may go, and lists
 * again while a full page came back, for at most CLEAR_ALL_MAX_ROUNDS rounds.
 * False when a dismissal failed; a failed listing rejects.
 */
export async function clearInRounds<T>(
  list: () => Promise<T[]>,
  removable: (items: T[]) => Promise<T[]>,
  dismiss: (item: T) => Promise<unknown>,
): Promise<boolean> {
  for (let round = 0; round < CLEAR_ALL_MAX_ROUNDS; round += 1) {
    const items = await list();
    const doomed = await removable(items);
    if (doomed.length === 0) return true;
    const results = await Promise.allSettled(doomed.map(dismiss));
    if (results.some((r) => r.status === 'rejected')) return false;
    if (items.length < CLEAR_ALL_PAGE) return true;
  }
  return true;
}

// ---- the history page -------------------------------------------------------

export type HistoryEntry = {
  id: string;
  notification_type: string;
  title: string;
  message: string;
  action_url?: string | null;
  priority?: string | null;
  is_read: number;
  is_dismissed: number;
  created_at: string;
  metadata?: string | null;
};

export type HistoryStatus = 'unread' | 'read' | 'dismissed';
export type HistoryStatusFilter = 'all' | HistoryStatus;
export type HistoryCategory = 'clinical' | 'billing' | 'inventory' | 'system';
export type HistoryCategoryFilter = 'all' | HistoryCategory;

export const HISTORY_LIMIT = 500;
export const HISTORY_PAGE_SIZE = 15;
export const HISTORY_STATUSES: readonly HistoryStatusFilter[] = ['all', 'unread', 'read', 'dismissed'];
export const HISTORY_CATEGORIES: readonly HistoryCategory[] = ['clinical', 'billing', 'inventory', 'system'];

const CATEGORY_OF_TYPE: Readonly<Record<string, HistoryCategory>> = {
  followup_reminder: 'clinical',
  recare_reminder: 'clinical',
  appointment_reminder: 'clinical',
  overdue_invoice: 'billing',
  low_stock: 'inventory',
  expiring_lot: 'inventory',
  inventory_shortfall: 'inventory',
};

export function historyStatus(e: HistoryEntry): HistoryStatus {
  if (e.is_dismissed) return 'dismissed';
  return e.is_read ? 'read' : 'unread';
}

export function historyCategory(type: string): HistoryCategory {
  return Object.prototype.hasOwnProperty.call(CATEGORY_OF_TYPE, type) ? CATEGORY_OF_TYPE[type] : 'system';
}

/** The count of each status button over every entry read. */
export function statusCounts(entries: readonly HistoryEntry[]): Record<HistoryStatusFilter, number> {
  const counts: Record<HistoryStatusFilter, number> = { all: entries.length, unread: 0, read: 0, dismissed: 0 };
  for (const e of entries) counts[historyStatus(e)] += 1;
  return counts;
}

export type HistoryView = {
  /** Entries left by status and search, before the category. */
  beforeCategory: HistoryEntry[];
  /** The categories with entries left, in their fixed order, with counts. */
  categories: { category: HistoryCategory; count: number }[];
  /** What the list shows. */
  shown: HistoryEntry[];
};

/** Status, then search (title or message), then category. */
export function historyView(
  entries: readonly HistoryEntry[],
  status: HistoryStatusFilter,
  search: string,
  category: HistoryCategoryFilter,
): HistoryView {
  const needle = search.trim().toLowerCase();
  const beforeCategory = entries.filter(
    (e) =>
      (status === 'all' || historyStatus(e) === status) &&
      (!needle || e.title.toLowerCase().includes(needle) || e.message.toLowerCase().includes(needle)),
  );
  const categories = HISTORY_CATEGORIES.map((c) => ({
    category: c,
    count: beforeCategory.filter((e) => historyCategory(e.notification_type) === c).length,
  })).filter((c) => c.count > 0);
  const shown = category === 'all' ? beforeCategory : beforeCategory.filter((e) => historyCategory(e.notification_type) === category);
  return { beforeCategory, categories, shown };
}

/** Which empty state an empty list shows: the first-use one only with both filters on "all". */
export function historyEmptyKind(status: HistoryStatusFilter, category: HistoryCategoryFilter): 'none' | 'filtered' {
  return status === 'all' && category === 'all' ? 'none' : 'filtered';
}
