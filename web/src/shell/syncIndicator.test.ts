import { describe, expect, it } from 'vitest';
import { NO_STUCK_CHANGES, type StuckChanges, type SyncDevice } from '../state/SyncProvider';
import { awayDevices, awaySinceText, connectedDevices, deviceCount, deviceLabel, indicatorState, panelAbove, stuckNotices } from './syncIndicator';

const stuck = (over: Partial<StuckChanges>): StuckChanges => ({ ...NO_STUCK_CHANGES, ...over });
const on = (id: string): SyncDevice => ({ device_id: id, device_name: null, connected: true, away_since: null, pending_changes: 0 });
const off = (id: string, pending: number | null = 3): SyncDevice => ({
  device_id: id,
  device_name: `Desk ${id}`,
  connected: false,
  away_since: '2026-12-17T10:42:00Z',
  pending_changes: pending,
});

describe('the sync indicator', () => {
  it.each([
    ['stopped', 'Stopped', [], NO_STUCK_CHANGES, null],
    ['searching alone', 'Discovering', [], NO_STUCK_CHANGES, null],
    ['leading with an admitted computer', 'Leader', [on('b')], NO_STUCK_CHANGES, 'connected'],
    ['stopped with stale computers', 'Stopped', [on('b'), off('c')], NO_STUCK_CHANGES, null],
    ['a known computer away, none connected', 'Leader', [off('b')], NO_STUCK_CHANGES, 'away'],
    ['one computer connected, another away', 'Connected', [on('b'), off('c')], NO_STUCK_CHANGES, 'away'],
    ['failed polls', 'Error', [], NO_STUCK_CHANGES, 'error'],
    ['revoked, with computers still listed', 'Revoked', [on('b'), on('c')], NO_STUCK_CHANGES, 'error'],
    ['turned away by the host it hears', 'Refused', [], NO_STUCK_CHANGES, 'error'],
    ['changes not saved here', 'Leader', [on('b'), on('c')], stuck({ notSavedHere: [{ entityType: 'patient', records: 1 }] }), 'error'],
    ['a stopped direction only', 'Leader', [], stuck({ catchUpNotBuilt: true }), 'error'],
    [
      'a change stamped ahead of the clock',
      'Connected',
      [on('b')],
      stuck({ stampedAhead: [{ entityType: 'patient', entityId: 'p1', fields: ['city'], stampedAt: '2031-01-01T00:00:00Z' }] }),
      'error',
    ],
  ] as const)('%s', (_name, localStatus, syncDevices, stuckChanges, expected) => {
    expect(indicatorState({ localStatus, syncDevices: [...syncDevices], stuckChanges })).toBe(expected);
  });

  it('counts only admitted computers that are connected, and lists those away', () => {
    const sync = { localStatus: 'Leader', syncDevices: [on('b'), off('c'), on('d')] };
    expect(connectedDevices(sync).map((d) => d.device_id)).toEqual(['b', 'd']);
    expect(awayDevices(sync).map((d) => d.device_id)).toEqual(['c']);
    expect(connectedDevices({ ...sync, localStatus: 'Stopped' })).toEqual([]);
    expect([on('b'), off('c')].map(deviceLabel)).toEqual(['b', 'Desk c']);
  });

  it('says when a computer went away: the time today, the day and time before', () => {
    const today = new Date('2026-12-17T15:00:00');
    const since = new Date('2026-12-17T10:42:00').toISOString();
    expect(awaySinceText(since, 'en', today)).toBe('10:42 AM');
    expect(awaySinceText(since, 'es', today)).toBe('10:42');
    expect(awaySinceText(new Date('2026-12-15T09:05:00').toISOString(), 'es', today)).toBe('15 dic 09:05');
    expect(awaySinceText('not a time', 'en', today)).toBe('');
    expect(awaySinceText(null, 'en', today)).toBe('');
  });

  it('counts this computer with its peers, and opens the panel upwards only near the bottom', () => {
    expect([0, 1, 4].map(deviceCount)).toEqual([0, 2, 5]);
    expect(panelAbove(10, 40, 800)).toBe(false);
    expect(panelAbove(700, 730, 800)).toBe(true);
    // Short of room both ways: below.
    expect(panelAbove(100, 130, 200)).toBe(false);
  });

  it('gives one notice per kind, undelivered first, with the counts of the first two', () => {
    const notices = stuckNotices(
      stuck({
        notSavedHere: [{ entityType: 'invoice', records: 1 }],
        notDelivered: [{ entityType: 'patient', records: 3 }],
        changesNotPrepared: true,
        stampedAhead: [
          { entityType: 'patient', entityId: 'p1', fields: ['city'], stampedAt: '2031-01-01T00:00:00Z' },
          { entityType: 'patient', entityId: 'p2', fields: ['phone'], stampedAt: '2031-01-01T00:00:00Z' },
        ],
      }),
    );
    expect(notices).toEqual([
      { kind: 'notDelivered', counts: [{ entityType: 'patient', records: 3 }] },
      { kind: 'notSavedHere', counts: [{ entityType: 'invoice', records: 1 }] },
      { kind: 'stampedAhead', records: 2 },
      { kind: 'changesNotPrepared' },
    ]);
  });
});
