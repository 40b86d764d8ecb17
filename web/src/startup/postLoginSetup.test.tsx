// @vitest-environment jsdom
import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const session = vi.hoisted(() => ({
  auth: { isAuthenticated: true, token: 'access-1', user: { id: 'u1', preferredLanguage: 'es' } as { id: string; preferredLanguage?: string } | null },
  fetchOrganizations: vi.fn<() => Promise<void>>(),
  seedFromPreference: vi.fn(),
  toastError: vi.fn(),
}));

vi.mock('../state/AuthProvider', () => ({ useAuth: () => session.auth }));
vi.mock('../state/OrganizationProvider', () => ({ useOrganization: () => ({ fetchOrganizations: session.fetchOrganizations }) }));
vi.mock('../i18n/LanguageProvider', () => ({
  useLanguage: () => ({
    seedFromPreference: session.seedFromPreference,
    t: (key: string) => (key === 'postLogin.setupError' ? 'Set-up failed: {{error}}.' : key),
  }),
}));
vi.mock('../components/Toast', () => ({ useToast: () => ({ error: session.toastError }) }));

import { FRESH_LOGIN_KEY } from '../state/authModel';
import { POST_LOGIN_DELAY_MS, usePostLoginSetup } from './usePostLoginSetup';

/** Lets the promises settle without letting any timer run. */
const settle = () => act(async () => {});
/** Lets the set-up's pause after the sign-in pass, then the promises settle. */
const pass = (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});

describe('the set-up after a sign-in', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    sessionStorage.clear();
    session.fetchOrganizations.mockReset();
    session.seedFromPreference.mockReset();
    session.toastError.mockReset();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it('reports running at once, seeds the language and asks for the organizations after its pause, and runs until they are in', async () => {
    let answer: () => void = () => {};
    session.fetchOrganizations.mockImplementation(() => new Promise<void>((resolve) => (answer = resolve)));
    const { result } = renderHook(() => usePostLoginSetup());
    await settle();
    expect(result.current).toBe(true);
    expect(session.fetchOrganizations).not.toHaveBeenCalled();
    await pass(POST_LOGIN_DELAY_MS);
    expect(session.fetchOrganizations).toHaveBeenCalledTimes(1);
    expect(session.seedFromPreference).toHaveBeenCalledWith('es');
    expect(result.current).toBe(true);
    await act(async () => answer());
    expect(result.current).toBe(false);
  });

  it.each([
    ['an interactive sign-in', 1, '1'],
    ['a session restored at start-up', 0, null],
  ])('after %s, a failed set-up shows %i error notice(s) and the flag is used up', async (_what, notices, flag) => {
    if (flag) sessionStorage.setItem(FRESH_LOGIN_KEY, flag);
    session.fetchOrganizations.mockRejectedValue(new Error('Failed to fetch organizations: 500'));
    const { result } = renderHook(() => usePostLoginSetup());
    await pass(POST_LOGIN_DELAY_MS);
    expect(session.toastError).toHaveBeenCalledTimes(notices);
    if (notices) expect(session.toastError.mock.calls[0][1]).toBe('Set-up failed: Failed to fetch organizations: 500.');
    expect(sessionStorage.getItem(FRESH_LOGIN_KEY)).toBeNull();
    expect(result.current).toBe(false);
  });
});
