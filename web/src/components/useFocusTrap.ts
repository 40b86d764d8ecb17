import { useEffect, useRef, type RefObject } from 'react';
import { useLatest } from '../lib/useLatest';

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([type="hidden"]):not([disabled])',
  'select:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

export function focusableIn(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => !el.hasAttribute('disabled') && el.getAttribute('tabindex') !== '-1',
  );
}

/** Where focus goes when a trap ends and the remembered element is gone. */
function returnFocus(previous: Element | null) {
  if (previous instanceof HTMLElement && previous.isConnected) {
    previous.focus();
    return;
  }
  const main = document.querySelector('main') as HTMLElement | null;
  if (main) {
    if (!main.hasAttribute('tabindex')) main.setAttribute('tabindex', '-1');
    main.focus();
  }
}

/** Keeps keyboard focus inside the returned container while active. */
export function useFocusTrap<T extends HTMLElement = HTMLDivElement>(
  active: boolean,
  onClose?: () => void,
  options: { closeOnEscape?: boolean; initialFocus?: RefObject<HTMLElement | null> } = {},
): RefObject<T | null> {
  const container = useRef<T | null>(null);
  const closeRef = useLatest(onClose);
  const closeOnEscape = options.closeOnEscape ?? true;
  const initialFocus = options.initialFocus;

  useEffect(() => {
    if (!active) return undefined;
    const previous = document.activeElement;
    const root = container.current;
    if (root) {
      const first = initialFocus?.current ?? focusableIn(root)[0];
      if (first) first.focus();
      else {
        if (!root.hasAttribute('tabindex')) root.setAttribute('tabindex', '-1');
        root.focus();
      }
    }
    const onKey = (e: KeyboardEvent) => {
      const node = container.current;
      if (!node) return;
      if (e.key === 'Escape') {
        if (closeOnEscape && closeRef.current) {
          e.preventDefault();
          closeRef.current();
        }
        return;
      }
      if (e.key !== 'Tab') return;
      const items = focusableIn(node);
      if (items.length === 0) {
        e.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const current = document.activeElement;
      if (e.shiftKey && (current === first || !node.contains(current))) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (current === last || !node.contains(current))) {
        e.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      returnFocus(previous);
    };
  }, [active, closeOnEscape, closeRef, initialFocus]);

  return container;
}
