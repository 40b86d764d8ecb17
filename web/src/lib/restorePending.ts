// Whether a restore was prepared and waits for the restart. From then on the
// core refuses every write, so the window shows nothing but the notice that
// asks for the restart (components/RestorePendingNotice).

import { useSyncExternalStore } from 'react';
import { invoke } from './bridge';
import { CommandError } from './commandError';

/** The code the core's refusals carry while a restore waits for the restart. */
export const RESTORE_PENDING_CODE = 'RESTORE_PENDING';

let pending = false;
const listeners = new Set<() => void>();

/** Records that a restore waits for the restart. */
export function markRestorePending(): void {
  if (pending) return;
  pending = true;
  for (const listener of listeners) listener();
}

/** Whether a restore is known to wait for the restart. */
export function restoreIsPending(): boolean {
  return pending;
}

/** Whether a failure is the refusal that says a restore waits for the
 *  restart (the core passes it on unchanged through the steps that met it). */
export function isRestorePendingRefusal(failure: unknown): boolean {
  return failure instanceof CommandError && failure.code === RESTORE_PENDING_CODE;
}

export function useRestorePending(): boolean {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => pending,
  );
}

/** Restarts the core, which applies the restore as it starts; the window
 *  reloads once the core answers again. */
export async function restartForRestore(): Promise<void> {
  try {
    await invoke('plugin:process|restart');
  } catch {
    // Where the core cannot restart itself, the reload shows why.
  }
  window.location.reload();
}

/** Forgets the state (tests). */
export function resetRestorePending(): void {
  pending = false;
  for (const listener of listeners) listener();
}
