// A long list drawn a few rows at a time: the first rows at once, the rest in
// the frames that follow, so that a busy day never holds the window for the
// whole list in one task.

import { useEffect, useState } from 'react';

/** Rows drawn at once, then added each frame after. */
export const FIRST_ROWS = 30;
export const ROWS_PER_FRAME = 40;

const nextFrame = (run: () => void): (() => void) => {
  if (typeof requestAnimationFrame === 'function') {
    const handle = requestAnimationFrame(run);
    return () => cancelAnimationFrame(handle);
  }
  const timer = setTimeout(run, 16);
  return () => clearTimeout(timer);
};

/** How many of `total` rows to draw now: the first FIRST_ROWS at once, then
 *  ROWS_PER_FRAME more each frame until all are drawn. A list read again
 *  keeps the rows already drawn. */
export function useInSteps(total: number, first = FIRST_ROWS, perFrame = ROWS_PER_FRAME): number {
  const [drawn, setDrawn] = useState(() => Math.min(total, first));
  const shown = Math.min(total, Math.max(drawn, Math.min(total, first)));
  useEffect(() => {
    if (shown >= total) return undefined;
    return nextFrame(() => setDrawn(shown + perFrame));
  }, [shown, total, perFrame]);
  return shown;
}
