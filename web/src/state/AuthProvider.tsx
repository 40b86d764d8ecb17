// The signed-in session: the account, the access token, session restore and
// refresh, password and browser sign-in, registration and sign-out, and the
// authenticated cloud request every cloud call goes through.

import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { CommandError, errorCode, invokeCommand, isRetryableError, rawErrorText, withRetry } from '../lib/commands';
import { UNCODED_CODE } from '../i18n/coreErrors';
import { invoke, openExternal } from '../lib/bridge';
import { useCoreEvent } from '../lib/events';
import { readStored, removeStored, writeStored } from '../lib/storage';
import { traceFrontend } from '../lib/trace';
import { ACCOUNT_SITE_URL } from '../config';
import { LANGUAGE_PUSH_PENDING_KEY, isLanguage, type Language } from '../i18n/language';
import { useLanguage } from '../i18n/LanguageProvider';
import {
  AUTH_CODE_PREFIX,
  AuthErrorCode,
  TimeoutError,
  cloudRequest,
  jsonInit,
  platformErrorFrom,
  type CloudRequestInit,
  type CloudResponse,
} from '../lib/cloud';
import {
  FRESH_LOGIN_KEY,
  OAUTH_STATE_KEY,
  REFRESH_INTERVAL_MS,
  TOKEN_KEY,
  WINDOW_SIGNED_IN_KEY,
  LEGACY_REFRESH_TOKEN_KEY,
  addressesOf,
  browserSignInUrl,
  checkHandoffAddress,
  forgetStoredSession,
  isAuthHandoff,
  newOAuthState,
  readSignInData,
  readStoredUser,
  rememberEnabled,
  storeRememberChoice,
  storeSession,
  toAuthUser,
  userHasPermission,
  type AuthUser,
} from './authModel';
import { errorTextOr } from '../lib/errorText';
import { useLatest } from '../lib/useLatest';
import { holdForPageAfterSignIn } from './firstPaint';

export type AuthFetchInit = CloudRequestInit & { timeoutMs?: number };

export type RegisterInput = {
  email: string;
  password: string;
  firstName: string;
  lastName: string;
  preferredLanguage: Language;
};

export type AuthContextValue = {
  user: AuthUser | null;
  token: string | null;
  isAuthenticated: boolean;
  isLoading: boolean;
  authError: string | null;
  clearAuthError: () => void;
  rememberSession: (remember: boolean) => void;
  login: (email: string, password: string) => Promise<void>;
  register: (input: RegisterInput) => Promise<void>;
  loginWithQuillfen: () => Promise<void>;
  /** Signs out at once; resolves once the core has forgotten the session. */
  logout: () => Promise<void>;
  hasPermission: (permission: string) => boolean;
  isAdmin: boolean;
  authFetch: (url: string, init?: AuthFetchInit) => Promise<CloudResponse>;
  applyPreferredLanguage: (language: Language) => void;
  /** The core holds the signed-in person as this window does (restored from
   *  the remembered session or confirmed by the service), so what it opens is
   *  filtered by that person's access. */
  coreSignedIn: boolean;
};

const AuthContext = createContext<AuthContextValue | null>(null);

type SignInData = { user: AuthUser; accessToken: string; refreshToken: string };

/** Whether a failure is the core's refusal of that code. The account
 *  commands raise some refusals with their code as the whole of their text
 *  (answered as uncoded): those are recognised by that text, which is a code
 *  and never a sentence. */
function refusedWith(error: unknown, code: string): boolean {
  return errorCode(error) === code || (errorCode(error) === UNCODED_CODE && rawErrorText(error) === code);
}

/** The mapping of a refused password sign-in to what the screen shows. */
function loginFailure(response: CloudResponse): Error {
  const error = platformErrorFrom('login', response);
  if (error.code === 'INVALID_CREDENTIALS') return new AuthErrorCode('AUTH_INVALID_CREDENTIALS');
  if (error.code === 'RATE_LIMIT_EXCEEDED' || error.status === 429) return new AuthErrorCode('AUTH_RATE_LIMITED');
  if (error.serverMessage === 'Account is not active') return new AuthErrorCode('AUTH_ACCOUNT_INACTIVE');
  if (error.serverMessage) return new Error(error.serverMessage);
  return new AuthErrorCode('AUTH_LOGIN_FAILED');
}

