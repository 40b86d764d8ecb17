import { useEffect, useEffectEvent } from 'react';

/** Runs the handler on Escape, even while focus is in a form field. */
export function useEscapeKey(handler: () => void, enabled = true): void {
  const onEscape = useEffectEvent(() => handler());
  useEffect(() => {
    if (!enabled) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onEscape();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [enabled]);
}
