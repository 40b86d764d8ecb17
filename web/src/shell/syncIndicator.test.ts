import { describe, expect, it } from 'vitest';
import { NO_STUCK_CHANGES, type StuckChanges } from '../state/SyncProvider';
import { deviceCount, indicatorState, panelAbove, stuckNotices } from './syncIndicator';

const peer = { device_id: 'b' } as never;
const stuck = (over: Partial<StuckChanges>): StuckChanges => ({ ...NO_STUCK_CHANGES, ...over });

describe('the sync indicator', () => {
  it.each([
    ['stopped', 'Stopped', 0, false, NO_STUCK_CHANGES, null],
    ['searching alone', 'Discovering', 0, false, NO_STUCK_CHANGES, null],
    ['leading with a peer', 'Leader', 1, false, NO_STUCK_CHANGES, 'connected'],
    ['stopped with stale peers', 'Stopped', 1, false, NO_STUCK_CHANGES, null],
    ['failed polls', 'Error', 0, false, NO_STUCK_CHANGES, 'error'],
    ['revoked, with peers still seen', 'Revoked', 2, false, NO_STUCK_CHANGES, 'error'],
    ['an unrecorded change, no peers', 'Discovering', 0, true, NO_STUCK_CHANGES, 'error'],
    ['changes not saved here', 'Leader', 2, false, stuck({ notSavedHere: [{ entityType: 'patient', records: 1 }] }), 'error'],
    ['a stopped direction only', 'Leader', 0, false, stuck({ catchUpNotBuilt: true }), 'error'],
    [
      'a change stamped ahead of the clock',
      'Connected',
      1,
      false,
      stuck({ stampedAhead: [{ entityType: 'patient', entityId: 'p1', fields: ['city'], stampedAt: '2031-01-01T00:00:00Z' }] }),
      'error',
    ],
  ] as const)('%s', (_name, localStatus, peers, changelogWriteFailed, stuckChanges, expected) => {
    const localPeers = Array.from({ length: peers }, () => peer);
    expect(indicatorState({ localStatus, localPeers, changelogWriteFailed, stuckChanges })).toBe(expected);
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
