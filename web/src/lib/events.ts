// Listening to core events from components.

import { useEffect, useEffectEvent } from 'react';
import { listen, type CoreEvent } from './bridge';

/** Subscribes to a core event while the component is mounted. Subscription
 *  failures are logged and otherwise ignored. */
export function useCoreEvent<T = unknown>(event: string, handler: (event: CoreEvent<T>) => void, enabled = true): void {
  const onEvent = useEffectEvent((e: CoreEvent<T>) => handler(e));
  useEffect(() => {
    if (!enabled) return undefined;
    let unlisten: (() => void) | null = null;
    try {
      unlisten = listen<T>(event, (e) => onEvent(e));
    } catch (error) {
      console.error(`Could not listen to ${event}:`, error);
    }
    return () => unlisten?.();
  }, [event, enabled]);
}
