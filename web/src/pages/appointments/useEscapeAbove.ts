// Escape for a view opened over the appointment form: it closes this view
// only, before the form's own Escape handler can close the form too.
import { useEffect, useEffectEvent } from 'react';

export function useEscapeAbove(onClose: () => void): void {
  const close = useEffectEvent(() => onClose());
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      close();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);
}
