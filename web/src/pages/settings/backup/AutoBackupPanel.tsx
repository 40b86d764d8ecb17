// The automatic backup panel: the schedule and destination folder, "Back up
// now", the last backup's outcome and the backups found in the destination,
// each with Verify, Check database and Restore.

import { useCallback, useId, useState } from 'react';
import { LoadFailedNotice } from '../../../components/LoadFailedNotice';
import { Pager, paginate } from '../../../components/pagination';
import { TimeField } from '../../../components/TimeField';
import { useLanguage } from '../../../i18n/LanguageProvider';
import { refusalText, translateCoreError } from '../../../i18n/coreErrors';
import { invokeCommand } from '../../../lib/commands';
import { markRestorePending } from '../../../lib/restorePending';
import { pickFolder } from '../../../lib/dialogs';
import { errorText } from '../../../lib/errorText';
import { useCoreEvent } from '../../../lib/events';
import { fillPlaceholders } from '../../../i18n/lookup';
import { Section } from '../BrandingTabs';
import {
  PAGE_SIZE,
  boundedNumber,
  formatSize,
  isDirty,
  parseTimeInput,
  restoreFailureText,
  restoreWithProvenance,
  resultBadge,
  scheduleSummary,
  settingsInput,
  toldByRestoreNotice,
  verifyReport,
  type BackupOp,
  type BackupSettings,
  type DestinationEntry,
  type RestoreResult,
  type ScheduleKind,
  type VerifyResult,
} from './backupModel';
import { useBackupQuestions } from './useBackupQuestions';
import { useLatest } from '../../../lib/useLatest';
import { useRead } from '../../../lib/useRead';

/** A stored time: ISO text as it is, or "YYYY-MM-DD HH:MM:SS" read as UTC. */
const backupTime = (text: string) => (/[zZ]|[+-]\d\d:?\d\d$/.test(text) ? new Date(text) : new Date(`${text.replace(' ', 'T')}Z`));

type Message = { kind: 'success' | 'error' | 'info'; text: string };
type BackupEvent = {
  kind?: string;
  message?: string;
  filename?: string | null;
  size_bytes?: number | null;
  error?: string | null;
  error_code?: string;
  error_params?: string[];
};
type RowBusy = { path: string; action: 'verify' | 'check' | 'restore' } | null;

const MESSAGE_TONE: Record<Message['kind'], string> = {
  success: 'border-green-300 bg-green-50 text-green-900 dark:border-green-800 dark:bg-green-950 dark:text-green-100',
  error: 'border-red-300 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100',
  info: 'border-blue-300 bg-blue-50 text-blue-900 dark:border-blue-800 dark:bg-blue-950 dark:text-blue-100',
};
const BADGE_TONE = {
  green: 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100',
  red: 'bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-100',
  amber: 'bg-amber-100 text-amber-800 dark:bg-amber-900 dark:text-amber-100',
  grey: 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-200',
};

