// Date keys (YYYY-MM-DD in local time) and date labels.

import { localeOf, type Language } from './language';

const pad = (n: number, width = 2) => String(n).padStart(width, '0');

/** The local calendar day of a date as YYYY-MM-DD. */
export function toDateKey(date: Date = new Date()): string {
  return `${pad(date.getFullYear(), 4)}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** Local midnight of a date key; a missing month or day counts as 1. */
export function parseDateKey(key: string): Date {
  const [y, m, d] = key.split('-').map((part) => Number.parseInt(part, 10));
  const year = Number.isFinite(y) ? y : NaN;
  const month = Number.isFinite(m) ? m : 1;
  const day = Number.isFinite(d) ? d : 1;
  const date = new Date(year, month - 1, day);
  if (Number.isFinite(year)) date.setFullYear(year); // years before 100 stay as given
  return date;
}

/** A text with a "T" is a full timestamp; anything else a date key. */
export function parseDateOrDateTime(text: string): Date {
  return text.includes('T') ? new Date(text) : parseDateKey(text);
}

/** Whole years from the date to the reference day; never below 0. */
export function ageInYears(dateText: string, reference: Date = new Date()): number {
  const birth = parseDateOrDateTime(dateText);
  if (Number.isNaN(birth.getTime())) return 0;
  let years = reference.getFullYear() - birth.getFullYear();
  const monthDiff = reference.getMonth() - birth.getMonth();
  if (monthDiff < 0 || (monthDiff === 0 && reference.getDate() < birth.getDate())) years -= 1;
  return Math.max(0, years);
}

/** Moves by whole months, clamping the day to the target month's last day. */
export function addMonthsToDateKey(key: string, months: number): string {
  const start = parseDateKey(key);
  const targetMonthIndex = start.getMonth() + months;
  const target = new Date(start.getFullYear(), targetMonthIndex, 1);
  const lastDay = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate();
  target.setDate(Math.min(start.getDate(), lastDay));
  return toDateKey(target);
}

/** "YYYY-MM" as the short month name and the year (or the month only);
 *  the text unchanged when year or month is missing. */
export function formatMonthLabel(yearMonth: string, language: Language, monthOnly = false): string {
  const m = /^(\d{1,4})-(\d{1,2})/.exec(yearMonth ?? '');
  if (!m) return yearMonth;
  const year = Number(m[1]);
  const month = Number(m[2]);
  if (!year || !month || month > 12) return yearMonth;
  const date = new Date(year, month - 1, 1);
  const options: Intl.DateTimeFormatOptions = monthOnly ? { month: 'short' } : { month: 'short', year: 'numeric' };
  return new Intl.DateTimeFormat(localeOf(language), options).format(date);
}

/** A date as shown in lists: the locale's numeric form, two-digit day and month. */
export function formatListDate(date: Date | string, language: Language): string {
  const value = typeof date === 'string' ? parseDateOrDateTime(date) : date;
  if (Number.isNaN(value.getTime())) return typeof date === 'string' ? date : '';
  return new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: '2-digit', day: '2-digit' }).format(value);
}

/** A medium date: numeric year, short month, numeric day ("Dec 15, 2026",
 *  "15 dic 2026"); a date-only text is that local day. Unreadable text is
 *  shown as it is. */
export function formatMediumDate(date: Date | string, language: Language): string {
  const value = typeof date === 'string' ? parseDateOrDateTime(date) : date;
  if (Number.isNaN(value.getTime())) return typeof date === 'string' ? date : '';
  return new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: 'short', day: 'numeric' }).format(value);
}
