// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', () => ({ invoke: vi.fn(async () => null), listen: vi.fn() }));

import { invoke } from './bridge';
import { holdUntilFirstPaint, markFirstPageDrawn, resetFirstPaint } from '../state/firstPaint';
import {
  LOGS_KEY,
  MAX_DATA_CHARS,
  MAX_LOG_ENTRIES,
  boundData,
  consoleData,
  consoleMessage,
  createAppLog,
  mergeLogs,
  type LogEntry,
} from './appLog';

const invokeMock = vi.mocked(invoke);
const entry = (timestamp: string, message: string, level: LogEntry['level'] = 'info'): LogEntry => ({ timestamp, level, message });

function fakeConsole() {
  return {
    log: vi.fn(),
    warn: vi.fn(),
    error: vi.fn(),
    debug: vi.fn(),
  } as unknown as Console & Record<'log' | 'warn' | 'error' | 'debug', ReturnType<typeof vi.fn>>;
}

beforeEach(() => {
  localStorage.clear();
  invokeMock.mockImplementation(async () => null);
});
afterEach(() => vi.useRealTimers());

describe('entry data', () => {
  it('keeps small data, cuts long data and marks unserializable data', () => {
    expect(boundData({ a: 1 })).toEqual({ a: 1 });
    const long = 'x'.repeat(5000);
    const json = JSON.stringify(long);
    expect(boundData(long)).toBe(`${json.slice(0, MAX_DATA_CHARS)}... [truncated ${json.length - MAX_DATA_CHARS} chars]`);
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(boundData(cyclic)).toBe('[unserializable data]');
    expect(boundData(10n)).toBe('[unserializable data]');
  });
});

describe('mergeLogs', () => {
  it('drops duplicates by timestamp, level and message, sorts by time and keeps the newest', () => {
    const merged = mergeLogs(
      [entry('2024-01-02T00:00:00.000Z', 'b'), entry('2024-01-01T00:00:00.000Z', 'a')],
      [entry('2024-01-01T00:00:00.000Z', 'a'), entry('2024-01-01T00:00:00.000Z', 'a', 'warn')],
    );
    expect(merged.map((e) => `${e.level}:${e.message}`)).toEqual(['info:a', 'warn:a', 'info:b']);
    const many = Array.from({ length: 6000 }, (_, i) => entry(new Date(Date.UTC(2024, 0, 1, 0, 0, i)).toISOString(), `m${i}`));
    const kept = mergeLogs(many, []);
    expect(kept).toHaveLength(MAX_LOG_ENTRIES);
    expect(kept[0].message).toBe('m1000');
  });
});

describe('console capture', () => {
  it.each([
    [['plain text'], 'plain text', undefined],
    [[new TypeError('bad value')], 'TypeError: bad value', undefined],
    [[{ code: 7 }], '{"code":7}', undefined],
    [[], '(no message)', undefined],
    [['failed:', 'disk full'], 'failed:', 'disk full'],
    [['failed:', 1, 2], 'failed:', [1, 2]],
  ])('turns console arguments %j into a message and data', (args, message, data) => {
    expect(consoleMessage(args[0], args.length > 0)).toBe(message);
    expect(consoleData(args.slice(1))).toEqual(data);
  });

  it('records warnings and errors, still prints them, and turns errors in data into plain objects', () => {
    const target = fakeConsole();
    const originalWarn = target.warn;
    const log = createAppLog();
    log.captureConsole(target);
    target.warn('careful', new Error('inner'));
    expect(originalWarn).toHaveBeenCalledWith('careful', expect.any(Error));
    const [recorded] = log.getLogs();
    expect(recorded.level).toBe('warn');
    expect(recorded.message).toBe('careful');
    expect(recorded.data).toMatchObject({ name: 'Error', message: 'inner' });
  });

  it('does not record its own printing twice', () => {
    const target = fakeConsole();
    const log = createAppLog();
    log.captureConsole(target);
    log.error('Save failed', { id: 1 });
    expect(log.getLogs()).toHaveLength(1);
  });
});

