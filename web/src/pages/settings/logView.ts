// What the application log viewer shows: filtering, level counts, the data
// text of a row and the export file name. Pure, so the rules are tested alone.

import type { LogEntry, LogLevel } from '../../lib/appLog';

export const LOG_LEVELS: readonly LogLevel[] = ['error', 'warn', 'info', 'debug'];
export type LevelFilter = 'all' | LogLevel;
export const LOG_PAGE_SIZE = 100;
export const DATA_PREVIEW_CHARS = 160;

export type LogFilters = {
  text: string;
  /** "YYYY-MM-DD" or empty. */
  from: string;
  to: string;
  level: LevelFilter;
};

export const NO_LOG_FILTERS: LogFilters = { text: '', from: '', to: '', level: 'all' };

/** Whether any filter narrows the list. */
export function hasLogFilter(filters: LogFilters): boolean {
  return filters.text.trim() !== '' || filters.level !== 'all' || filters.from !== '' || filters.to !== '';
}

function localDay(key: string, endOfDay: boolean): number | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  return endOfDay ? new Date(y, mo, d, 23, 59, 59, 999).getTime() : new Date(y, mo, d, 0, 0, 0, 0).getTime();
}

/** The JSON text of an entry's data; the empty text when it has none. */
function dataJson(data: unknown): string {
  if (data === undefined) return '';
  try {
    return JSON.stringify(data) ?? '';
  } catch {
    return '';
  }
}

/** Entries that pass the text and date filters (the level is applied later,
 *  so that the level buttons can count what these leave). */
export function filterByTextAndDate(entries: readonly LogEntry[], filters: LogFilters): LogEntry[] {
  const query = filters.text.trim().toLowerCase();
  const from = filters.from ? localDay(filters.from, false) : null;
  const to = filters.to ? localDay(filters.to, true) : null;
  return entries.filter((entry) => {
    if (query) {
      const inMessage = String(entry.message ?? '').toLowerCase().includes(query);
      if (!inMessage && !dataJson(entry.data).toLowerCase().includes(query)) return false;
    }
    if (from !== null || to !== null) {
      const at = Date.parse(entry.timestamp);
      if (Number.isNaN(at)) return false;
      if (from !== null && at < from) return false;
      if (to !== null && at > to) return false;
    }
    return true;
  });
}

export type LevelCounts = Record<LevelFilter, number>;

export function countLevels(entries: readonly LogEntry[]): LevelCounts {
  const counts: LevelCounts = { all: entries.length, error: 0, warn: 0, info: 0, debug: 0 };
  for (const entry of entries) {
    if (LOG_LEVELS.includes(entry.level)) counts[entry.level] += 1;
  }
  return counts;
}

export type LogView = {
  /** Entries after every filter, newest first. */
  shown: LogEntry[];
  counts: LevelCounts;
  total: number;
};

/** The viewer's list: text and dates first, then the level, newest first. */
export function viewLogs(entries: readonly LogEntry[], filters: LogFilters): LogView {
  const remaining = filterByTextAndDate(entries, filters);
  const byLevel = filters.level === 'all' ? remaining : remaining.filter((e) => e.level === filters.level);
  return { shown: [...byLevel].reverse(), counts: countLevels(remaining), total: entries.length };
}

/** A row's data as shown: text unchanged, anything else as JSON text. */
export function dataText(data: unknown): string | null {
  if (data === undefined) return null;
  if (typeof data === 'string') return data;
  try {
    return JSON.stringify(data) ?? String(data);
  } catch {
    return String(data);
  }
}

/** The first 160 characters and "..." for longer data, else the whole text. */
export function previewText(text: string): { text: string; cut: boolean } {
  if (text.length <= DATA_PREVIEW_CHARS) return { text, cut: false };
  return { text: `${text.slice(0, DATA_PREVIEW_CHARS)}...`, cut: true };
}

/** "talvenora-logs-<YYYY-MM-DD>.json" with today's UTC date. */
export function logExportFileName(now: Date = new Date()): string {
  return `talvenora-logs-${now.toISOString().slice(0, 10)}.json`;
}
