// What the start-up failure screen reads from the failure text, and how it
// shows a backup's time.

import { classifyRefusal, refusalTextIn } from '../i18n/coreErrors';
import { localeOf, type Language } from '../i18n/language';

export type FailureKind = 'newer-version' | 'key-missing' | 'other';

/** The code of the stored "Failed to initialize database: <reason>". */
const OPEN_FAILED = 'FAILED_INITIALIZE_DATABASE';
const NEWER_VERSION = 'DATABASE_FILE_CREATED_NEWER_TALVENORA';
const KEY_MISSING = [
  'is encrypted with a key this device does not have',
  'cannot be opened as plaintext nor with the configured key',
  'file is not a database',
];

/** The stored start-up failure in its parts: the reason the database did not
 *  open, and what follows it after a blank line (the previous launch's crash). */
function failureParts(text: string): { reason: string; rest: string } {
  const { code, params } = classifyRefusal(text);
  const inner = code === OPEN_FAILED ? (params[0] ?? '') : text;
  const cut = inner.indexOf('\n\n');
  return cut < 0 ? { reason: inner, rest: '' } : { reason: inner.slice(0, cut), rest: inner.slice(cut + 2) };
}

/** The kind of a start-up failure: a database of a newer version (by its
 *  code), else a missing key. */
export function failureKind(text: string): FailureKind {
  if (classifyRefusal(failureParts(text).reason).code === NEWER_VERSION) return 'newer-version';
  if (KEY_MISSING.some((phrase) => text.includes(phrase))) return 'key-missing';
  return 'other';
}

/** The stored start-up failure in `language`: the opening's failure and its
 *  reason each in the reader's words where the core's catalogue has them. */
export function startupFailureText(text: string, language: Language): string {
  if (classifyRefusal(text).code !== OPEN_FAILED) return refusalTextIn({ text }, language);
  const { reason, rest } = failureParts(text);
  const shown = refusalTextIn({ text: reason }, language) + (rest ? `\n\n${rest}` : '');
  return refusalTextIn({ text, code: OPEN_FAILED, params: [shown] }, language);
}

/** What the core says of a restore applied at this start, or null. */
export type AppliedRestore = { backup: string; safety_copy: string | null };

/** An answer of `get_applied_restore`, or null. */
export function readAppliedRestore(value: unknown): AppliedRestore | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.backup !== 'string') return null;
  return { backup: v.backup, safety_copy: typeof v.safety_copy === 'string' && v.safety_copy ? v.safety_copy : null };
}

export type DatabaseBackup = { path: string; taken_at: string; size_bytes?: number };

/** A backup as `find_database_backup` answers it, or null. */
export function readBackup(value: unknown): DatabaseBackup | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.path !== 'string' || !v.path) return null;
  return {
    path: v.path,
    taken_at: typeof v.taken_at === 'string' ? v.taken_at : String(v.taken_at ?? ''),
    size_bytes: typeof v.size_bytes === 'number' ? v.size_bytes : undefined,
  };
}

/** A "%Y%m%d%H%M%S" UTC stamp in the local medium date and short time style;
 *  any other text unchanged. */
export function formatBackupStamp(stamp: string, language: Language, timeZone?: string): string {
  const m = /^(\d{4})(\d{2})(\d{2})(\d{2})(\d{2})(\d{2})$/.exec(stamp);
  if (!m) return stamp;
  const [, y, mo, d, h, mi, s] = m.map(Number);
  const date = new Date(Date.UTC(y, mo - 1, d, h, mi, s));
  if (Number.isNaN(date.getTime())) return stamp;
  return new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'medium', timeStyle: 'short', timeZone }).format(date);
}

/** The version part of the update button: " (v1.2.3)", or nothing. */
export function versionSuffix(version: string | null | undefined): string {
  return version ? ` (v${version})` : '';
}
