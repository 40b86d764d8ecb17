// What the sync panel adds below its status: that this computer's clock runs
// ahead of the practice's (its writes are then stamped with the practice's
// time), and, while the host does not admit this computer, a way to ask the
// host again at once instead of waiting for the next try.

import { useState } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { pluralize } from '../i18n/lookup';
import type { SyncContextValue } from '../state/SyncProvider';
import { syncTroubleKind } from '../state/syncTrouble';

type Translate = (key: string, fallback?: string) => string;

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** How far ahead, as a person reads it: the two largest whole units, at least one minute. */
export function clockAheadText(t: Translate, ms: number): string {
  const days = Math.floor(ms / DAY);
  const hours = Math.floor((ms % DAY) / HOUR);
  const minutes = Math.max(Math.floor((ms % HOUR) / MINUTE), days === 0 && hours === 0 ? 1 : 0);
  const parts: string[] = [];
  if (days > 0) parts.push(pluralize(t, 'sync.clockAhead.days', days));
  if (hours > 0) parts.push(pluralize(t, 'sync.clockAhead.hours', hours));
  if (days === 0 && minutes > 0) parts.push(pluralize(t, 'sync.clockAhead.minutes', minutes));
  return parts.slice(0, 2).join(' ');
}

/** Whether the host refuses this computer (it follows, and its last error is an admission refusal). */
export const notAdmitted = (sync: SyncContextValue['sync']): boolean =>
  !sync.isLeader && (sync.localStatus === 'Revoked' || sync.localStatus === 'Refused' || (syncTroubleKind(sync.lastLocalError)?.startsWith('admission.') ?? false));

/** The computer that turned this one away, as discovery names it (its id when it gives no name); null unless refused. */
export function refusingHostName(sync: SyncContextValue['sync']): string | null {
  if (sync.isLeader || sync.localStatus !== 'Refused' || !sync.leaderDeviceId) return null;
  const peer = sync.localPeers.find((p) => p.device_id === sync.leaderDeviceId);
  return peer?.device_name || sync.leaderDeviceId;
}

export function SyncPanelNotes({ api }: { api: SyncContextValue }) {
  const { t } = useLanguage();
  const [asking, setAsking] = useState(false);
  const { sync } = api;
  const ahead = sync.clockAheadOfHostMs;
  const refused = notAdmitted(sync);
  const refusedBy = refusingHostName(sync);
  if (ahead === null && !refused) return null;
  return (
    <>
      {ahead !== null && (
        <p className="mt-2 text-amber-800 dark:text-amber-200">{t('sync.clockAhead').replace('{ahead}', () => clockAheadText(t, ahead))}</p>
      )}
      {refusedBy && <p className="mt-2 text-red-700 dark:text-red-300">{t('sync.notAdmittedBy').replace('{name}', () => refusedBy)}</p>}
      {refused && (
        <button
          type="button"
          disabled={asking}
          // Keeps the panel open: a press would otherwise blur the indicator's button first.
          onMouseDown={(e) => e.preventDefault()}
          onClick={async () => {
            setAsking(true);
            try {
              await api.retryNow();
            } catch {
              // The status poll still says what happened.
            } finally {
              setAsking(false);
            }
          }}
          className="mt-2 rounded-md border border-gray-300 px-3 py-1 text-sm font-medium text-gray-800 hover:bg-gray-50 focus:outline-none focus:ring-2 focus:ring-blue-500 disabled:opacity-50 dark:border-gray-600 dark:text-gray-100 dark:hover:bg-gray-800"
        >
          {t('sync.tryAgainNow')}
        </button>
      )}
    </>
  );
}
