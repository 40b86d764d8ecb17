// Dates as staff type and read them: day first in Spanish (31/12/2026),
// month first in English (12/31/2026). The value kept and sent to the core is
// always the ISO calendar date (2026-12-31), whatever the page's language.

export type DateLanguage = 'en' | 'es';

const ISO = /^(\d{4})-(\d{1,2})-(\d{1,2})$/;
const TYPED = /^(\d{1,2})[/.-](\d{1,2})[/.-](\d{4})$/;

const pad = (n: number) => String(n).padStart(2, '0');

/** The ISO date of a year, month and day when they name a real calendar day. */
function isoOf(year: number, month: number, day: number): string | null {
  if (year < 1000 || month < 1 || month > 12 || day < 1) return null;
  const last = new Date(Date.UTC(year, month, 0)).getUTCDate();
  if (day > last) return null;
  return `${year}-${pad(month)}-${pad(day)}`;
}

/** The pattern a person types, shown as the field's hint. */
export function datePattern(language: DateLanguage): string {
  return language === 'es' ? 'dd/mm/aaaa' : 'mm/dd/yyyy';
}

/** An ISO date written the way the language reads it; '' for anything not an ISO date. */
export function formatDateText(iso: string, language: DateLanguage): string {
  const m = ISO.exec(iso.trim());
  if (!m) return '';
  const kept = isoOf(Number(m[1]), Number(m[2]), Number(m[3]));
  if (!kept) return '';
  const [year, month, day] = kept.split('-');
  return language === 'es' ? `${day}/${month}/${year}` : `${month}/${day}/${year}`;
}

/**
 * The ISO date a person typed: the language's own order with "/", "-" or "."
 * between the parts, or an ISO date as it stands. '' for an empty text; null
 * for a text that is no real day (31/02/2026, a two-digit year, a word).
 */
export function parseDateText(text: string, language: DateLanguage): string | null {
  const typed = text.trim();
  if (typed === '') return '';
  const iso = ISO.exec(typed);
  if (iso) return isoOf(Number(iso[1]), Number(iso[2]), Number(iso[3]));
  const m = TYPED.exec(typed);
  if (!m) return null;
  const [first, second, year] = [Number(m[1]), Number(m[2]), Number(m[3])];
  return language === 'es' ? isoOf(year, second, first) : isoOf(year, first, second);
}

/** The ISO date `days` after (or before) the given one. */
export function shiftIsoDate(iso: string, days: number): string {
  const [y, m, d] = iso.split('-').map(Number);
  const moved = new Date(Date.UTC(y, m - 1, d + days));
  return `${moved.getUTCFullYear()}-${pad(moved.getUTCMonth() + 1)}-${pad(moved.getUTCDate())}`;
}
