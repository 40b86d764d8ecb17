import { useEffect, useEffectEvent } from 'react';

export type ShortcutOptions = { ctrl?: boolean; shift?: boolean; alt?: boolean; enabled?: boolean };

const TYPING_TAGS = new Set(['INPUT', 'TEXTAREA', 'SELECT']);

/** Whether a key press matches a shortcut; Ctrl and Cmd count alike, and
 *  presses inside form fields match only for Escape. */
export function matchesShortcut(
  e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey' | 'target'>,
  key: string,
  options: ShortcutOptions = {},
): boolean {
  if (e.key.toLowerCase() !== key.toLowerCase()) return false;
  if ((e.ctrlKey || e.metaKey) !== !!options.ctrl) return false;
  if (e.shiftKey !== !!options.shift) return false;
  if (e.altKey !== !!options.alt) return false;
  const target = e.target as { tagName?: string } | null;
  if (target?.tagName && TYPING_TAGS.has(target.tagName.toUpperCase()) && e.key !== 'Escape') return false;
  return true;
}

export function useKeyboardShortcut(key: string, action: () => void, options: ShortcutOptions = {}): void {
  const run = useEffectEvent(() => action());
  const { ctrl, shift, alt, enabled = true } = options;
  useEffect(() => {
    if (!enabled) return undefined;
    const onKey = (e: KeyboardEvent) => {
      if (!matchesShortcut(e, key, { ctrl, shift, alt })) return;
      e.preventDefault();
      run();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [key, ctrl, shift, alt, enabled]);
}