export function AuthProvider({ children }: { children: ReactNode }) {
  const { language } = useLanguage();
  const [user, setUser] = useState<AuthUser | null>(null);
  const [token, setToken] = useState<string | null>(null);
  const [isLoading, setIsLoading] = useState(true);
  const [authError, setAuthError] = useState<string | null>(null);
  const [coreSignedIn, setCoreSignedIn] = useState(false);

  // The refresh token lives here and in the core's credential store only.
  const refreshTokenRef = useRef<string | null>(null);
  const tokenRef = useRef<string | null>(null);
  const userRef = useRef<AuthUser | null>(null);
  // Raised by every sign-out: answers of requests started before it are dropped.
  const generation = useRef(0);
  const refreshTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const refreshInFlight = useRef<Promise<SignInData | null> | null>(null);
  const handledAddresses = useRef(new Set<string>());
  const started = useRef(false);
  // The steps that change who the core holds as signed in (forgetting at
  // sign-out, a sign-in, a refresh) run one after another in the order they
  // were asked for, so that a sign-out's late answer cannot undo a newer
  // sign-in and a sign-in cannot slip in before an earlier sign-out.
  const coreSessionTail = useRef<Promise<unknown>>(Promise.resolve());
  const inCoreSessionOrder = useCallback(<T,>(step: () => Promise<T>): Promise<T> => {
    const run = coreSessionTail.current.then(step, step);
    // The tail only orders the runs; each run's caller sees its own failure.
    coreSessionTail.current = run.catch(() => {});
    return run;
  }, []);

  const stopRefreshTimer = useCallback(() => {
    if (refreshTimer.current !== null) clearTimeout(refreshTimer.current);
    refreshTimer.current = null;
  }, []);

  const applyUser = useCallback((next: AuthUser | null) => {
    userRef.current = next;
    setUser(next);
  }, []);

  const applySession = useCallback(
    (data: SignInData) => {
      refreshTokenRef.current = data.refreshToken;
      tokenRef.current = data.accessToken;
      storeSession(data.user, data.accessToken);
      applyUser(data.user);
      setToken(data.accessToken);
      setCoreSignedIn(true);
    },
    [applyUser],
  );

  const signOutLocally = useCallback(() => {
    generation.current += 1;
    stopRefreshTimer();
    refreshTokenRef.current = null;
    tokenRef.current = null;
    forgetStoredSession();
    applyUser(null);
    setToken(null);
    setCoreSignedIn(false);
  }, [applyUser, stopRefreshTimer]);

  /** The refresh token: the one in memory, else the remembered one. */
  const getRefreshToken = useCallback(async (): Promise<string | null> => {
    if (refreshTokenRef.current) return refreshTokenRef.current;
    if (!rememberEnabled()) return null;
    const mine = generation.current;
    return inCoreSessionOrder(async () => {
      if (mine !== generation.current) return null;
      try {
        const remembered = await invokeCommand<{ refresh_token?: unknown } | null>('load_remembered_session');
        const value = remembered && typeof remembered.refresh_token === 'string' ? remembered.refresh_token : null;
        if (value && mine === generation.current) refreshTokenRef.current = value;
        return mine === generation.current ? value : null;
      } catch {
        return null;
      }
    });
  }, [inCoreSessionOrder]);

  const rememberInCore = useCallback(async (data: SignInData) => {
    if (!rememberEnabled()) return;
    try {
      await invokeCommand('save_remembered_session', { refreshToken: data.refreshToken, userJson: JSON.stringify(data.user) });
    } catch (error) {
      console.warn('[auth] could not remember the session:', rawErrorText(error));
    }
  }, []);

  // Declared before use through a ref, since refreshing schedules itself.
  const scheduleRefreshRef = useRef<() => void>(() => {});

  /** Refreshes the session; one refresh at a time, concurrent callers share it.
   *  Resolves null when the user signed out meanwhile. */
  const refreshSession = useCallback(
    (refreshToken: string): Promise<SignInData | null> => {
      if (refreshInFlight.current) return refreshInFlight.current;
      const mine = generation.current;
      const run = inCoreSessionOrder(async () => {
        if (mine !== generation.current) return null;
        const answer = await invokeCommand('auth_refresh', { refreshToken });
        const data = readSignInData(answer);
        if (!data) throw new Error('REFRESH_FAILED');
        if (mine !== generation.current) return null;
        applySession(data);
        scheduleRefreshRef.current();
        await rememberInCore(data);
        return data;
      });
      refreshInFlight.current = run;
      const clear = () => {
        if (refreshInFlight.current === run) refreshInFlight.current = null;
      };
      run.then(clear, clear);
      return run;
    },
    [applySession, inCoreSessionOrder, rememberInCore],
  );

  const scheduleRefresh = useCallback(() => {
    stopRefreshTimer();
    refreshTimer.current = setTimeout(() => {
      refreshTimer.current = null;
      void (async () => {
        const refreshToken = await getRefreshToken();
        if (!refreshToken) return;
        try {
          await refreshSession(refreshToken);
        } catch (error) {
          if (refusedWith(error, 'REFRESH_REJECTED')) signOutLocally();
          else scheduleRefreshRef.current();
        }
      })();
    }, REFRESH_INTERVAL_MS);
  }, [getRefreshToken, refreshSession, signOutLocally, stopRefreshTimer]);
  // A failed refresh schedules the next one through this ref: the session
  // refresh above is declared before the scheduler it calls.
  useLayoutEffect(() => {
    scheduleRefreshRef.current = scheduleRefresh;
  }, [scheduleRefresh]);

  /** Checks the stored access token with the service; refreshes an expired one. */
  const validateSession = useCallback(
    async (accessToken: string) => {
      const mine = generation.current;
      try {
        const me = await invokeCommand('auth_me', { token: accessToken });
        if (mine !== generation.current) return;
        const account = toAuthUser(me);
        if (account) {
          storeSession(account, accessToken);
          applyUser(account);
        }
        setCoreSignedIn(true);
        scheduleRefresh();
      } catch (error) {
        if (mine !== generation.current) return;
        if (!refusedWith(error, 'AUTH_SESSION_EXPIRED')) {
          // Offline or the service failed: keep working on what is stored.
          scheduleRefresh();
          return;
        }
        const refreshToken = await getRefreshToken();
        if (mine !== generation.current) return;
        if (!refreshToken) {
          signOutLocally();
          return;
        }
        try {
          await refreshSession(refreshToken);
        } catch (refreshError) {
          if (refusedWith(refreshError, 'REFRESH_REJECTED')) signOutLocally();
          else scheduleRefresh();
        }
      }
    },
    [applyUser, getRefreshToken, refreshSession, scheduleRefresh, signOutLocally],
  );

  /** Before the core signs someone in: when remembering is off, the core
   *  forgets any remembered session now (doing it afterwards would also sign
   *  the core out again). */
  const prepareSignIn = useCallback(async () => {
    if (rememberEnabled()) return;
    // The sign-in goes ahead either way; a session still remembered is
    // forgotten at the sign-out.
    await invokeCommand('clear_remembered_session', {}).catch(() => {});
  }, []);

  const completeSignIn = useCallback(
    async (data: SignInData) => {
      writeStored(FRESH_LOGIN_KEY, '1', 'session');
      // The page this sign-in leads to reads first; the side work follows it.
      holdForPageAfterSignIn();
      applySession(data);
      await rememberInCore(data);
      scheduleRefresh();
    },
    [applySession, rememberInCore, scheduleRefresh],
  );

  /** A sign-in whose answer came after a sign-out: the core is signed out again. */
  const undoLateSignIn = useCallback(async () => {
    // The window stays signed out whatever the core answers.
    await invokeCommand('clear_remembered_session', { signOut: true }).catch(() => {});
  }, []);

  const login = useCallback(
    async (email: string, password: string) => {
      const mine = generation.current;
      const response = await withRetry(() => cloudRequest('/auth/login', jsonInit('POST', { email, password })), {
        maxRetries: 3,
        initialDelay: 1000,
        shouldRetry: (error) => isRetryableError(error) || (error instanceof AuthErrorCode && error.code === 'AUTH_TIMEOUT'),
      });
      if (!response.ok) throw loginFailure(response);
      const body = response.json() as { success?: unknown; data?: unknown } | null;
      const data = body && body.success === true ? readSignInData(body.data) : null;
      if (!data) throw new AuthErrorCode('AUTH_INVALID_RESPONSE');
      if (mine !== generation.current) return;
      await inCoreSessionOrder(async () => {
        if (mine !== generation.current) return;
        await prepareSignIn();
        try {
          await invokeCommand('auth_me', { token: data.accessToken });
        } catch {
          throw new AuthErrorCode('AUTH_LOGIN_FAILED');
        }
        if (mine !== generation.current) {
          await undoLateSignIn();
          return;
        }
        await completeSignIn(data);
      });
    },
    [completeSignIn, inCoreSessionOrder, prepareSignIn, undoLateSignIn],
  );

  const register = useCallback(
    async (input: RegisterInput) => {
      const mine = generation.current;
      await inCoreSessionOrder(async () => {
        if (mine !== generation.current) return;
        await prepareSignIn();
        const answer = await invokeCommand('register', { input });
        const data = readSignInData(answer);
        if (!data) throw new AuthErrorCode('AUTH_INVALID_RESPONSE');
        if (mine !== generation.current) {
          await undoLateSignIn();
          return;
        }
        await completeSignIn(data);
      });
    },
    [completeSignIn, inCoreSessionOrder, prepareSignIn, undoLateSignIn],
  );

  const loginWithQuillfen = useCallback(async () => {
    const state = newOAuthState();
    writeStored(OAUTH_STATE_KEY, JSON.stringify({ state, timestamp: Date.now() }));
    const url = browserSignInUrl(ACCOUNT_SITE_URL, state);
    traceFrontend('auth_browser_signin_open', url);
    try {
      await openExternal(url);
    } catch {
      window.open(url, '_blank', 'noopener');
    }
  }, []);

  /** Processes one browser sign-in hand-off address. */
  const handleHandoff = useCallback(
    async (address: unknown) => {
      if (typeof address === 'string' && !isAuthHandoff(address)) return;
      const key = typeof address === 'string' ? address : JSON.stringify(address) ?? String(address);
      if (handledAddresses.current.has(key)) return;
      handledAddresses.current.add(key);
      setAuthError(null);
      traceFrontend('auth_handoff_received', typeof address === 'string' ? address : 'not text');
      try {
        const check = checkHandoffAddress(address, Date.now());
        if (check.kind === 'ignore') {
          traceFrontend('auth_handoff_duplicate_code', 'ignored');
          return;
        }
        if (check.kind === 'error') {
          traceFrontend('auth_handoff_rejected', check.code ?? 'error from the web site');
          throw check.code ? new AuthErrorCode(check.code) : new Error(check.message ?? '');
        }
        const mine = generation.current;
        const done = await inCoreSessionOrder(async () => {
          if (mine !== generation.current) return false;
          await prepareSignIn();
          traceFrontend('auth_handoff_exchange', 'start');
          let answer: unknown;
          try {
            answer = await invokeCommand('exchange_desktop_code', { code: check.code });
          } catch (error) {
            throw error instanceof CommandError && error.raw ? error : new AuthErrorCode('AUTH_EXCHANGE_FAILED');
          }
          const data = readSignInData(answer);
          if (!data) throw new AuthErrorCode('AUTH_INVALID_RESPONSE');
          if (mine !== generation.current) {
            await undoLateSignIn();
            return false;
          }
          await completeSignIn(data);
          return true;
        });
        if (!done) {
          traceFrontend('auth_handoff_dropped', 'signed out meanwhile');
          return;
        }
        setIsLoading(false);
        traceFrontend('auth_handoff_done', 'signed in');
      } catch (error) {
        const message = errorTextOr(error, '');
        traceFrontend('auth_handoff_failed', error instanceof AuthErrorCode ? error.code : 'refused');
        setAuthError(message || AUTH_CODE_PREFIX + 'AUTH_GENERIC_FAILED');
        removeStored(OAUTH_STATE_KEY);
        handledAddresses.current.delete(key);
      }
    },
    [completeSignIn, inCoreSessionOrder, prepareSignIn, undoLateSignIn],
  );

  const logout = useCallback((): Promise<void> => {
    const refreshToken = refreshTokenRef.current;
    const remembered = rememberEnabled();
    signOutLocally();
    const forgotten = inCoreSessionOrder(async () => {
      // The token to revoke: the one in memory, else the remembered one,
      // read before the core forgets it.
      let revoke = refreshToken;
      if (!revoke && remembered) {
        try {
          const r = await invokeCommand<{ refresh_token?: unknown } | null>('load_remembered_session');
          revoke = r && typeof r.refresh_token === 'string' ? r.refresh_token : null;
        } catch {
          revoke = null;
        }
      }
      // The window signs out whatever the core answers, and the token revoked
      // below is refused if the core still holds it.
      await invokeCommand('clear_remembered_session', { signOut: true }).catch(() => {});
      return revoke;
    });
    // Revoking at the service waits for nobody: a sign-in may go ahead.
    void forgotten.then((revoke) => {
      // Best effort: this computer has already forgotten the token.
      if (revoke) cloudRequest('/auth/logout', jsonInit('POST', { refreshToken: revoke }), 5000).catch(() => {});
    });
    return forgotten.then(() => {});
  }, [inCoreSessionOrder, signOutLocally]);

  const authFetch = useCallback(
    async (url: string, init: AuthFetchInit = {}): Promise<CloudResponse> => {
      const { timeoutMs, ...request } = init;
      const send = async (accessToken: string | null) => {
        const headers: Record<string, unknown> = { ...(request.headers ?? {}) };
        if (accessToken) headers.Authorization = `Bearer ${accessToken}`;
        try {
          return await cloudRequest(url, { ...request, headers }, timeoutMs);
        } catch (error) {
          if (error instanceof AuthErrorCode && error.code === 'AUTH_TIMEOUT') throw new TimeoutError();
          throw error;
        }
      };
      const first = await send(tokenRef.current);
      if (first.status !== 401) return first;
      const refreshToken = await getRefreshToken();
      if (!refreshToken) return first;
      try {
        const refreshed = await refreshSession(refreshToken);
        if (!refreshed) return first;
      } catch (error) {
        if (refusedWith(error, 'REFRESH_REJECTED')) signOutLocally();
        return first;
      }
      return send(tokenRef.current);
    },
    [getRefreshToken, refreshSession, signOutLocally],
  );

  const applyPreferredLanguage = useCallback(
    (preferred: Language) => {
      const current = userRef.current;
      if (!current) return;
      const next = { ...current, preferredLanguage: preferred };
      storeSession(next, tokenRef.current);
      applyUser(next);
    },
    [applyUser],
  );

  /** Has the core take back the session it remembers when it is this
   *  person's; the window's own session is unchanged. */
  const restoreCoreSession = useCallback(
    (userId: string) => {
      const mine = generation.current;
      return inCoreSessionOrder(async () => {
        if (mine !== generation.current) return;
        try {
          const remembered = await invokeCommand<{ refresh_token?: unknown; user_json?: unknown } | null>('load_remembered_session');
          if (mine !== generation.current || !remembered || typeof remembered.refresh_token !== 'string') return;
          let account: AuthUser | null = null;
          try {
            account = typeof remembered.user_json === 'string' ? toAuthUser(JSON.parse(remembered.user_json)) : null;
          } catch {
            account = null;
          }
          if (account?.id !== userId) return;
          refreshTokenRef.current ??= remembered.refresh_token;
          setCoreSignedIn(true);
        } catch {
          // The service's check below signs the core in as before.
        }
      });
    },
    [inCoreSessionOrder],
  );

  // Session start, once per window.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    removeStored(LEGACY_REFRESH_TOKEN_KEY);
    if (!rememberEnabled() && readStored(WINDOW_SIGNED_IN_KEY, 'session') !== '1') forgetStoredSession();
    void (async () => {
      const storedToken = readStored(TOKEN_KEY);
      if (storedToken) {
        const stored = readStoredUser();
        tokenRef.current = storedToken;
        setToken(storedToken);
        if (stored) {
          applyUser(stored);
          setIsLoading(false);
          // The core takes the remembered person back at once, while the
          // service checks the stored token; what the check decides stands.
          if (rememberEnabled()) void restoreCoreSession(stored.id);
          await validateSession(storedToken);
        } else {
          await validateSession(storedToken);
          setIsLoading(false);
        }
        return;
      }
      try {
        const remembered = await invokeCommand<{ refresh_token?: unknown; user_json?: unknown } | null>(
          'load_remembered_session',
        );
        const refreshToken = remembered && typeof remembered.refresh_token === 'string' ? remembered.refresh_token : null;
        if (refreshToken) {
          let account: AuthUser | null = null;
          try {
            account = typeof remembered?.user_json === 'string' ? toAuthUser(JSON.parse(remembered.user_json)) : null;
          } catch {
            account = null;
          }
          if (account) {
            storeSession(account, null);
            applyUser(account);
            // The core restored this session from what it remembers; the
            // refresh below still decides whether it stands.
            setCoreSignedIn(true);
          }
          refreshTokenRef.current = refreshToken;
          try {
            await refreshSession(refreshToken);
          } catch (error) {
            if (refusedWith(error, 'REFRESH_REJECTED')) {
              // Left behind, the refused token is refused again at the next start.
              await invokeCommand('clear_remembered_session', {}).catch(() => {});
              signOutLocally();
            }
          }
        }
      } catch (error) {
        console.warn('[auth] could not restore the remembered session:', rawErrorText(error));
      } finally {
        setIsLoading(false);
      }
    })();
  }, [applyUser, refreshSession, restoreCoreSession, signOutLocally, validateSession]);

  // Browser sign-in hand-offs: the addresses the application started with,
  // and those the core announces later.
  useEffect(() => {
    let live = true;
    invoke<unknown>('plugin:deep-link|get_current')
      .then((urls) => {
        if (!live) return;
        for (const address of addressesOf(urls)) void handleHandoff(address);
      })
      // No address to hand off at the start; later ones are announced.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [handleHandoff]);
  useCoreEvent<unknown>('deep-link://new-url', (event) => {
    for (const address of addressesOf(event.payload)) void handleHandoff(address);
  });

  // The acting member recorded in audit rows follows the signed-in user.
  const userId = user?.id ?? null;
  useEffect(() => {
    invokeCommand('set_active_actor', { userId }).catch((error) => {
      console.error('[auth] could not publish the audit actor:', rawErrorText(error));
    });
  }, [userId]);

  // The language chosen here travels to the account when it differs.
  const preferred = user?.preferredLanguage ?? null;
  const signedIn = !!user && !!token;
  // Through a ref: the push runs when the sign-in or the account's language
  // changes, not when the request function is made anew; the request sets
  // state only once the cloud answers.
  const pushRequest = useLatest(authFetch);
  useEffect(() => {
    if (!signedIn) return;
    const pending = readStored(LANGUAGE_PUSH_PENDING_KEY);
    if (!isLanguage(pending)) return;
    if (preferred === pending) {
      removeStored(LANGUAGE_PUSH_PENDING_KEY);
      return;
    }
    let live = true;
    pushRequest.current('/users/me', jsonInit('PUT', { preferredLanguage: pending }))
      .then((response) => {
        if (!live) return;
        if (!response.ok) throw new Error(`HTTP ${response.status}`);
        if (readStored(LANGUAGE_PUSH_PENDING_KEY) === pending) removeStored(LANGUAGE_PUSH_PENDING_KEY);
        applyPreferredLanguage(pending);
      })
      .catch(() => {
        console.debug('[languagePush] push deferred');
      });
    return () => {
      live = false;
    };
  }, [signedIn, language, preferred, pushRequest, applyPreferredLanguage]);

  useEffect(() => () => stopRefreshTimer(), [stopRefreshTimer]);

  const value = useMemo<AuthContextValue>(
    () => ({
      user,
      token,
      isAuthenticated: !!user && !!token,
      isLoading,
      authError,
      clearAuthError: () => setAuthError(null),
      rememberSession: storeRememberChoice,
      login,
      register,
      loginWithQuillfen,
      logout,
      hasPermission: (permission) => userHasPermission(user, permission),
      isAdmin: user?.role === 'admin',
      authFetch,
      applyPreferredLanguage,
      coreSignedIn,
    }),
    [user, token, isLoading, authError, login, register, loginWithQuillfen, logout, authFetch, applyPreferredLanguage, coreSignedIn],
  );
  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within an AuthProvider');
  return value;
}

/** The session for components that may render outside the provider (tests of
 *  single screens); null there. */
export function useOptionalAuth(): AuthContextValue | null {
  return useContext(AuthContext);
}
