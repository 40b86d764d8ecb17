// Recording a local change in the core's change log, so that the practice's
// other computers receive it. Given the sync state's recorder (the service of
// SyncedDataContext), the change goes through it: logged, sent at once to
// connected peers and any failure shown by the sync indicator. Without one
// (no sync state mounted) the change is only logged.

import { commandsExist, invokeCommand } from './commands';

export type SyncOperation = 'create' | 'update' | 'delete';
export type ChangeRecorder = {
  recordChange: (entityType: string, operation: SyncOperation, entityId: string, data: unknown) => Promise<void>;
};

/** Records one change; never fails (a failure is logged and answered false).
 *  A build whose core keeps no change log is not asked to: false, unlogged. */
export async function recordSyncChange(
  entityType: string,
  entityId: string,
  operation: SyncOperation,
  data: Record<string, unknown>,
  recorder: ChangeRecorder | null = null,
): Promise<boolean> {
  if (recorder) {
    await recorder.recordChange(entityType, operation, entityId, data);
    return true;
  }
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
