// What the header's sync indicator shows, from the LAN sync state.

import type { StuckChanges, SyncDevice, SyncState } from '../state/SyncProvider';

export type IndicatorState = 'error' | 'away' | 'connected';

export const hasStuckChanges = (s: StuckChanges): boolean =>
  s.notSavedHere.length > 0 || s.notDelivered.length > 0 || s.stampedAhead.length > 0 || s.catchUpNotBuilt || s.changesNotPrepared;

const runs = (status: string) => status !== 'Stopped' && status !== 'Error';

type IndicatorInput = Pick<SyncState, 'localStatus' | 'syncDevices' | 'stuckChanges'>;

/** The admitted computers this one exchanges changes with now. A computer only
 *  heard by discovery (not yet admitted, or another practice's) is not one. */
export const connectedDevices = (sync: Pick<SyncState, 'localStatus' | 'syncDevices'>): SyncDevice[] =>
  runs(sync.localStatus) ? sync.syncDevices.filter((d) => d.connected) : [];
/** The admitted computers that exchanged changes with this one and are away. */
export const awayDevices = (sync: Pick<SyncState, 'localStatus' | 'syncDevices'>): SyncDevice[] =>
  runs(sync.localStatus) ? sync.syncDevices.filter((d) => !d.connected) : [];

/** "error" for a failed poll, a revoked or refused computer, an unrecorded change or stuck
 *  changes; else "away" while a known computer is away; else "connected" while
 *  sync runs with an admitted computer connected; else nothing is shown. */
export function indicatorState(sync: IndicatorInput): IndicatorState | null {
  if (sync.localStatus === 'Error' || sync.localStatus === 'Revoked' || sync.localStatus === 'Refused' || hasStuckChanges(sync.stuckChanges))
    return 'error';
  if (awayDevices(sync).length > 0) return 'away';
  if (connectedDevices(sync).length > 0) return 'connected';
  return null;
}

/** The connected computers and this one; 0 without any. */
export const deviceCount = (connected: number): number => (connected > 0 ? connected + 1 : 0);

/** How a computer is named: as the devices settings name it. */
export const deviceLabel = (device: Pick<SyncDevice, 'device_id' | 'device_name'>): string => device.device_name || device.device_id;

/** When a computer went away, as a person reads it: the time alone today,
 *  the day and the time before. Empty for an unreadable time. */
export function awaySinceText(since: string | null, language: string, now = new Date()): string {
  if (!since) return '';
  const at = new Date(since);
  if (Number.isNaN(at.getTime())) return '';
  const time = new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' }).format(at);
  if (at.toDateString() === now.toDateString()) return time;
  return `${new Intl.DateTimeFormat(language, { day: 'numeric', month: 'short' }).format(at)} ${time}`;
}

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
