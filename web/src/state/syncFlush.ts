// Delivering the local change log to the other computers: every pending
// change is sent, the delivered ones are marked in one call, and a flush that
// left changes behind is tried again after growing delays.

export type PendingChange = {
  id: string;
  entity_type: string;
  entity_id: string;
  operation: string;
  data: string;
  sync_version: number;
};
export type ChangeInput = Pick<PendingChange, 'entity_type' | 'entity_id' | 'operation' | 'data' | 'sync_version'>;

export type FlushRoad = {
  pending: () => Promise<PendingChange[]>;
  send: (input: ChangeInput) => Promise<unknown>;
  mark: (ids: string[]) => Promise<unknown>;
  /** False once the provider has gone: no further change is sent. */
  alive: () => boolean;
};

/** Retries after a flush that left failures, then the final console line. */
export const FLUSH_RETRIES = 5;
export const FLUSH_EVERY_MS = 15_000;

/** The k-th retry's delay (k from 0): 1, 2, 4, 8, then 15 s. */
export const retryDelayMs = (k: number): number => Math.min(1000 * 2 ** k, 15_000);

export const changeInput = (c: PendingChange): ChangeInput => ({
  entity_type: c.entity_type,
  entity_id: c.entity_id,
  operation: c.operation,
  data: c.data,
  sync_version: c.sync_version,
});

/** Sends the backlog once; answers the number of failures (an unreadable
 *  backlog or a failed mark counts as one). */
export async function flushChanges(road: FlushRoad): Promise<number> {
  let pending: PendingChange[];
  try {
    const read = await road.pending();
    pending = Array.isArray(read) ? read : [];
  } catch (error) {
    console.warn('[LocalSync] the pending changes could not be read', error);
    return 1;
  }
  const delivered: string[] = [];
  let failures = 0;
  for (const change of pending) {
    if (!road.alive()) break;
    try {
      await road.send(changeInput(change));
      delivered.push(change.id);
    } catch {
      failures += 1;
    }
  }
  if (delivered.length > 0) {
    try {
      await road.mark(delivered);
    } catch (error) {
      console.warn('[LocalSync] delivered changes could not be marked', error);
      failures += 1;
    }
  }
  return failures;
}

export const undeliveredText = (n: number): string =>
  `${n} change(s) still undelivered after retrying; they remain in the changelog for the next reconnection`;

/** Flushes now and, while failures remain, after each retry delay; stops when
 *  `cancelled` says so. `wait` is the timer (injectable for tests). */
export async function flushWithRetries(
  flush: () => Promise<number>,
  cancelled: () => boolean,
  wait: (ms: number) => Promise<void> = (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
): Promise<void> {
  let failures = await flush();
  for (let k = 0; failures > 0 && k < FLUSH_RETRIES; k += 1) {
    await wait(retryDelayMs(k));
    if (cancelled()) return;
    failures = await flush();
  }
  if (failures > 0 && !cancelled()) console.warn(`[LocalSync] ${undeliveredText(failures)}`);
}
