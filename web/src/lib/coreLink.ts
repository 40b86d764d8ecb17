// Whether the core has stopped: told by the bridge when its event socket
// closes and opens again, read by the notice that covers the window meanwhile.
// Apart from the bridge, so that screens can read it however the bridge is
// replaced (tests replace it wholesale).

import { useSyncExternalStore } from 'react';

let stopped = false;
const listeners = new Set<() => void>();

export function setCoreStopped(value: boolean): void {
  if (stopped === value) return;
  stopped = value;
  for (const listener of [...listeners]) listener();
}

export function useCoreStopped(): boolean {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => stopped,
  );
}

export type CoreCall = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
let backStep: ((call: CoreCall) => Promise<void>) | null = null;

/** The step that takes the work up again when a stopped core answers: the
 *  application's state that lives in the core (the open database) is set
 *  again before the page's waiting calls are sent. One at a time; null clears. */
export function setCoreBackStep(step: ((call: CoreCall) => Promise<void>) | null): void {
  backStep = step;
}

export async function runCoreBackStep(call: CoreCall): Promise<void> {
  if (backStep) await backStep(call);
}
