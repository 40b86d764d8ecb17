// How a page hears of changes made on another computer.
//
// A page writes through the core's commands only: the core logs each write in
// the write's own transaction and sends it to the practice's other computers
// itself, so a page never records or sends a change of its own.
//
// The sync state object provides SyncedDataContext, which reports every
// remote change the core announces. Without it (a part mounted alone) remote
// changes are heard straight from the core's "sync://data-updated" event.
//
// A catch-up brings thousands of remote changes in a burst: they are gathered
// for BURST_MS and handed on once per distinct record, with its last
// operation, so a page reloads its list once per burst and still hears of the
// record open in its form.

import { createContext, useContext, useEffect, useRef } from 'react';
import { useCoreEvent } from '../lib/events';
import { useLatest } from '../lib/useLatest';

export type RemoteChange = { entityType: string; entityId: string; operation: string };

export type SyncedDataService = {
  /** Subscribes to remote changes of an entity type; answers the unsubscribe. */
  onRemoteChange: (entityType: string, handler: (change: RemoteChange) => void) => () => void;
  isSyncEnabled: () => boolean;
  localPeerCount: () => number;
  isLocalLeader: () => boolean;
};

export const SyncedDataContext = createContext<SyncedDataService | null>(null);

export const BURST_MS = 250;

function asRemoteChange(payload: unknown): RemoteChange | null {
  if (!payload || typeof payload !== 'object') return null;
  const { entityType, entityId, operation } = payload as Record<string, unknown>;
  if (typeof entityType !== 'string' || typeof entityId !== 'string') return null;
  return { entityType, entityId, operation: typeof operation === 'string' ? operation : '' };
}

/** Gathers changes for `ms` after the first of a burst, then hands on each
 *  distinct record (entity type and id) once, with its last operation, in one
 *  call. */
export function coalesceChanges(deliver: (changes: RemoteChange[]) => void, ms = BURST_MS) {
  let pending = new Map<string, RemoteChange>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    push(change: RemoteChange) {
      const key = `${change.entityType}\u0000${change.entityId}`;
      // Re-inserted so that the order follows each record's last change.
      pending.delete(key);
      pending.set(key, change);
      if (timer !== null) return;
      timer = setTimeout(() => {
        timer = null;
        const batch = [...pending.values()];
        pending = new Map();
        deliver(batch);
      }, ms);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = new Map();
    },
  };
}

/** Hears remote changes of any of `entityTypes`, gathered per burst: `onRemote`
 *  for each changed record, then `onRemoteBurst` once for the burst. Listens
 *  only when a handler is given. */
function useRemoteChanges(
  entityTypes: readonly string[],
  onRemote?: (change: RemoteChange) => void,
  onRemoteBurst?: (changes: RemoteChange[]) => void,
) {
  const service = useContext(SyncedDataContext);
  const handler = useLatest(onRemote);
  const burstHandler = useLatest(onRemoteBurst);
  const listening = !!onRemote || !!onRemoteBurst;
  // One key for the list, so that a new array of the same types keeps the subscription.
  const typesKey = entityTypes.join('\u0000');

  const gather = useRef<ReturnType<typeof coalesceChanges> | null>(null);
  useEffect(() => {
    const g = coalesceChanges((changes) => {
      for (const change of changes) handler.current?.(change);
      burstHandler.current?.(changes);
    });
    gather.current = g;
    return () => {
      g.cancel();
      gather.current = null;
    };
  }, [burstHandler, handler]);

  useEffect(() => {
    if (!service || !listening) return undefined;
    const ends = typesKey
      .split('\u0000')
      .filter((type) => type !== '')
      .map((type) => service.onRemoteChange(type, (change) => gather.current?.push(change)));
    return () => ends.forEach((end) => end());
  }, [service, typesKey, listening]);

  useCoreEvent(
    'sync://data-updated',
    (event) => {
      const change = asRemoteChange(event.payload);
      if (change && typesKey.split('\u0000').includes(change.entityType)) gather.current?.push(change);
    },
    !service && listening,
  );
}

/** Reloads what a page shows once per burst of remote changes to any of the
 *  tables its rows come from (a list and its children: an invoice with its
 *  lines and payments, an item with its movements). */
export function useRemoteReload(entityTypes: readonly string[], reload: (changes: RemoteChange[]) => void) {
  useRemoteChanges(entityTypes, undefined, reload);
}

/** The sync hook of one entity type: `onRemote` for each record of that type
 *  changed on another computer (once per burst), and `onRemoteBurst` once per
 *  burst (a list reload). */
export function useSyncedData(
  entityType: string,
  onRemote?: (change: RemoteChange) => void,
  onRemoteBurst?: (changes: RemoteChange[]) => void,
) {
  const service = useContext(SyncedDataContext);
  useRemoteChanges([entityType], onRemote, onRemoteBurst);

  return {
    isSyncEnabled: () => service?.isSyncEnabled() ?? false,
    localPeerCount: () => service?.localPeerCount() ?? 0,
    isLocalLeader: () => service?.isLocalLeader() ?? false,
  };
}
