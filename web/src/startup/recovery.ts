// What the start-up failure screen reads from the failure text, and how it
// shows a backup's time.

import { localeOf, type Language } from '../i18n/language';

export type FailureKind = 'newer-version' | 'key-missing' | 'other';

const NEWER_VERSION = 'created by a newer Talvenora version';
const KEY_MISSING = [
  'is encrypted with a key this device does not have',
  'cannot be opened as plaintext nor with the configured key',
  'file is not a database',
];

/** The kind of a start-up failure; the newer-version phrase wins over a key phrase. */
export function failureKind(text: string): FailureKind {
  if (text.includes(NEWER_VERSION)) return 'newer-version';
  if (KEY_MISSING.some((phrase) => text.includes(phrase))) return 'key-missing';
  return 'other';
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
