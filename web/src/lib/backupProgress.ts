// The integrity check's figure on "backup://progress": pages of the backup
// the check has reached, each counted once, out of the backup's pages, shown
// by the progress overlay and the status bar.

import { localeOf, type Language } from '../i18n/language';
import { fillPlaceholders, type Translate } from '../i18n/lookup';

export type CheckFigure = { done: number; total: number };

/** The payload's `check` figure, when it carries a whole one. */
export function checkFigure(payload: unknown): CheckFigure | null {
  const check = (payload as { check?: unknown } | null | undefined)?.check as { done?: unknown; total?: unknown } | undefined;
  if (!check || typeof check !== 'object') return null;
  const { done, total } = check;
  if (typeof done !== 'number' || typeof total !== 'number') return null;
  if (!Number.isFinite(done) || !Number.isFinite(total) || done < 0 || total <= 0) return null;
  return { done: Math.min(done, total), total };
}

/** "Checking: 412 of 2,048 pages", numbers grouped as the language writes them. */
export function checkProgressText(t: Translate, language: Language, figure: CheckFigure): string {
  const number = new Intl.NumberFormat(localeOf(language));
  const key = figure.total === 1 ? 'backup.checkProgressOne' : 'backup.checkProgress';
  return fillPlaceholders(t(key), { done: number.format(figure.done), total: number.format(figure.total) });
}

/** What one backup operation has reported so far. */
export type BackupActivity = { op?: string; phase?: string; message: string | null; check: CheckFigure | null };

/** Folds one "backup://progress" payload into what is shown. The copy's byte
 *  message and the check's pages come in events of their own while both run:
 *  each keeps the other's latest figure within the same phase; an event that
 *  carries neither starts a phase afresh. */
export function foldProgress(
  previous: BackupActivity | null,
  payload: { op?: unknown; phase?: unknown; message?: unknown } | null | undefined,
): BackupActivity {
  const op = typeof payload?.op === 'string' ? payload.op : undefined;
  const phase = typeof payload?.phase === 'string' ? payload.phase : undefined;
  const message = typeof payload?.message === 'string' ? payload.message : null;
  const check = checkFigure(payload);
  const same = previous !== null && previous.op === op && previous.phase === phase;
  if (message === null && check === null) return { op, phase, message: null, check: null };
  return {
    op,
    phase,
    message: message ?? (same ? previous.message : null),
    check: check ?? (same ? previous.check : null),
  };
}

/** The core's byte message ("1.50 MB of 8.00 MB") in the interface's
 *  language; any other message as it came. */
export function byteMessageText(t: Translate, message: string): string {
  const parts = /^(\d+(?:\.\d+)? (?:bytes|KB|MB|GB)) of (\d+(?:\.\d+)? (?:bytes|KB|MB|GB))$/.exec(message);
  return parts ? fillPlaceholders(t('backup.bytesProgress'), { done: parts[1], total: parts[2] }) : message;
}
