// @vitest-environment jsdom
import { cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Component, useEffect, type ReactNode } from 'react';
import { useLatest } from './useLatest';

afterEach(cleanup);

class Boundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  render() {
    return this.state.failed ? null : this.props.children;
  }
}

describe('useLatest', () => {
  it('gives a listener subscribed once the handler of the newest render', () => {
    const target = new EventTarget();
    const heard: string[] = [];
    function Listener({ name }: { name: string }) {
      const handler = useLatest(() => heard.push(name));
      useEffect(() => {
        const on = () => handler.current();
        target.addEventListener('ping', on);
        return () => target.removeEventListener('ping', on);
      }, [handler]);
      return null;
    }
    const { rerender } = render(<Listener name="first" />);
    target.dispatchEvent(new Event('ping'));
    rerender(<Listener name="second" />);
    target.dispatchEvent(new Event('ping'));
    expect(heard).toEqual(['first', 'second']);
  });

  it('keeps the committed value when React throws a render away', () => {
    let seen: { readonly current: string } | null = null;
    function Probe({ value }: { value: string }) {
      seen = useLatest(value);
      if (value === 'broken') throw new Error('render failed');
      return null;
    }
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    try {
      const { rerender } = render(
        <Boundary>
          <Probe value="kept" />
        </Boundary>,
      );
      const ref = seen!;
      expect(ref.current).toBe('kept');
      rerender(
        <Boundary>
          <Probe value="broken" />
        </Boundary>,
      );
      expect(ref.current).toBe('kept');
    } finally {
      quiet.mockRestore();
    }
  });
});