export function AutoBackupPanel({ setOverlay, onBackupsChanged }: { setOverlay: (op: BackupOp | null) => void; onBackupsChanged: () => void }) {
  const { t, language } = useLanguage();
  const ids = useId();
  const { askRestore, askProvenance } = useBackupQuestions();
  const [saved, setSaved] = useState<BackupSettings | null>(null);
  const [edited, setEdited] = useState<BackupSettings | null>(null);
  const [files, setFiles] = useState<DestinationEntry[]>([]);
  const [refreshing, setLoading] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const [saving, setSaving] = useState(false);
  const [running, setRunning] = useState(false);
  const [rowBusy, setRowBusy] = useState<RowBusy>(null);
  const [details, setDetails] = useState<string[] | null>(null);
  const [page, setPage] = useState(0);
  const savedRef = useLatest(saved);
  const editedRef = useLatest(edited);

  const listDestination = useCallback(async (destination: string | null) => {
    setFiles(destination ? await invokeCommand<DestinationEntry[]>('list_backups_at_path', { path: destination }) : []);
  }, []);

  const readSettings = useCallback(
    async (keepEdits: boolean) => {
      try {
        const next = await invokeCommand<BackupSettings>('get_backup_settings');
        setSaved(next);
        if (!keepEdits) setEdited(next);
        setLoadFailed(false);
        // A folder that cannot be listed (gone, or not chosen on this
        // computer) lists nothing; the settings and their badge still show.
        await listDestination(next.destination_path).catch(() => setFiles([]));
      } catch (failure) {
        setLoadFailed(true);
        setMessage({ kind: 'error', text: `${t('backup.auto.loadFailed')}: ${errorText(failure)}` });
      }
    },
    [listDestination, t],
  );
  const load = useCallback(
    async (keepEdits: boolean) => {
      setLoading(true);
      try {
        await readSettings(keepEdits);
      } finally {
        setLoading(false);
      }
    },
    [readSettings],
  );
  // Read afresh, edits and all, when shown and when what the read uses changes.
  const firstRead = useRead(useCallback(() => readSettings(false), [readSettings]));
  const loading = refreshing || firstRead.loading || firstRead.reloading;

  const reloadKeepingDirtyEdits = useCallback(() => load(isDirty(editedRef.current, savedRef.current)), [editedRef, load, savedRef]);

  useCoreEvent<BackupEvent>('backup-event', (event) => {
    const e = event.payload ?? {};
    if (e.kind === 'started') {
      const dest = (e.message ?? '').replace(/^Backing up to /, '');
      setMessage({ kind: 'info', text: fillPlaceholders(t('backup.auto.eventStarted'), { dest }) });
    } else if (e.kind === 'success') {
      const size = typeof e.size_bytes === 'number' ? formatSize(e.size_bytes) : '';
      setMessage({ kind: 'success', text: fillPlaceholders(t('backup.auto.eventSuccess'), { file: e.filename ?? '', size }) });
      void reloadKeepingDirtyEdits();
      onBackupsChanged();
    } else if (e.kind === 'failure') {
      const detail = e.error ? refusalText({ text: e.error, code: e.error_code, params: e.error_params }) : '';
      setMessage({ kind: 'error', text: fillPlaceholders(t('backup.auto.eventFailed'), { detail }) });
      void reloadKeepingDirtyEdits();
    }
  });

  const dirty = isDirty(edited, saved);
  const savedDestination = saved?.destination_path ?? null;
  const edit = (patch: Partial<BackupSettings>) => setEdited((current) => (current ? { ...current, ...patch } : current));

  const chooseFolder = async () => {
    try {
      const folder = await pickFolder({ title: t('backup.auto.pickerTitle') });
      if (folder) edit({ destination_path: folder });
    } catch (failure) {
      setMessage({ kind: 'error', text: `${t('backup.auto.pickerFailed')}: ${errorText(failure)}` });
    }
  };

  const save = async () => {
    if (!edited) return;
    setSaving(true);
    try {
      const next = await invokeCommand<BackupSettings>('set_backup_settings', { input: settingsInput(edited) });
      setSaved(next);
      setEdited(next);
      setMessage({ kind: 'success', text: t('backup.auto.saved') });
      if (next.destination_path) await listDestination(next.destination_path).catch(() => setFiles([]));
    } catch (failure) {
      setMessage({ kind: 'error', text: `${t('backup.auto.saveFailed')}: ${errorText(failure)}` });
    } finally {
      setSaving(false);
    }
  };

  const runNow = async () => {
    if (running) return;
    if (!savedDestination) {
      setMessage({ kind: 'error', text: t('backup.auto.chooseDestinationFirst') });
      return;
    }
    if (dirty) {
      setMessage({ kind: 'error', text: t('backup.auto.saveFirst') });
      return;
    }
    setRunning(true);
    setOverlay('backup');
    setMessage({ kind: 'info', text: t('backup.auto.backingUp') });
    try {
      const answer = await invokeCommand<{ filename: string; pruned?: number }>('run_backup_now');
      let text = `${t('backup.auto.complete')}: ${answer.filename}`;
      const pruned = answer.pruned ?? 0;
      if (pruned > 0) text += ` (${pruned} ${t(pruned === 1 ? 'backup.auto.prunedOne' : 'backup.auto.prunedMany')})`;
      setMessage({ kind: 'success', text });
      await load(false);
      onBackupsChanged();
    } catch (failure) {
      const text = `${t('backup.auto.failed')}: ${errorText(failure)}`;
      // The core recorded the failed run: the badge follows that record.
      await load(false);
      setMessage(toldByRestoreNotice(failure) ? null : { kind: 'error', text });
    } finally {
      setOverlay(null);
      setRunning(false);
    }
  };

  const verify = async (entry: DestinationEntry) => {
    setRowBusy({ path: entry.path, action: 'verify' });
    try {
      const report = verifyReport(t, await invokeCommand<VerifyResult>('verify_backup_at_path', { path: entry.path }));
      setDetails(report.details);
      setMessage({ kind: report.kind, text: report.message });
    } catch (failure) {
      setMessage({ kind: 'error', text: `${t('backup.auto.verifyFailed')}: ${errorText(failure)}` });
    } finally {
      setRowBusy(null);
    }
  };

  const check = async (entry: DestinationEntry) => {
    setRowBusy({ path: entry.path, action: 'check' });
    try {
      await invokeCommand('integrity_check_at_path', { path: entry.path });
      setMessage({ kind: 'success', text: `${entry.filename}: ${t('backup.auto.checkOk')}` });
    } catch (failure) {
      setMessage({ kind: 'error', text: `${entry.filename}: ${t('backup.auto.checkFailed')} - ${errorText(failure)}` });
    } finally {
      setRowBusy(null);
    }
  };

  const restore = async (entry: DestinationEntry) => {
    if (!(await askRestore(entry.filename, t('backup.auto.confirmRestore')))) return;
    setRowBusy({ path: entry.path, action: 'restore' });
    setOverlay('restore');
    try {
      const result = await restoreWithProvenance(
        (acknowledgeUnverified) => invokeCommand<RestoreResult>('restore_backup_from_path', { path: entry.path, acknowledgeUnverified }),
        async () => {
          setOverlay(null);
          const yes = await askProvenance();
          if (yes) setOverlay('restore');
          return yes;
        },
      );
      if (result) {
        setMessage(
          result.requires_restart
            ? { kind: 'info', text: fillPlaceholders(t('backup.restorePrepared'), { file: entry.filename }) }
            : { kind: 'success', text: translateCoreError(result.message) },
        );
        onBackupsChanged();
        await load(isDirty(editedRef.current, savedRef.current));
        if (result.requires_restart) markRestorePending();
      }
    } catch (failure) {
      if (toldByRestoreNotice(failure)) setMessage(null);
      else setMessage({ kind: 'error', text: restoreFailureText(t('backup.auto.restoreFailed'), failure) });
    } finally {
      setOverlay(null);
      setRowBusy(null);
    }
  };

  const badge = resultBadge(saved?.last_backup_result);
  const pageOf = paginate(files, PAGE_SIZE, page);
  const scheduleDisabled = !edited?.enabled;
  const runTitle = dirty ? t('backup.auto.tipSaveFirst') : savedDestination ? t('backup.auto.tipRun') : t('backup.auto.tipChoose');
  const locale = language === 'es' ? 'es-MX' : 'en-US';

  return (
    <Section title={t('backup.auto.title')} description={t('backup.auto.desc')}>
      {loading && saved && <p className="mb-2 text-xs text-gray-500">{t('backup.auto.refreshing')}</p>}
      {message && (
        <p role={message.kind === 'error' ? 'alert' : 'status'} data-testid="auto-backup-message" className={`mb-3 break-words rounded-md border p-3 text-sm ${MESSAGE_TONE[message.kind]}`}>
          {message.text}
        </p>
      )}
      {loadFailed && <div className="mb-3"><LoadFailedNotice message={t('backup.auto.loadFailed')} onRetry={() => void load(dirty)} /></div>}
      {!edited ? (
        !loadFailed && <p className="text-sm text-gray-500">{t('backup.auto.loading')}</p>
      ) : (
        <div className="space-y-4 text-sm">
          <label className="flex items-center gap-2">
            <input type="checkbox" checked={edited.enabled} onChange={(e) => edit({ enabled: e.target.checked })} />
            {t('backup.auto.enabled')}
          </label>
          <div>
            <label htmlFor={`${ids}-dest`} className="block font-medium">{t('backup.auto.destination')}</label>
            <div className="mt-1 flex flex-wrap gap-2">
              <input id={`${ids}-dest`} readOnly className="input min-w-0 flex-1" value={edited.destination_path || t('backup.auto.noneSelected')} />
              <button type="button" className="btn-outline" onClick={() => void chooseFolder()}>{t('backup.auto.chooseFolder')}</button>
            </div>
          </div>
          <fieldset disabled={scheduleDisabled} className={`rounded-md border border-gray-200 p-3 dark:border-gray-700 ${scheduleDisabled ? 'opacity-50' : ''}`}>
            <legend className="px-1 font-medium">{t('backup.auto.schedule')}</legend>
            <div className="flex flex-wrap gap-4">
              <label className="flex flex-col gap-1">
                {t('backup.auto.frequency')}
                <select className="input" value={edited.schedule_kind} onChange={(e) => edit({ schedule_kind: e.target.value as ScheduleKind })}>
                  <option value="daily">{t('backup.auto.daily')}</option>
                  <option value="weekly">{t('backup.auto.weekly')}</option>
                  <option value="monthly">{t('backup.auto.monthly')}</option>
                </select>
              </label>
              <label className="flex flex-col gap-1">
                {t('backup.auto.time')}
                <TimeField
                  value={`${String(edited.schedule_hour).padStart(2, '0')}:${String(edited.schedule_minute).padStart(2, '0')}`}
                  onChange={(typed) => {
                    const time = parseTimeInput(typed);
                    if (time) edit({ schedule_hour: time.hour, schedule_minute: time.minute });
                  }}
                />
              </label>
              {edited.schedule_kind === 'weekly' && (
                <label className="flex flex-col gap-1">
                  {t('backup.auto.dayOfWeek')}
                  <select className="input" value={edited.schedule_day_of_week ?? 1} onChange={(e) => edit({ schedule_day_of_week: Number(e.target.value) })}>
                    {[0, 1, 2, 3, 4, 5, 6].map((d) => (
                      <option key={d} value={d}>{t(`backup.auto.weekday${d}`)}</option>
                    ))}
                  </select>
                </label>
              )}
              {edited.schedule_kind === 'monthly' && (
                <label className="flex flex-col gap-1">
                  {t('backup.auto.dayOfMonth')}
                  <input
                    type="number"
                    min={1}
                    max={28}
                    className="input w-24"
                    value={edited.schedule_day_of_month ?? 1}
                    onChange={(e) => {
                      const day = boundedNumber(e.target.value, 1, 28);
                      if (day !== null) edit({ schedule_day_of_month: day });
                    }}
                  />
                </label>
              )}
            </div>
          </fieldset>
          <p className="text-gray-600 dark:text-gray-400">{`${scheduleSummary(t, edited)}. ${t('backup.auto.offNote')}`}</p>
          <label className="flex items-center gap-2">
            {t('backup.auto.keepLast')}
            <input
              type="number"
              min={1}
              max={100}
              className="input w-20"
              value={edited.retention_count}
              onChange={(e) => {
                const n = boundedNumber(e.target.value, 1, 100);
                if (n !== null) edit({ retention_count: n });
              }}
            />
            {t('backup.auto.keepLastSuffix')}
          </label>
          <div className="flex flex-wrap gap-2">
            <button type="button" className="btn-primary" disabled={!dirty || saving} onClick={() => void save()}>
              {saving ? t('backup.auto.saving') : t('backup.auto.save')}
            </button>
            <span title={runTitle}>
              <button type="button" className={`btn-outline ${running || dirty || !savedDestination ? 'opacity-50' : ''}`} aria-disabled={running || dirty || !savedDestination} onClick={() => void runNow()}>
                {t('backup.auto.runNow')}
              </button>
            </span>
          </div>
          <div>
            <p className="flex flex-wrap items-center gap-2">
              <span className="font-medium">{t('backup.auto.lastBackup')}</span>
              <span data-testid="last-backup-badge" className={`rounded-full px-2 py-0.5 text-xs font-medium ${BADGE_TONE[badge.tone]}`}>{badge.key ? t(badge.key) : badge.text}</span>
              <span>{saved?.last_backup_at ? backupTime(saved.last_backup_at).toLocaleString(locale) : t('backup.auto.never')}</span>
            </p>
            {saved?.last_backup_path && <p className="mt-1 break-all text-xs text-gray-500">{saved.last_backup_path}</p>}
            {saved?.last_backup_error && <p className="mt-1 text-xs text-red-700 dark:text-red-300">{translateCoreError(saved.last_backup_error)}</p>}
          </div>
          <div>
            <h3 className="font-medium">{`${t('backup.auto.inThisFolder')} (${files.length})`}</h3>
            {details && (
              <pre data-testid="verify-details" className="mt-2 overflow-x-auto whitespace-pre-wrap break-all rounded-md bg-gray-100 p-2 text-xs dark:bg-gray-800">{details.join('\n')}</pre>
            )}
            {!savedDestination ? (
              <p className="mt-2 text-gray-500">{t('backup.auto.pickToSee')}</p>
            ) : files.length === 0 ? (
              <p className="mt-2 text-gray-500">{t('backup.auto.noBackupsYet')}</p>
            ) : (
              <>
                <ul className="mt-2 divide-y divide-gray-200 dark:divide-gray-800">
                  {pageOf.items.map((entry) => {
                    const busy = rowBusy?.path === entry.path ? rowBusy.action : null;
                    return (
                      <li key={entry.path} className="flex flex-wrap items-center justify-between gap-2 py-2">
                        <div className="min-w-0">
                          <p className="break-all font-medium">{entry.filename}</p>
                          <p className="text-xs text-gray-500">
                            {`${entry.created_at} - ${entry.size_formatted} - ${t(entry.has_manifest ? 'backup.auto.manifestOk' : 'backup.auto.noManifest')}`}
                          </p>
                        </div>
                        <div className="flex gap-2">
                          <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={rowBusy !== null || running} onClick={() => void verify(entry)}>
                            {busy === 'verify' ? t('backup.auto.verifying') : t('backup.auto.verify')}
                          </button>
                          <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={rowBusy !== null || running} onClick={() => void check(entry)}>
                            {busy === 'check' ? t('backup.auto.checking') : t('backup.auto.check')}
                          </button>
                          <button type="button" className="btn-outline px-2 py-1 text-xs text-red-700" disabled={rowBusy !== null || running} onClick={() => void restore(entry)}>
                            {busy === 'restore' ? t('backup.auto.restoring') : t('backup.restore')}
                          </button>
                        </div>
                      </li>
                    );
                  })}
                </ul>
                <Pager page={pageOf.page} pageCount={pageOf.pageCount} onPageChange={setPage} label={t('backup.pages')} />
              </>
            )}
          </div>
        </div>
      )}
    </Section>
  );
}
