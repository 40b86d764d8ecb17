// The application log: a bounded list of entries kept in interface storage
// and in the core's app log file, fed by explicit calls and by the console.

import { invokeCommand } from './commands';
import { afterFirstPaint, firstPaintDone } from '../state/firstPaint';
import { readStored, removeStored, writeStored } from './storage';

export type LogLevel = 'debug' | 'info' | 'warn' | 'error';
export type LogEntry = { timestamp: string; level: LogLevel; message: string; data?: unknown };

export const MAX_LOG_ENTRIES = 5000;
export const MAX_DATA_CHARS = 4096;
export const LOGS_KEY = 'talvenora_logs';
const SAVE_DELAY_MS = 1000;

/** Bounds an entry's data: over-long JSON becomes a cut text, data that
 *  cannot become JSON a marker. */
export function boundData(data: unknown): unknown {
  if (data === undefined) return undefined;
  let json: string | undefined;
  try {
    json = JSON.stringify(data);
  } catch {
    return '[unserializable data]';
  }
  if (json === undefined) return '[unserializable data]';
  if (json.length <= MAX_DATA_CHARS) return data;
  return `${json.slice(0, MAX_DATA_CHARS)}... [truncated ${json.length - MAX_DATA_CHARS} chars]`;
}

const entryKey = (e: LogEntry) => `${e.timestamp}|${e.level}|${e.message}`;

/** Concatenates, keeps the first entry of each timestamp|level|message,
 *  sorts by timestamp text and keeps the newest MAX_LOG_ENTRIES. */
export function mergeLogs(a: readonly LogEntry[], b: readonly LogEntry[]): LogEntry[] {
  const seen = new Set<string>();
  const merged: LogEntry[] = [];
  for (const entry of [...a, ...b]) {
    if (!entry || typeof entry !== 'object' || typeof entry.timestamp !== 'string') continue;
    const key = entryKey(entry);
    if (seen.has(key)) continue;
    seen.add(key);
    merged.push(entry);
  }
  merged.sort((x, y) => (x.timestamp < y.timestamp ? -1 : x.timestamp > y.timestamp ? 1 : 0));
  return merged.slice(-MAX_LOG_ENTRIES);
}

/** The message of a console call's first argument. */
export function consoleMessage(first: unknown, present: boolean): string {
  if (!present) return '(no message)';
  if (typeof first === 'string') return first;
  if (first instanceof Error) return `${first.name}: ${first.message}`;
  try {
    const json = JSON.stringify(first);
    return json === undefined ? String(first) : json;
  } catch {
    return String(first);
  }
}

function plainArg(arg: unknown): unknown {
  if (arg instanceof Error) return { name: arg.name, message: arg.message, stack: arg.stack };
  return arg;
}

/** The data of a console call: nothing, the one further argument, or the list. */
export function consoleData(rest: readonly unknown[]): unknown {
  if (rest.length === 0) return undefined;
  if (rest.length === 1) return plainArg(rest[0]);
  return rest.map(plainArg);
}

type Printer = (...args: unknown[]) => void;

