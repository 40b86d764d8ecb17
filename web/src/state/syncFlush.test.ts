import { afterEach, describe, expect, it, vi } from 'vitest';
import { coalesceChanges, type RemoteChange } from './SyncedData';
import { flushChanges, flushWithRetries, retryDelayMs, undeliveredText, type PendingChange } from './syncFlush';

const change = (id: string): PendingChange => ({
  id,
  entity_type: 'patient',
  entity_id: `p-${id}`,
  operation: 'update',
  data: '{}',
  sync_version: 2,
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('flushing the change log', () => {
  it.each([
    ['every send delivered', [], ['c1', 'c2', 'c3'], 0],
    ['one send failing', ['c2'], ['c1', 'c3'], 1],
    ['every send failing', ['c1', 'c2', 'c3'], null, 3],
  ])('%s: the delivered ones are marked in one call', async (_name, failing, marked, failures) => {
    const sent: string[] = [];
    const marks: string[][] = [];
    const answer = await flushChanges({
      pending: async () => [change('c1'), change('c2'), change('c3')],
      send: async (input) => {
        sent.push(input.entity_id);
        // Only the five fields of the change travel, not its id.
        expect(Object.keys(input).sort()).toEqual(['data', 'entity_id', 'entity_type', 'operation', 'sync_version']);
        if (failing.some((id) => input.entity_id === `p-${id}`)) throw new Error('Not connected to any sync network');
      },
      mark: async (ids) => void marks.push(ids),
      alive: () => true,
    });
    expect(sent).toEqual(['p-c1', 'p-c2', 'p-c3']);
    expect(marks).toEqual(marked ? [marked] : []);
    expect(answer).toBe(failures);
  });

  it('counts an unreadable backlog as one failure and stops sending once the provider is gone', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const road = { send: vi.fn(async () => {}), mark: vi.fn(async () => {}) };
    expect(await flushChanges({ ...road, pending: async () => Promise.reject(new Error('db closed')), alive: () => true })).toBe(1);
    let alive = true;
    road.send.mockImplementation(async () => {
      alive = false;
    });
    expect(await flushChanges({ ...road, pending: async () => [change('c1'), change('c2')], alive: () => alive })).toBe(0);
    expect(road.send).toHaveBeenCalledTimes(1);
    expect(road.mark).toHaveBeenCalledWith(['c1']);
  });

  it('retries after 1, 2, 4, 8 and 15 s, then says what is left', async () => {
    expect([0, 1, 2, 3, 4, 5].map(retryDelayMs)).toEqual([1000, 2000, 4000, 8000, 15000, 15000]);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const waits: number[] = [];
    const flush = vi.fn(async () => 2);
    await flushWithRetries(flush, () => false, async (ms) => void waits.push(ms));
    expect(waits).toEqual([1000, 2000, 4000, 8000, 15000]);
    expect(flush).toHaveBeenCalledTimes(6);
    expect(warn).toHaveBeenCalledWith(`[LocalSync] ${undeliveredText(2)}`);
    expect(undeliveredText(2)).toBe(
      '2 change(s) still undelivered after retrying; they remain in the changelog for the next reconnection',
    );

    // A success ends the retries; a cancellation ends them silently.
    warn.mockClear();
    waits.length = 0;
    const answers = [1, 0];
    await flushWithRetries(async () => answers.shift() ?? 0, () => false, async (ms) => void waits.push(ms));
    expect(waits).toEqual([1000]);
    let cancelled = false;
    await flushWithRetries(async () => 1, () => cancelled, async () => {
      cancelled = true;
    });
    expect(warn).not.toHaveBeenCalled();
  });
});

describe('a burst of remote changes', () => {
  it('hands on each record once, with its last operation, after the burst', () => {
    vi.useFakeTimers();
    const batches: RemoteChange[][] = [];
    const gather = coalesceChanges((changes) => batches.push(changes), 250);
    for (let i = 0; i < 1000; i += 1) gather.push({ entityType: 'patient', entityId: `p${i % 3}`, operation: i === 997 ? 'delete' : 'update' });
    vi.advanceTimersByTime(249);
    expect(batches).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(batches).toHaveLength(1);
    expect(batches[0]).toEqual([
      { entityType: 'patient', entityId: 'p1', operation: 'delete' },
      { entityType: 'patient', entityId: 'p2', operation: 'update' },
      { entityType: 'patient', entityId: 'p0', operation: 'update' },
    ]);
    // The next change starts a new burst.
    gather.push({ entityType: 'patient', entityId: 'p9', operation: 'create' });
    vi.advanceTimersByTime(250);
    expect(batches[1]).toEqual([{ entityType: 'patient', entityId: 'p9', operation: 'create' }]);
  });
});
