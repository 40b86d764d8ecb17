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
