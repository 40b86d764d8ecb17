// Notices of failed scheduled backups while a user is signed in: the last
// outcome once, then each failure the scheduler announces. Each attempt is
// noticed once while the layout lives (a toast), and filed in the user's
// notifications once ever: a later start finds the entry and files no second one.

import { useEffect, useRef } from 'react';
import { useToast } from '../components/Toast';
import { useLanguage } from '../i18n/LanguageProvider';
import { translateCoreError } from '../i18n/coreErrors';
import { commandExists, invokeCommand } from '../lib/commands';
import { useCoreEvent } from '../lib/events';
import { afterFirstPaint } from '../state/firstPaint';
import { useLatest } from '../lib/useLatest';

export type BackupEvent = { kind?: string; error?: string | null; timestamp?: string | null };
export type BackupSettingsOutcome = {
  last_backup_result?: string | null;
  last_attempt_at?: string | null;
  last_backup_error?: string | null;
};
/** `scheduled`: the scheduler announced it; otherwise it is the last run the
 *  settings record, which may have been a "Back up now" as well. */
export type BackupNotice = { key: string; error: string | null; scheduled: boolean };

/** The notice of the last recorded outcome, when it was not a success. */
export function noticeFromSettings(settings: BackupSettingsOutcome | null | undefined): BackupNotice | null {
  const result = settings?.last_backup_result;
  if (!result || result === 'success') return null;
  return { key: settings?.last_attempt_at || 'unknown-attempt', error: settings?.last_backup_error ?? null, scheduled: false };
}

/** The notice of a scheduler event: failures only. Keyed by the attempt's
 *  time, which the core also stores as `last_attempt_at`, so that the same
 *  attempt read back from the settings after a restart is the same notice;
 *  by the time it arrived when the event carries none. */
export function noticeFromEvent(event: BackupEvent | null | undefined, now: number): BackupNotice | null {
  if (event?.kind !== 'failure') return null;
  const key = typeof event.timestamp === 'string' && event.timestamp ? event.timestamp : `${event.kind}-${now}`;
  return { key, error: event.error ?? null, scheduled: true };
}

type HistoryEntry = { notification_type?: string; entity_id?: string | null };

export function useBackupFailureNotices(userId: string | null) {
  const { t } = useLanguage();
  const toast = useToast();
  const seen = useRef(new Set<string>());
  const notify = useLatest((notice: BackupNotice) => {
    if (!userId || seen.current.has(notice.key)) return;
    seen.current.add(notice.key);
    const title = t(notice.scheduled ? 'backup.failedTitle' : 'backup.lastRunFailedTitle');
    const lead = t(notice.scheduled ? 'backup.failedMessage' : 'backup.lastRunFailedMessage');
    const message = notice.error ? `${lead} ${translateCoreError(notice.error)}` : lead;
    toast.error(title, message);
    void (async () => {
      try {
        const history = await invokeCommand<HistoryEntry[]>('get_notification_history', { userId, limit: 1000 });
        if (history.some((n) => n.notification_type === 'backup_failed' && n.entity_id === notice.key)) return;
        await invokeCommand('create_notification', {
          input: {
            user_id: userId,
            notification_type: 'backup_failed',
            title,
            message,
            entity_type: 'backup',
            entity_id: notice.key,
            action_url: '/settings',
            priority: 'high',
          },
        });
      } catch (failure) {
        console.error('[backup] could not record the failure notification:', failure);
      }
    })();
  });

  useEffect(() => {
    if (!userId) return undefined;
    let live = true;
    // The last run's state is asked once the first page has drawn.
    void afterFirstPaint()
      .then(() => (live ? commandExists('get_backup_settings') : false))
      .then(async (present) => {
        if (!present || !live) return;
        try {
          const settings = await invokeCommand<BackupSettingsOutcome>('get_backup_settings');
          const notice = live ? noticeFromSettings(settings) : null;
          if (notice) notify.current(notice);
        } catch {
          // The settings are shown, with their own error, on the backup settings.
        }
      });
    return () => {
      live = false;
    };
  }, [notify, userId]);

  useCoreEvent<BackupEvent>(
    'backup-event',
    (e) => {
      const notice = noticeFromEvent(e.payload, Date.now());
      if (notice) notify.current(notice);
    },
    !!userId,
  );
}
