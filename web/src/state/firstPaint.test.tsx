// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FIRST_PAINT_LIMIT_MS,
  PAGE_QUIET_MS,
  afterFirstPaint,
  firstPaintDone,
  holdForPageAfterSignIn,
  holdUntilFirstPaint,
  markFirstPageDrawn,
  resetFirstPaint,
  useAfterFirstPaint,
  useFirstPageWatch,
  whenCallsQuiet,
} from './firstPaint';

function Held({ seen }: { seen: boolean[] }) {
  seen.push(useAfterFirstPaint());
  return null;
}

function Watch({ shown, inFlight }: { shown: () => boolean; inFlight: () => number }) {
  useFirstPageWatch(shown, inFlight);
  return null;
}

describe('side work held until the first page has drawn', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    cleanup();
    resetFirstPaint();
    vi.useRealTimers();
  });

  it('is open where the window entry did not hold it', async () => {
    expect(firstPaintDone()).toBe(true);
    await expect(afterFirstPaint()).resolves.toBeUndefined();
  });

  it('releases the waiting work and redraws the waiting components when the page has drawn', async () => {
    holdUntilFirstPaint();
    const released: string[] = [];
    void afterFirstPaint().then(() => released.push('chat'));
    void afterFirstPaint().then(() => released.push('notifications'));
    const seen: boolean[] = [];
    render(<Held seen={seen} />);
    await act(async () => {});
    expect(released).toEqual([]);
    expect(seen.at(-1)).toBe(false);

    await act(async () => markFirstPageDrawn());
    expect(released).toEqual(['chat', 'notifications']);
    expect(seen.at(-1)).toBe(true);
    // Work asked for afterwards goes ahead at once.
    await expect(afterFirstPaint()).resolves.toBeUndefined();
  });

  it('never holds the work longer than its limit', async () => {
    holdUntilFirstPaint();
    let released = false;
    void afterFirstPaint().then(() => (released = true));
    await act(async () => vi.advanceTimersByTime(FIRST_PAINT_LIMIT_MS - 1));
    expect(released).toBe(false);
    await act(async () => vi.advanceTimersByTime(1));
    expect(released).toBe(true);
  });

  it('counts the page drawn once it shows and its calls stay answered, not while its code or its reads are on the way', async () => {
    holdUntilFirstPaint();
    let shown = false;
    let calls = 2;
    render(<Watch shown={() => shown} inFlight={() => calls} />);
    // The page's code is still loading while nothing is asked yet.
    calls = 0;
    await act(async () => vi.advanceTimersByTime(400));
    expect(firstPaintDone()).toBe(false);
    // Its reads are out, then answered; the names they lead to go out at once.
    shown = true;
    calls = 3;
    await act(async () => vi.advanceTimersByTime(400));
    expect(firstPaintDone()).toBe(false);
    calls = 0;
    await act(async () => vi.advanceTimersByTime(40));
    calls = 1;
    await act(async () => vi.advanceTimersByTime(40));
    expect(firstPaintDone()).toBe(false);
    calls = 0;
    await act(async () => vi.advanceTimersByTime(PAGE_QUIET_MS - 40));
    expect(firstPaintDone()).toBe(false);
    await act(async () => vi.advanceTimersByTime(60));
    expect(firstPaintDone()).toBe(true);
  });

  it.each([
    ['calls stay answered', [0], PAGE_QUIET_MS],
    ['a page keeps asking, then goes quiet', [2, 2, 2, 0, 1, 0], 5 * 40 + PAGE_QUIET_MS],
  ])('background work waits until the calls go quiet: %s', async (_case, steps, releasedAt) => {
    let tick = 0;
    const inFlight = () => steps[Math.min(tick++, steps.length - 1)];
    let released = -1;
    let now = 0;
    void whenCallsQuiet(inFlight).then(() => (released = now));
    for (now = 40; now <= 2_000 && released < 0; now += 40) await act(async () => vi.advanceTimersByTime(40));
    expect(released).toBe(releasedAt);
  });

  it('background work goes ahead at its limit when the calls never go quiet', async () => {
    let released = false;
    void whenCallsQuiet(() => 1, 1_000).then(() => (released = true));
    await act(async () => vi.advanceTimersByTime(960));
    expect(released).toBe(false);
    await act(async () => vi.advanceTimersByTime(40));
    expect(released).toBe(true);
  });

  it.each([
    ['a window whose entry holds the gate, long after its first screen', true, false],
    ['a mount whose entry never held it', false, true],
  ])('after a sign-in in %s, the side work is open: %s', async (_where, entryHolds, openAfter) => {
    if (entryHolds) {
      holdUntilFirstPaint();
      // The sign-in screen was shown and the person took their time.
      await act(async () => vi.advanceTimersByTime(FIRST_PAINT_LIMIT_MS));
      expect(firstPaintDone()).toBe(true);
    }
    let released = false;
    holdForPageAfterSignIn();
    void afterFirstPaint().then(() => (released = true));
    await act(async () => {});
    expect(firstPaintDone()).toBe(openAfter);
    expect(released).toBe(openAfter);
    await act(async () => markFirstPageDrawn());
    expect(released).toBe(true);
  });
});
