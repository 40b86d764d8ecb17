// The header's sync indicator: a dot with the device count while this
// computer syncs with others, red when something keeps changes from
// travelling; its panel (on hover, focus or click) tells what and why.

import { useId, useRef, useState } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { pluralize } from '../i18n/lookup';
import { auditEntityLabel } from '../lib/auditLabels';
import { screenBottom } from '../lib/screenArea';
import { useOptionalSync } from '../state/SyncProvider';
import { syncTroubleKey, syncTroubleKind } from '../state/syncTrouble';
import { SyncPanelNotes } from './SyncPanelNotes';
import { awayDevices, awaySinceText, connectedDevices, deviceCount, deviceLabel, indicatorState, panelAbove, stuckNotices } from './syncIndicator';

export function SyncStatusIndicator() {
  const { t, language } = useLanguage();
  const api = useOptionalSync();
  const [open, setOpen] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [above, setAbove] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const panelId = useId();
  if (!api) return null;
  const { sync } = api;
  const state = indicatorState(sync);
  if (!state) return null;

  const runs = sync.localStatus !== 'Stopped' && sync.localStatus !== 'Error';
  const count = deviceCount(connectedDevices(sync).length);
  const away = awayDevices(sync);
  const connected = state === 'connected';
  const counted = state !== 'error' && count > 0;
  const label = t(`sync.status.${state}`);
  const name = `${t('sync.title')}: ${label}${counted ? ` (${count})` : ''}`;
  const tone = {
    connected: { dot: 'animate-pulse bg-green-500', text: 'text-green-700 dark:text-green-400' },
    away: { dot: 'bg-amber-500', text: 'text-amber-700 dark:text-amber-400' },
    error: { dot: 'bg-red-500', text: 'text-red-700 dark:text-red-400' },
  }[state];
  const trouble = syncTroubleKind(sync.lastLocalError);
  const notices = stuckNotices(sync.stuckChanges);

  const show = () => {
    const rect = button.current?.getBoundingClientRect();
    if (rect) setAbove(panelAbove(rect.top, rect.bottom, screenBottom()));
    setOpen(true);
  };
  const hide = () => {
    if (!pinned) setOpen(false);
  };

  return (
    <div className="relative" onMouseEnter={show} onMouseLeave={hide}>
      <button
        ref={button}
        type="button"
        aria-label={name}
        aria-expanded={open}
        aria-controls={open ? panelId : undefined}
        onFocus={show}
        onBlur={() => {
          setPinned(false);
          setOpen(false);
        }}
        onClick={() => {
          setPinned((p) => !p);
          show();
        }}
        className="flex items-center gap-1.5 rounded-md px-2 py-1 text-sm text-gray-700 hover:bg-gray-100 focus:outline-none focus:ring-2 focus:ring-blue-500 dark:text-gray-200 dark:hover:bg-gray-800"
      >
        <span
          aria-hidden="true"
          className={`inline-block h-2.5 w-2.5 rounded-full ${tone.dot}`}
        />
        {counted && <span aria-hidden="true">{count}</span>}
      </button>
      {open && (
        <div
          id={panelId}
          role="status"
          className={`absolute right-0 z-50 w-80 rounded-md border border-gray-200 bg-white p-3 text-sm shadow-lg dark:border-gray-700 dark:bg-gray-900 ${
            above ? 'bottom-full mb-2' : 'top-full mt-2'
          }`}
        >
          <p className={`font-semibold ${tone.text}`}>
            {label}
          </p>
          <p className="text-gray-600 dark:text-gray-400">{t(`sync.status.${state}.description`)}</p>
          <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-2 gap-y-1">
            <dt className="text-gray-600 dark:text-gray-400">{t('sync.mode')}</dt>
            <dd>{runs && count > 0 ? t('sync.mode.local') : t('sync.mode.offline')}</dd>
            {counted && (
              <>
                <dt className="text-gray-600 dark:text-gray-400">{t('sync.devices')}</dt>
                <dd>{t('sync.devicesOnline').replace('{n}', String(count))}</dd>
              </>
            )}
            {runs && sync.isLeader && (
              <>
                <dt className="text-gray-600 dark:text-gray-400">{t('sync.role')}</dt>
                <dd>{t('sync.role.leader')}</dd>
              </>
            )}
            {connected && sync.currentSyncVersion > 0 && (
              <>
                <dt className="text-gray-600 dark:text-gray-400">{t('sync.version')}</dt>
                <dd>{sync.currentSyncVersion}</dd>
              </>
            )}
          </dl>
          {away.length > 0 && (
            <ul className="mt-2 space-y-1 rounded border border-amber-300 bg-amber-50 p-2 text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
              {away.map((device) => (
                <li key={device.device_id} className="break-words">
                  <p>{t('sync.awaySince').replace('{name}', () => deviceLabel(device)).replace('{time}', () => awaySinceText(device.away_since, language))}</p>
                  {device.pending_changes !== null && <p className="text-xs">{pluralize(t, 'sync.awayPending', device.pending_changes)}</p>}
                </li>
              ))}
            </ul>
          )}
          {trouble && <p className="mt-2 text-red-700 dark:text-red-300">{t(syncTroubleKey(trouble))}</p>}
          <SyncPanelNotes api={api} />
          {notices.map((notice) => (
            <div key={notice.kind} className="mt-2 rounded border border-amber-300 bg-amber-50 p-2 text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
              <p>{t(`sync.stuck.${notice.kind}`)}</p>
              {'records' in notice && <p>{pluralize(t, 'sync.stuck.records', notice.records)}</p>}
              {'counts' in notice && (
                <ul className="mt-1 list-disc pl-5">
                  {notice.counts.map((c) => (
                    <li key={c.entityType}>
                      {auditEntityLabel(t, c.entityType)}: {pluralize(t, 'sync.stuck.records', c.records)}
                    </li>
                  ))}
                </ul>
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
