// How a page records a local change of one of its records for LAN sync, and
// hears of changes made on another computer.
//
// The sync state object provides SyncedDataContext once it is mounted; it
// writes the change log and reports remote changes while sync runs. Until
// then a page's change is kept by the core's own write path alone, and remote
// changes are heard straight from the core's "sync://data-updated" event,
// which the core raises only while LAN sync runs.

import { createContext, useCallback, useContext, useEffect, useRef } from 'react';
import { useCoreEvent } from '../lib/events';

export type SyncOperation = 'create' | 'update' | 'delete';
export type RemoteChange = { entityType: string; entityId: string; operation: string };

export type SyncedDataService = {
  recordChange: (entityType: string, operation: SyncOperation, entityId: string, data: unknown) => Promise<void>;
  /** Subscribes to remote changes of an entity type; answers the unsubscribe. */
  onRemoteChange: (entityType: string, handler: (change: RemoteChange) => void) => () => void;
};

export const SyncedDataContext = createContext<SyncedDataService | null>(null);

function asRemoteChange(payload: unknown): RemoteChange | null {
  if (!payload || typeof payload !== 'object') return null;
  const { entityType, entityId, operation } = payload as Record<string, unknown>;
  if (typeof entityType !== 'string' || typeof entityId !== 'string') return null;
  return { entityType, entityId, operation: typeof operation === 'string' ? operation : '' };
}

/** The sync hook of one entity type: `recordChange` after a successful write,
 *  and the handler called for each change of that type from another computer. */
export function useSyncedData(entityType: string, onRemote?: (change: RemoteChange) => void) {
  const service = useContext(SyncedDataContext);
  const handler = useRef(onRemote);
  handler.current = onRemote;

  useEffect(() => {
    if (!service) return undefined;
    return service.onRemoteChange(entityType, (change) => handler.current?.(change));
  }, [service, entityType]);

  useCoreEvent(
    'sync://data-updated',
    (event) => {
      const change = asRemoteChange(event.payload);
      if (change && change.entityType === entityType) handler.current?.(change);
    },
    !service && !!onRemote,
  );

  const recordChange = useCallback(
    async (operation: SyncOperation, entityId: string, data: unknown) => {
      if (!service) return;
      try {
        await service.recordChange(entityType, operation, entityId, data);
      } catch (error) {
        console.error('[SyncedData] Failed to record change:', error);
      }
    },
    [service, entityType],
  );

  return { recordChange };
}