export function createAppLog(options: { now?: () => Date } = {}) {
  const now = options.now ?? (() => new Date());
  let entries: LogEntry[] = [];
  let storedLoaded = false;
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  let coreSaveHeld = false;
  // Printing goes through the console as it was before capture, so that the
  // log's own printing is never recorded twice.
  const print: Record<'log' | 'warn' | 'error' | 'debug', Printer> = {
    log: (...a) => console.log(...a),
    warn: (...a) => console.warn(...a),
    error: (...a) => console.error(...a),
    debug: (...a) => console.debug(...a),
  };

  function readCache(): LogEntry[] {
    const text = readStored(LOGS_KEY);
    if (!text) return [];
    try {
      const parsed: unknown = JSON.parse(text);
      return Array.isArray(parsed) ? (parsed as LogEntry[]) : [];
    } catch (error) {
      print.error('Failed to load logs from cache:', error);
      return [];
    }
  }
  entries = mergeLogs(readCache(), []);

  function save(): void {
    if (saveTimer !== null) {
      clearTimeout(saveTimer);
      saveTimer = null;
    }
    entries = entries.slice(-MAX_LOG_ENTRIES);
    writeStored(LOGS_KEY, JSON.stringify(entries));
    if (storedLoaded) saveToCore();
  }

  // The log cannot report its own saving; the entries stay in memory and
  // the next save writes them. While the window's first page is drawn, the
  // core's copy waits for it as the other side work does (the interface's
  // storage holds the entries meanwhile), then one save sends them all.
  function saveToCore(): void {
    if (firstPaintDone()) {
      invokeCommand('save_app_logs', { entries }).catch(() => {});
      return;
    }
    if (coreSaveHeld) return;
    coreSaveHeld = true;
    void afterFirstPaint().then(() => {
      coreSaveHeld = false;
      invokeCommand('save_app_logs', { entries }).catch(() => {});
    });
  }

  function record(level: LogLevel, message: string, data?: unknown): void {
    const entry: LogEntry = { timestamp: now().toISOString(), level, message };
    const bounded = boundData(data);
    if (bounded !== undefined) entry.data = bounded;
    entries.push(entry);
    if (level === 'error') save();
    else if (saveTimer === null) saveTimer = setTimeout(save, SAVE_DELAY_MS);
  }

  function printed(level: 'info' | 'warn' | 'error', message: string, data?: unknown) {
    const line = `[${level.toUpperCase()}] ${message}`;
    const printer = level === 'info' ? print.log : print[level];
    if (data === undefined) printer(line);
    else printer(line, data);
    record(level, message, data);
  }

  /** Records console warnings and errors too (they still print). */
  function captureConsole(target: Console = console): void {
    const originalWarn = target.warn.bind(target);
    const originalError = target.error.bind(target);
    print.warn = originalWarn;
    print.error = originalError;
    print.log = target.log.bind(target);
    print.debug = target.debug.bind(target);
    target.warn = (...args: unknown[]) => {
      originalWarn(...args);
      record('warn', consoleMessage(args[0], args.length > 0), consoleData(args.slice(1)));
    };
    target.error = (...args: unknown[]) => {
      originalError(...args);
      record('error', consoleMessage(args[0], args.length > 0), consoleData(args.slice(1)));
    };
  }

  /** Merges the core's stored log into memory. A failed read keeps what is
   *  in memory; it rejects only when the caller asks to hear of it. */
  async function loadStored(options: { reportFailure?: boolean } = {}): Promise<LogEntry[]> {
    let failed = false;
    let failure: unknown;
    try {
      const stored = await invokeCommand<LogEntry[] | null>('load_app_logs');
      if (Array.isArray(stored)) entries = mergeLogs(stored, entries);
    } catch (error) {
      failed = true;
      failure = error;
    }
    storedLoaded = true;
    if (failed && options.reportFailure) throw failure;
    return [...entries];
  }

  return {
    debug(message: string, data?: unknown) {
      if (data === undefined) print.debug(`[DEBUG] ${message}`);
      else print.debug(`[DEBUG] ${message}`, data);
    },
    info: (message: string, data?: unknown) => printed('info', message, data),
    warn: (message: string, data?: unknown) => printed('warn', message, data),
    error: (message: string, data?: unknown) => printed('error', message, data),
    getLogs: (): LogEntry[] => [...entries],
    /** Loads the core's stored log, merges it, and enables saving to the core. */
    reload: loadStored,
    captureConsole,
    async clearLogs() {
      entries = [];
      if (saveTimer !== null) clearTimeout(saveTimer);
      saveTimer = null;
      removeStored(LOGS_KEY);
      // The entries in memory are cleared either way; the next save writes
      // the empty log.
      await invokeCommand('clear_app_logs').catch(() => {});
      printed('info', 'Logs cleared by user');
    },
    exportLogs: () => JSON.stringify(entries, null, 2),
    /** Saves now (used before the window goes away). */
    flush: save,
  };
}

export type AppLog = ReturnType<typeof createAppLog>;

/** The one application log of the window. */
export const appLog: AppLog = createAppLog();
