// The "latest value" of a render, for callbacks that outlive it.

import { useLayoutEffect, useRef } from 'react';

/** A ref that holds the value of the last committed render. It is written in
 *  a layout effect, never while rendering, so a render React throws away
 *  leaves it alone; callbacks, listeners and effects read it, render does
 *  not. Layout effects run before any passive effect and before the browser
 *  hands out the next event, so those readers see the newest value. */
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
