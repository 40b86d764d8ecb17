// Start-up work the first page does not need waits until that page has drawn.
//
// When the window starts, the page's own reads go first; the side work
// (notifications, chat, LAN sync, banners, update checks…) asks the core only
// once the page has drawn what it read, so that its calls never queue in front
// of the page's. The gate is held only when the window's entry holds it
// (holdUntilFirstPaint); anywhere else (tests, a second mount) it is open.
// A sign-in in that window holds it again (holdForPageAfterSignIn): the page
// shown after "Sign In" is the person's first page too, however long they
// took to type, so its reads go before the side work that follows it.
// It never holds work for ever: it opens by itself after FIRST_PAINT_LIMIT_MS.

import { useEffect, useSyncExternalStore } from 'react';
import { callsInFlight } from '../lib/bridge';

/** The longest the side work waits for the first page. */
export const FIRST_PAINT_LIMIT_MS = 4000;

let held = false;
/** Whether the window's entry asked for the gate, so that a sign-in may hold it again. */
let windowHolds = false;
let limit: ReturnType<typeof setTimeout> | null = null;
let waiters: Array<() => void> = [];
const listeners = new Set<() => void>();

function open(): void {
  if (!held) return;
  held = false;
  if (limit !== null) clearTimeout(limit);
  limit = null;
  const ready = waiters;
  waiters = [];
  for (const resolve of ready) resolve();
  for (const listener of [...listeners]) listener();
}

/** Holds the side work from now until the first page has drawn, or at most
 *  `limitMs`. Called once by the window's entry, before the first render. */
export function holdUntilFirstPaint(limitMs = FIRST_PAINT_LIMIT_MS): void {
  windowHolds = true;
  if (held) return;
  held = true;
  limit = setTimeout(open, limitMs);
}

/** A sign-in has been answered: the side work waits again for the page it
 *  leads to, or at most `limitMs`. Only in a window whose entry holds the gate. */
export function holdForPageAfterSignIn(limitMs = FIRST_PAINT_LIMIT_MS): void {
  if (windowHolds) holdUntilFirstPaint(limitMs);
}

/** The first page has drawn: the side work goes ahead. Later calls do nothing. */
export function markFirstPageDrawn(): void {
  open();
}

/** Whether the side work may go ahead now. */
export function firstPaintDone(): boolean {
  return !held;
}

/** Resolves once the side work may go ahead (at once when it may already). */
export function afterFirstPaint(): Promise<void> {
  if (!held) return Promise.resolve();
  return new Promise((resolve) => waiters.push(resolve));
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Whether the side work may go ahead; the component draws again when it may. */
export function useAfterFirstPaint(): boolean {
  return useSyncExternalStore(subscribe, firstPaintDone, firstPaintDone);
}

/** How often the page's calls are looked at, and how long they stay all
 *  answered before the side work goes ahead. React draws what they brought
 *  within the first checks; the rest of the wait keeps the side work (a
 *  dozen calls in a chain, some hundreds of milliseconds of the core on a busy
 *  two-processor computer) from landing on the page's last drawing and the
 *  person's first click. A call the page sends meanwhile starts the wait again. */
const WATCH_EVERY_MS = 40;
export const PAGE_QUIET_MS = 480;
const QUIET_CHECKS = PAGE_QUIET_MS / WATCH_EVERY_MS;

/** Opens the gate once the page the layout shows has drawn: `pageShown` says
 *  the page itself is there (its code loaded), and every call sent (the
 *  page's reads, then the names they lead to) is answered and stays so for
 *  PAGE_QUIET_MS. */
export function useFirstPageWatch(pageShown: () => boolean, inFlight?: () => number): void {
  useEffect(() => {
    if (firstPaintDone()) return undefined;
    const calls = inFlight ?? callsInFlight;
    let quiet = 0;
    const timer = setInterval(() => {
      quiet = pageShown() && calls() === 0 ? quiet + 1 : 0;
      if (quiet >= QUIET_CHECKS || firstPaintDone()) {
        clearInterval(timer);
        markFirstPageDrawn();
      }
    }, WATCH_EVERY_MS);
    return () => clearInterval(timer);
  }, [pageShown, inFlight]);
}

/** The longest background work waits for the window's calls to go quiet. */
export const CALLS_QUIET_LIMIT_MS = 30_000;

/** Resolves once no call has been in flight for PAGE_QUIET_MS, or after
 *  `limitMs` in any case: background work that keeps the core's processors
 *  busy for a while (the notification scans) starts between the person's
 *  pages, not on top of the one they just opened. */
export function whenCallsQuiet(inFlight: () => number = callsInFlight, limitMs = CALLS_QUIET_LIMIT_MS): Promise<void> {
  return new Promise((resolve) => {
    let quiet = 0;
    let waited = 0;
    const timer = setInterval(() => {
      waited += WATCH_EVERY_MS;
      quiet = inFlight() === 0 ? quiet + 1 : 0;
      if (quiet >= QUIET_CHECKS || waited >= limitMs) {
        clearInterval(timer);
        resolve();
      }
    }, WATCH_EVERY_MS);
  });
}

/** Forgets the gate (tests). */
export function resetFirstPaint(): void {
  if (limit !== null) clearTimeout(limit);
  limit = null;
  held = false;
  windowHolds = false;
  waiters = [];
}