describe('saving', () => {
  it('saves errors at once and batches other entries for a second', async () => {
    vi.useFakeTimers();
    const log = createAppLog();
    log.captureConsole(fakeConsole());
    await log.reload();
    invokeMock.mockClear();
    log.info('one');
    log.warn('two');
    expect(invokeMock).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(invokeMock).toHaveBeenCalledTimes(1);
    log.error('three');
    expect(invokeMock).toHaveBeenCalledTimes(2);
    const [command, args] = invokeMock.mock.calls[1] as [string, { entries: LogEntry[] }];
    expect(command).toBe('save_app_logs');
    expect(args.entries.map((e) => e.message)).toEqual(['one', 'two', 'three']);
    expect(JSON.parse(localStorage.getItem(LOGS_KEY)!)).toHaveLength(3);
  });

  it("keeps the core's copy for after the first page while the window holds its side work, then sends it once", async () => {
    const log = createAppLog();
    log.captureConsole(fakeConsole());
    await log.reload();
    invokeMock.mockClear();
    holdUntilFirstPaint();
    try {
      log.error('one');
      log.error('two');
      await Promise.resolve();
      expect(invokeMock).not.toHaveBeenCalled();
      expect(JSON.parse(localStorage.getItem(LOGS_KEY)!)).toHaveLength(2);
      markFirstPageDrawn();
      await vi.waitFor(() => expect(invokeMock).toHaveBeenCalledTimes(1));
      const [command, args] = invokeMock.mock.calls[0] as [string, { entries: LogEntry[] }];
      expect(command).toBe('save_app_logs');
      expect(args.entries.map((e) => e.message)).toEqual(['one', 'two']);
    } finally {
      resetFirstPaint();
    }
  });

  it('sends nothing to the core before the stored log was loaded, and merges it when it is', async () => {
    const log = createAppLog();
    log.captureConsole(fakeConsole());
    log.error('early');
    expect(invokeMock).not.toHaveBeenCalledWith('save_app_logs', expect.anything());
    invokeMock.mockImplementation(async (command: string) =>
      command === 'load_app_logs' ? [entry('2000-01-01T00:00:00.000Z', 'from the core')] : null,
    );
    const merged = await log.reload();
    expect(merged.map((e) => e.message)).toEqual(['from the core', 'early']);
  });

  it('cuts a stored log of 6000 entries to the newest 5000 on the next save', () => {
    const stored = Array.from({ length: 6000 }, (_, i) => entry(new Date(Date.UTC(2023, 0, 1, 0, 0, i)).toISOString(), `s${i}`));
    localStorage.setItem(LOGS_KEY, JSON.stringify(stored));
    const log = createAppLog();
    log.captureConsole(fakeConsole());
    log.error('newest');
    const saved = JSON.parse(localStorage.getItem(LOGS_KEY)!) as LogEntry[];
    expect(saved).toHaveLength(MAX_LOG_ENTRIES);
    expect(saved[saved.length - 1].message).toBe('newest');
  });

  it('survives an unreadable stored log', () => {
    localStorage.setItem(LOGS_KEY, '{not json');
    const target = fakeConsole();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const log = createAppLog();
    log.captureConsole(target);
    expect(log.getLogs()).toEqual([]);
    expect(spy.mock.calls[0][0]).toBe('Failed to load logs from cache:');
  });

  it('does not loop when saving to the core fails', async () => {
    const target = fakeConsole();
    const log = createAppLog();
    log.captureConsole(target);
    await log.reload();
    invokeMock.mockImplementation(async () => Promise.reject('disk full'));
    log.error('first');
    await new Promise((r) => setTimeout(r, 0));
    expect(log.getLogs().map((e) => e.message)).toEqual(['first']);
  });

  it('clearing empties the log, tells the core and records who cleared it', async () => {
    const log = createAppLog();
    log.captureConsole(fakeConsole());
    log.info('something');
    await log.clearLogs();
    expect(invokeMock).toHaveBeenCalledWith('clear_app_logs', {});
    expect(log.getLogs().map((e) => e.message)).toEqual(['Logs cleared by user']);
    expect(JSON.parse(log.exportLogs())).toHaveLength(1);
  });
});
