// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { useCallback, useEffect, useState } from 'react';
import { useRead, type ReadState } from './useRead';
import { useOnChange } from './useOnChange';

afterEach(cleanup);

/** A read the test answers by hand, one pending promise per call. */
function gate() {
  const calls: { id: string; resolve: (v: string) => void; reject: (e: unknown) => void }[] = [];
  const read = (id: string) =>
    new Promise<string>((resolve, reject) => {
      calls.push({ id, resolve, reject });
    });
  return { calls, read };
}

let seen: ReadState<string> | null = null;
function Probe({ id, read }: { id: string; read: (id: string) => Promise<string> }) {
  const r = useRead(useCallback(() => read(id), [id, read]));
  seen = r;
  return null;
}
const state = () => {
  if (!seen) throw new Error('not rendered');
  return { data: seen.data, loading: seen.loading || seen.reloading, error: seen.error };
};

describe('useRead', () => {
  it('drops the answer of a read whose input changed and never shows the previous input data', async () => {
    const g = gate();
    const { rerender } = render(<Probe id="ana" read={g.read} />);
    expect(state()).toEqual({ data: undefined, loading: true, error: null });
    await act(async () => g.calls[0].resolve('ana record'));
    expect(state()).toEqual({ data: 'ana record', loading: false, error: null });

    rerender(<Probe id="beto" read={g.read} />);
    expect(state()).toEqual({ data: undefined, loading: true, error: null });
    rerender(<Probe id="carla" read={g.read} />);
    await act(async () => g.calls[2].resolve('carla record'));
    // Beto's slow answer arrives last and must not replace Carla's.
    await act(async () => g.calls[1].resolve('beto record'));
    expect(g.calls.map((c) => c.id)).toEqual(['ana', 'beto', 'carla']);
    expect(state()).toEqual({ data: 'carla record', loading: false, error: null });
  });

  it('gives the error of a failed read, keeps the last answer on a failed reload, and reload reads again', async () => {
    const g = gate();
    render(<Probe id="ana" read={g.read} />);
    await act(async () => g.calls[0].reject(new Error('The database is locked')));
    expect(state()).toEqual({ data: undefined, loading: false, error: new Error('The database is locked') });

    let reloaded = false;
    await act(async () => {
      void seen!.reload().then(() => (reloaded = true));
    });
    expect(g.calls).toHaveLength(2);
    expect([seen!.loading, seen!.reloading]).toEqual([false, true]);
    expect(reloaded).toBe(false);
    await act(async () => g.calls[1].resolve('ana record'));
    expect(reloaded).toBe(true);
    expect(state()).toEqual({ data: 'ana record', loading: false, error: null });

    await act(async () => void seen!.reload());
    await act(async () => g.calls[2].reject('Not allowed'));
    expect(state()).toEqual({ data: 'ana record', loading: false, error: 'Not allowed' });
  });

  it('reads again when its key changes, keeping the answer shown meanwhile', async () => {
    const g = gate();
    let keyed: ReadState<string> | null = null;
    function Keyed({ refresh }: { refresh: number }) {
      keyed = useRead(useCallback(() => g.read('ana'), []), refresh);
      return null;
    }
    const { rerender } = render(<Keyed refresh={0} />);
    await act(async () => g.calls[0].resolve('before'));
    rerender(<Keyed refresh={0} />);
    expect(g.calls).toHaveLength(1);
    rerender(<Keyed refresh={1} />);
    expect(g.calls).toHaveLength(2);
    expect([keyed!.data, keyed!.loading, keyed!.reloading]).toEqual(['before', false, true]);
    await act(async () => g.calls[1].resolve('after'));
    expect([keyed!.data, keyed!.loading, keyed!.reloading]).toEqual(['after', false, false]);
  });

  it('drops an earlier reload answered after a later one', async () => {
    const g = gate();
    render(<Probe id="ana" read={g.read} />);
    await act(async () => g.calls[0].resolve('first'));
    await act(async () => void seen!.reload());
    await act(async () => void seen!.reload());
    await act(async () => g.calls[2].resolve('third'));
    await act(async () => g.calls[1].resolve('second'));
    expect(state()).toEqual({ data: 'third', loading: false, error: null });
  });
});

describe('useOnChange', () => {
  let page = -1;
  let setPageOut: (n: number) => void = () => {};
  function List({ search, category }: { search: string; category: string }) {
    const [p, setPage] = useState(0);
    useOnChange([search, category], () => setPage(0));
    page = p;
    setPageOut = setPage;
    return null;
  }

  it('puts the state back when any input changes, and only then', () => {
    const { rerender } = render(<List search="" category="all" />);
    act(() => setPageOut(3));
    rerender(<List search="" category="all" />);
    expect(page).toBe(3);
    rerender(<List search="ana" category="all" />);
    expect(page).toBe(0);
    act(() => setPageOut(2));
    rerender(<List search="ana" category="x-ray" />);
    expect(page).toBe(0);
  });

  it('with alsoFirst, runs in the first render too, so nothing stale is ever committed', () => {
    const committed: string[] = [];
    function Due({ months }: { months: number }) {
      const [due, setDue] = useState('none');
      useOnChange([months], () => setDue(`in ${months} months`), true);
      useEffect(() => {
        committed.push(due);
      });
      return null;
    }
    const { rerender } = render(<Due months={6} />);
    rerender(<Due months={12} />);
    expect(committed).toEqual(['in 6 months', 'in 12 months']);
  });
});
