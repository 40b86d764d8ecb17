// Recording a local change in the core's change log, so that the practice's
// other computers receive it. Sending it at once to connected peers is the
// LAN sync state's work; this only makes sure the change is logged.

import { commandsExist, invokeCommand } from './commands';

export type SyncOperation = 'create' | 'update' | 'delete';

/** Records one change; never fails (a failure is logged and answered false).
 *  A build whose core keeps no change log is not asked to: false, unlogged. */
export async function recordSyncChange(
  entityType: string,
  entityId: string,
  operation: SyncOperation,
  data: Record<string, unknown>,
): Promise<boolean> {
  if (!(await commandsExist(['get_entity_sync_version', 'record_sync_change']))) return false;
  try {
    const version = await invokeCommand<number>('get_entity_sync_version', { entityType, entityId });
    await invokeCommand('record_sync_change', {
      input: {
        entity_type: entityType,
        entity_id: entityId,
        operation,
        data: JSON.stringify(data),
        sync_version: typeof version === 'number' ? version : 0,
      },
    });
    return true;
  } catch (error) {
    console.error('[SyncedData] Failed to record change:', error);
    return false;
  }
}
