// @vitest-environment jsdom
import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FIRST_ROWS, ROWS_PER_FRAME, useInSteps } from './useInSteps';

describe('a long list drawn a few rows a frame', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
  const frame = () => act(async () => vi.advanceTimersByTime(20));

  it('draws the first rows at once and the rest frame by frame', async () => {
    const total = FIRST_ROWS + 2 * ROWS_PER_FRAME - 5;
    const { result } = renderHook(() => useInSteps(total));
    expect(result.current).toBe(FIRST_ROWS);
    await frame();
    expect(result.current).toBe(FIRST_ROWS + ROWS_PER_FRAME);
    await frame();
    expect(result.current).toBe(total);
    await frame();
    expect(result.current).toBe(total);
  });

  it('draws a short list whole, and keeps the rows drawn when the list is read again', async () => {
    const { result, rerender } = renderHook(({ total }) => useInSteps(total), { initialProps: { total: 12 } });
    expect(result.current).toBe(12);
    rerender({ total: 200 });
    expect(result.current).toBe(FIRST_ROWS);
    for (let i = 0; i < 6; i += 1) await frame();
    expect(result.current).toBe(200);
    // The same day read again after a change: no fall back to the first rows.
    rerender({ total: 199 });
    expect(result.current).toBe(199);
    rerender({ total: 3 });
    expect(result.current).toBe(3);
  });
});
