// Reading what a component shows from the core, again whenever what it reads
// changes.

import { useCallback, useEffect, useRef, useState } from 'react';

export type ReadState<T> = {
  /** The last answer for the current read, kept while a reload runs and when
   *  a reload fails; undefined until the current read first answers. */
  data: T | undefined;
  /** True until the current read first answers (on mount, and after the
   *  read changed). */
  loading: boolean;
  /** True while a reload of the current read has not answered. */
  reloading: boolean;
  /** What the last attempt of the current read threw; null once one answers. */
  error: unknown;
  /** Reads again; settles once that read has answered or failed. */
  reload: () => Promise<void>;
  /** Changes the data held for the current read (after a write of the
   *  component's own), without reading again. */
  setData: (next: (current: T | undefined) => T | undefined) => void;
};

type Answer<T> = { read: () => Promise<T>; key: unknown; round: number; data: T | undefined; error: unknown };

/** Runs `read` on mount and whenever its identity changes (wrap it in
 *  `useCallback` with what it reads) or `key` changes (a refresh asked for by
 *  a parent), and again on `reload()`. An answer that
 *  comes after the read changed, a later reload started or the component
 *  unmounted is dropped, so a slow answer for the previous patient never
 *  replaces the current one's. Data of a previous read is never shown for a
 *  new one: `data` is undefined until the new read answers. */
export function useRead<T>(read: () => Promise<T>, key?: unknown): ReadState<T> {
  const [round, setRound] = useState(0);
  const lastRound = useRef(0);
  const [answer, setAnswer] = useState<Answer<T> | null>(null);
  const waiting = useRef<{ round: number; done: () => void }[]>([]);

  useEffect(() => {
    let live = true;
    const settle = (next: (previous: Answer<T> | null) => Answer<T>) => {
      if (!live) return;
      setAnswer(next);
      const done = waiting.current.filter((w) => w.round <= round);
      waiting.current = waiting.current.filter((w) => w.round > round);
      done.forEach((w) => w.done());
    };
    read().then(
      (data) => settle(() => ({ read, key, round, data, error: null })),
      (error: unknown) => settle((previous) => ({ read, key, round, data: previous?.read === read ? previous.data : undefined, error })),
    );
    return () => {
      live = false;
    };
  }, [read, key, round]);

  // A waiter whose read was dropped (the read changed meanwhile) is released
  // by the next answer, of whichever read.
  const reload = useCallback(
    () =>
      new Promise<void>((resolve) => {
        lastRound.current += 1;
        waiting.current.push({ round: lastRound.current, done: resolve });
        setRound(lastRound.current);
      }),
    [],
  );
  const setData = useCallback(
    (next: (current: T | undefined) => T | undefined) => setAnswer((a) => (a ? { ...a, data: next(a.data) } : a)),
    [],
  );

  const current = answer !== null && answer.read === read;
  return {
    data: current ? answer.data : undefined,
    loading: !current,
    reloading: current && (answer.round !== round || !Object.is(answer.key, key)),
    error: current ? answer.error : null,
    reload,
    setData,
  };
}
