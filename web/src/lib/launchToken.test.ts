// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TOKEN_STORAGE_KEY, launchToken, takeLaunchToken } from './launchToken';

function place(href: string) {
  return { location: { href }, history: { state: { from: 'before' } as unknown, replaceState: vi.fn() } };
}

afterEach(() => localStorage.clear());

describe('the launch token', () => {
  it('moves the token from the address into storage, keeping the rest of the address and its history state', () => {
    const p = place(`http://127.4.5.6:4123/patients?lang=es&token=${'f'.repeat(64)}#top`);
    takeLaunchToken(p);
    expect(localStorage.getItem(TOKEN_STORAGE_KEY)).toBe('f'.repeat(64));
    expect(launchToken()).toBe('f'.repeat(64));
    expect(p.history.replaceState).toHaveBeenCalledWith({ from: 'before' }, '', '/patients?lang=es#top');
  });

  it('leaves an address without a token and the kept token alone', () => {
    localStorage.setItem(TOKEN_STORAGE_KEY, 'kept');
    const p = place('http://127.4.5.6:4123/settings?tab=backup');
    takeLaunchToken(p);
    expect(launchToken()).toBe('kept');
    expect(p.history.replaceState).not.toHaveBeenCalled();
  });

  it('takes a new launch\'s token in place of the one kept', () => {
    localStorage.setItem(TOKEN_STORAGE_KEY, 'old');
    const p = place(`http://127.4.5.6:4123/?token=${'1'.repeat(64)}`);
    takeLaunchToken(p);
    expect(launchToken()).toBe('1'.repeat(64));
    expect(p.history.replaceState).toHaveBeenCalledWith({ from: 'before' }, '', '/');
  });
});
