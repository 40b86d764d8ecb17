// What the Backup tab computes without drawing anything: the schedule's
// summary and the input sent to save it, the form's dirtiness, the last
// backup's badge, sizes, progress phases, verify messages and the restore
// question asked again for a backup without a provenance record, and which
// failures the window's restart notice already tells.

import { localeOf, type Language } from '../../../i18n/language';
import { errorCode } from '../../../lib/commands';
import { errorText } from '../../../lib/errorText';
import { isRestorePendingRefusal } from '../../../lib/restorePending';

export type ScheduleKind = 'daily' | 'weekly' | 'monthly';

export type BackupSettings = {
  enabled: boolean;
  destination_path: string | null;
  schedule_kind: ScheduleKind;
  schedule_hour: number;
  schedule_minute: number;
  schedule_day_of_week: number | null;
  schedule_day_of_month: number | null;
  retention_count: number;
  last_backup_at?: string | null;
  last_backup_result?: string | null;
  last_backup_path?: string | null;
  last_backup_error?: string | null;
  [other: string]: unknown;
};

export type BackupFileEntry = { filename: string; created_at: string; size_formatted: string };
export type DestinationEntry = BackupFileEntry & { path: string; has_manifest: boolean };
export type VerifyResult = { filename: string; expected_sha256?: string | null; actual_sha256: string; matches: boolean; manifest_found: boolean };
export type RestoreResult = { success?: boolean; requires_restart: boolean; message: string };
export type BackupOp = 'create' | 'export' | 'import' | 'restore' | 'backup';

type Translate = (key: string, fallback?: string) => string;

export const PAGE_SIZE = 10;
export const PROVENANCE_CODE = 'RESTORE_UNVERIFIED_PROVENANCE';

const two = (n: number) => String(n).padStart(2, '0');

/** "Every day at 02:00", "Every Monday at 09:30", "On day 5 of each month at 23:00". */
export function scheduleSummary(t: Translate, s: Pick<BackupSettings, 'schedule_kind' | 'schedule_hour' | 'schedule_minute' | 'schedule_day_of_week' | 'schedule_day_of_month'>): string {
  const time = `${two(s.schedule_hour)}:${two(s.schedule_minute)}`;
  if (s.schedule_kind === 'weekly') {
    return [t('backup.auto.every'), t(`backup.auto.weekday${s.schedule_day_of_week ?? 1}`), t('backup.auto.at'), time].join(' ');
  }
  if (s.schedule_kind === 'monthly') {
    return [t('backup.auto.onDay'), String(s.schedule_day_of_month ?? 1), t('backup.auto.ofEachMonthAt'), time].join(' ');
  }
  return [t('backup.auto.everyDayAt'), time].join(' ');
}

/** The hour and minute of a time input's value, or null when the value is
 *  not one or two digits, a colon and two digits within the day. */
export function parseTimeInput(value: string): { hour: number; minute: number } | null {
  const m = /^(\d{1,2}):(\d{2})$/.exec(value);
  if (!m) return null;
  const hour = Number(m[1]);
  const minute = Number(m[2]);
  if (hour > 23 || minute > 59) return null;
  return { hour, minute };
}

/** A whole number within [min, max] from a number input, else null. */
export function boundedNumber(value: string, min: number, max: number): number | null {
  if (!/^\d+$/.test(value.trim())) return null;
  const n = Number(value);
  return n >= min && n <= max ? n : null;
}

export const isDirty = (edited: BackupSettings | null, saved: BackupSettings | null): boolean =>
  edited !== null && saved !== null && JSON.stringify(edited) !== JSON.stringify(saved);

/** What "Save settings" sends: the day fields only for their own frequency. */
export function settingsInput(s: BackupSettings) {
  return {
    enabled: s.enabled,
    destination_path: s.destination_path,
    schedule_kind: s.schedule_kind,
    schedule_hour: s.schedule_hour,
    schedule_minute: s.schedule_minute,
    schedule_day_of_week: s.schedule_kind === 'weekly' ? (s.schedule_day_of_week ?? 1) : null,
    schedule_day_of_month: s.schedule_kind === 'monthly' ? (s.schedule_day_of_month ?? 1) : null,
    retention_count: s.retention_count,
  };
}

export type BadgeTone = 'green' | 'red' | 'amber' | 'grey';

/** The badge of the last backup's result: a known key, or the raw text. */
export function resultBadge(result: string | null | undefined): { key?: string; text?: string; tone: BadgeTone } {
  switch (result ?? '') {
    case 'success':
      return { key: 'backup.auto.badge.success', tone: 'green' };
    case 'integrity_failed':
      return { key: 'backup.auto.badge.integrityFailed', tone: 'red' };
    case 'destination_unavailable':
      return { key: 'backup.auto.badge.destinationUnavailable', tone: 'amber' };
    case 'write_failed':
      return { key: 'backup.auto.badge.writeFailed', tone: 'red' };
    case '':
      return { key: 'backup.auto.badge.none', tone: 'grey' };
    default: {
      const text = (result ?? '').trim();
      return text ? { text, tone: 'red' } : { key: 'backup.auto.badge.unknown', tone: 'red' };
    }
  }
}

