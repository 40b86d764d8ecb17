// What the header's sync indicator shows, from the LAN sync state.

import type { StuckChanges, SyncState } from '../state/SyncProvider';

export type IndicatorState = 'error' | 'connected';

export const hasStuckChanges = (s: StuckChanges): boolean =>
  s.notSavedHere.length > 0 || s.notDelivered.length > 0 || s.stampedAhead.length > 0 || s.catchUpNotBuilt || s.changesNotPrepared;

const runs = (status: string) => status !== 'Stopped' && status !== 'Error';

/** "error" for a failed poll, a revoked computer, an unrecorded change or stuck changes; else
 *  "connected" while sync runs with peers; else nothing is shown. */
export function indicatorState(sync: Pick<SyncState, 'localStatus' | 'localPeers' | 'changelogWriteFailed' | 'stuckChanges'>): IndicatorState | null {
  if (sync.localStatus === 'Error' || sync.localStatus === 'Revoked' || sync.changelogWriteFailed || hasStuckChanges(sync.stuckChanges))
    return 'error';
  if (runs(sync.localStatus) && sync.localPeers.length > 0) return 'connected';
  return null;
}

/** The peers and this computer; 0 without peers. */
export const deviceCount = (peers: number): number => (peers > 0 ? peers + 1 : 0);

/** Above the button only when the room below is short and the room above is not. */
export const PANEL_ROOM_PX = 120;
export function panelAbove(buttonTop: number, buttonBottom: number, viewportHeight: number): boolean {
  return viewportHeight - buttonBottom < PANEL_ROOM_PX && buttonTop > PANEL_ROOM_PX;
}

/** The kinds of stuck changes that have something to say, in the panel's order. */
export type StuckNotice =
  | { kind: 'notDelivered' | 'notSavedHere'; counts: { entityType: string; records: number }[] }
  | { kind: 'stampedAhead'; records: number }
  | { kind: 'catchUpNotBuilt' | 'changesNotPrepared' };
export function stuckNotices(s: StuckChanges): StuckNotice[] {
  const out: StuckNotice[] = [];
  if (s.notDelivered.length > 0) out.push({ kind: 'notDelivered', counts: s.notDelivered });
  if (s.notSavedHere.length > 0) out.push({ kind: 'notSavedHere', counts: s.notSavedHere });
  if (s.stampedAhead.length > 0) out.push({ kind: 'stampedAhead', records: s.stampedAhead.length });
  if (s.catchUpNotBuilt) out.push({ kind: 'catchUpNotBuilt' });
  if (s.changesNotPrepared) out.push({ kind: 'changesNotPrepared' });
  return out;
}
