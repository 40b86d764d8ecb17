// The reminder worklist: upcoming appointments and patients due for a recall
// visit within the chosen window, each with a ready-made message that the
// receptionist sends from their own WhatsApp or copies, and a way to record
// that the patient was reminded. The system itself sends nothing.

import { useCallback, useRef, useState } from 'react';
import { Link } from 'react-router';
import { CalendarCheck, Copy, MessageCircle } from 'lucide-react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { SkeletonList } from '../../components/Skeleton';
import { useToast } from '../../components/Toast';
import { useInSteps } from '../../components/useInSteps';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { openExternal } from '../../lib/bridge';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { useBranding } from '../../state/BrandingProvider';
import {
  DEFAULT_WINDOW,
  WINDOW_CHOICES,
  clickToChatUrl,
  itemWhenLine,
  phoneDigits,
  reminderMessage,
  type WorklistItem,
} from './reminders';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';

export function RemindersPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { branding } = useBranding();
  const [windowDays, setWindowDays] = useState<number>(DEFAULT_WINDOW);
  const [items, setItems] = useState<WorklistItem[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [marking, setMarking] = useState<Record<string, boolean>>({});
  // A long worklist is drawn a few rows a frame, never in one long task.
  const rowsDrawn = useInSteps(items?.length ?? 0);
  const seq = useRef(0);

  const load = useCallback(
    async (days: number) => {
      const mine = ++seq.current;
      try {
        const list = await invokeCommand<WorklistItem[]>('get_reminder_worklist', { windowDays: days });
        if (mine !== seq.current) return;
        setItems(Array.isArray(list) ? list : []);
        setFailed(false);
      } catch (error) {
        if (mine !== seq.current) return;
        setFailed(true);
        setItems((current) => current ?? []);
        toast.error(t('common.error'), errorText(error));
      }
    },
    [t, toast],
  );

  // Only the window asks again; a change of language keeps the list.
  const loadRef = useLatest(load);
  useRead(useCallback(() => loadRef.current(windowDays), [loadRef, windowDays]));

  const key = (item: WorklistItem) => `${item.kind}:${item.id}`;
  const message = (item: WorklistItem) => reminderMessage(item, branding.practice_name, language, t);

  const markReminded = async (item: WorklistItem) => {
    const k = key(item);
    setMarking((m) => ({ ...m, [k]: true }));
    try {
      await invokeCommand('mark_reminded', { kind: item.kind, id: item.id });
      await load(windowDays);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setMarking((m) => ({ ...m, [k]: false }));
    }
  };

  const sendWhatsApp = async (item: WorklistItem) => {
    try {
      await openExternal(clickToChatUrl(item.patient_phone ?? '', message(item)));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
      return;
    }
    await markReminded(item);
  };

  const copy = async (item: WorklistItem) => {
    try {
      await navigator.clipboard.writeText(message(item));
      toast.success(t('reminders.copied'));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    }
  };

  let body;
  if (items === null) {
    body = <SkeletonList rows={5} />;
  } else if (items.length === 0 && !failed) {
    body = (
      <div className="flex flex-col items-center px-6 py-12 text-center">
        <CalendarCheck aria-hidden="true" className="mb-4 h-12 w-12 text-gray-400" />
        <h2 className="text-lg font-semibold">{t('reminders.emptyTitle')}</h2>
        <p className="mt-2 max-w-md text-sm text-gray-600 dark:text-gray-400">{t('reminders.emptyDesc')}</p>
        <Link to="/appointments?action=new" className="btn-primary mt-6">
          {t('reminders.schedule')}
        </Link>
      </div>
    );
  } else {
    body = (
      <ul aria-label={t('reminders.listLabel')} className="divide-y divide-gray-100 dark:divide-gray-800">
        {items.slice(0, rowsDrawn).map((item) => {
          const k = key(item);
          const busy = !!marking[k];
          const hasPhone = phoneDigits(item.patient_phone) !== '';
          const reminded = !!item.reminded_at;
          return (
            <li key={k} className="flex flex-col gap-3 px-4 py-3 md:flex-row md:items-center md:justify-between">
              <div className="min-w-0">
                <div className="flex flex-wrap items-center gap-2">
                  <span className="font-medium">{item.patient_name}</span>
                  <span
                    className={`rounded px-1.5 py-0.5 text-xs font-medium ${
                      item.kind === 'appointment'
                        ? 'bg-blue-100 text-blue-800 dark:bg-blue-900/40 dark:text-blue-200'
                        : 'bg-purple-100 text-purple-800 dark:bg-purple-900/40 dark:text-purple-200'
                    }`}
                  >
                    {t(item.kind === 'appointment' ? 'reminders.kindAppointment' : 'reminders.kindRecare')}
                  </span>
                  {reminded && (
                    <span className="rounded bg-green-100 px-1.5 py-0.5 text-xs font-medium text-green-800 dark:bg-green-900/40 dark:text-green-200">
                      {t('reminders.reminded')}
                    </span>
                  )}
                </div>
                <p className="mt-1 text-sm text-gray-700 dark:text-gray-300">{itemWhenLine(item, language, t)}</p>
                <p className="text-sm text-gray-500">{hasPhone ? item.patient_phone : t('reminders.noPhone')}</p>
              </div>
              <div className="flex shrink-0 flex-wrap gap-2">
                <button
                  type="button"
                  className="btn-primary px-3 py-1.5"
                  disabled={!hasPhone || busy}
                  title={hasPhone ? undefined : t('reminders.noPhone')}
                  onClick={() => void sendWhatsApp(item)}
                >
                  <MessageCircle aria-hidden="true" className="h-4 w-4" />
                  {t('reminders.whatsapp')}
                </button>
                <button type="button" className="btn-outline px-3 py-1.5" onClick={() => void copy(item)}>
                  <Copy aria-hidden="true" className="h-4 w-4" />
                  {t('reminders.copy')}
                </button>
                {!reminded && (
                  <button type="button" className="btn-outline px-3 py-1.5" disabled={busy} onClick={() => void markReminded(item)}>
                    {t('reminders.markReminded')}
                  </button>
                )}
              </div>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <div className="space-y-4">
      <div className="flex flex-col gap-3 md:flex-row md:items-end md:justify-between">
        <div>
          <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('reminders.title')}</h1>
          <p className="mt-1 max-w-2xl text-sm text-gray-600 dark:text-gray-400">{t('reminders.subtitle')}</p>
        </div>
        <div role="group" aria-labelledby="reminders-window" className="flex items-center gap-2">
          <span id="reminders-window" className="text-sm font-medium text-gray-700 dark:text-gray-300">
            {t('reminders.window')}
          </span>
          {WINDOW_CHOICES.map((n) => (
            <button
              key={n}
              type="button"
              aria-pressed={windowDays === n}
              onClick={() => setWindowDays(n)}
              className={`rounded-md border px-3 py-1.5 text-sm font-medium ${
                windowDays === n
                  ? 'border-primary-600 bg-primary-600 text-primary-fg'
                  : 'border-gray-300 bg-white text-gray-700 hover:bg-gray-50 dark:border-gray-600 dark:bg-gray-900 dark:text-gray-200'
              }`}
            >
              {fillPlaceholders(t(n === 1 ? 'reminders.day' : 'reminders.days'), { n })}
            </button>
          ))}
        </div>
      </div>
      {failed && <LoadFailedNotice onRetry={() => void load(windowDays)} />}
      <div className="card overflow-hidden">{body}</div>
    </div>
  );
}