/** Sizes as the core's backup engine writes them: two decimals from KB up. */
export function formatSize(bytes: number): string {
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(2)} GB`;
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(2)} MB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(2)} KB`;
  return `${bytes} bytes`;
}

const PHASE_KEYS: Readonly<Record<string, string>> = {
  Preparing: 'backup.phase.preparing',
  'Copying': 'backup.phase.copying',
  'Checking': 'backup.phase.checking',
  'Backing up imaging': 'backup.phase.backingUpImaging',
  'Validating destination': 'backup.phase.validatingDestination',
  'Validating source': 'backup.phase.validatingSource',
  'Verifying source integrity': 'backup.phase.verifyingSourceIntegrity',
  'Creating safety backup': 'backup.phase.creatingSafetyBackup',
  'Vacuuming to destination': 'backup.phase.vacuumingToDestination',
  'Computing checksum': 'backup.phase.computingChecksum',
  'Writing manifest': 'backup.phase.writingManifest',
  'Verifying backup': 'backup.phase.verifyingBackup',
  'Finalizing backup': 'backup.phase.finalizingBackup',
  'Pruning old backups': 'backup.phase.pruningOldBackups',
};

/** A progress phase as shown: its key's text, or the phase with a capital first letter. */
export function phaseText(t: Translate, phase: string): string {
  if (Object.prototype.hasOwnProperty.call(PHASE_KEYS, phase)) return t(PHASE_KEYS[phase]);
  return phase.charAt(0).toUpperCase() + phase.slice(1);
}

/** The folder of a path the save dialog answered: everything before the last separator. */
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i < 0 ? path : path.slice(0, i);
}

/** Verify's message (kind and text after the file name) and its details box. */
export function verifyReport(t: Translate, r: VerifyResult): { kind: 'success' | 'error' | 'info'; message: string; details: string[] } {
  const status = t(r.matches ? 'backup.auto.statusOk' : r.manifest_found ? 'backup.auto.statusMismatch' : 'backup.auto.statusNoManifest');
  const details = [`${r.filename}: ${status}`, `SHA-256: ${r.actual_sha256}`];
  if (r.expected_sha256) details.push(`${t('backup.auto.expected')}: ${r.expected_sha256}`);
  if (r.matches) return { kind: 'success', message: `${r.filename}: ${t('backup.auto.verifyOk')}`, details };
  if (r.manifest_found) return { kind: 'error', message: `${r.filename}: ${t('backup.auto.verifyMismatch')}`, details };
  return { kind: 'info', message: `${r.filename}: ${t('backup.auto.verifyNoManifest')} SHA-256: ${r.actual_sha256.slice(0, 16)}...`, details };
}

/** Runs a restore; when the core refuses it for want of a provenance record,
 *  asks once more and repeats it acknowledged. Null when that question was
 *  declined. Any other failure is thrown as it came. */
export async function restoreWithProvenance(
  run: (acknowledgeUnverified: boolean) => Promise<RestoreResult>,
  askAgain: () => Promise<boolean>,
): Promise<RestoreResult | null> {
  try {
    return await run(false);
  } catch (failure) {
    if (errorCode(failure) !== PROVENANCE_CODE) throw failure;
    if (!(await askAgain())) return null;
    return run(true);
  }
}

/** "ok" from the integrity check, whatever its case and surrounding blanks, means sound. */
export const integritySound = (text: string): boolean => text.trim().toLowerCase() === 'ok';

/** The refusals of a damaged backup already say that nothing was restored;
 *  a "Failed to restore" in front of one would say it twice. */
const NOT_RESTORED: ReadonlySet<string> = new Set([
  'BACKUP_DAMAGED_PROBLEMS_FOUND_NOT',
  'BACKUP_DAMAGED_1_PROBLEM_FOUND',
  'PENDING_RESTORE_ABORTED_BACKUP_DAMAGED',
  'PENDING_RESTORE_ABORTED_BACKUP_DAMAGED_2',
]);

/** What a failed restore shows: `prefix: refusal`, or the refusal alone when
 *  it says nothing was restored. */
export function restoreFailureText(prefix: string, failure: unknown): string {
  const refusal = errorText(failure);
  return NOT_RESTORED.has(errorCode(failure)) ? refusal : `${prefix}: ${refusal}`;
}

/** Whether a failure only says that a prepared restore waits for the restart.
 *  The refusal raises the window's restart notice, which says just that: a
 *  toast or message with the same words beside it would say it twice. */
export function toldByRestoreNotice(failure: unknown): boolean {
  return isRestorePendingRefusal(failure);
}

/** When a backup was made ("2026-12-20 07:00:36", the computer's own time)
 *  in the language's date and time; a text that reads as no time is shown
 *  as it came. */
export function backupTimeText(text: string, language: Language): string {
  const when = new Date(text.trim().replace(' ', 'T'));
  if (Number.isNaN(when.getTime())) return text;
  return new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: '2-digit', day: '2-digit', hour: 'numeric', minute: '2-digit' }).format(when);
}
