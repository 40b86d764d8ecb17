// The signed-in account as the interface holds it, what the interface keeps
// of the session in per-origin storage, and the checks of a browser sign-in
// hand-off. Pure functions and storage only; the provider wires them up.
//
// Where the session lives: the access token and the account in interface
// storage; the refresh token in memory and, when the person chose to be
// remembered, in the core's credential store (`save_remembered_session`).
// The refresh token is never written to the page's own storage.

import { readStored, removeStored, writeStored } from '../lib/storage';
import type { AuthCode } from '../lib/cloud';

export const TOKEN_KEY = 'talvenora_token';
export const USER_KEY = 'talvenora_user';
export const REMEMBER_KEY = 'talvenora_remember';
export const OAUTH_STATE_KEY = 'talvenora_oauth_state';
export const PROCESSED_CODES_KEY = 'talvenora_processed_codes';
export const FRESH_LOGIN_KEY = 'talvenora_fresh_login';
/** Window-session marker: this window signed in, so a reload keeps the
 *  session even when remembering is off (it ends with the window). */
export const WINDOW_SIGNED_IN_KEY = 'talvenora_window_signed_in';
/** Where older builds kept the refresh token; removed on sight. */
export const LEGACY_REFRESH_TOKEN_KEY = 'talvenora_refresh_token';

/** A browser sign-in waits at most this long for its hand-off. */
export const OAUTH_STATE_MAX_AGE_MS = 300_000;
export const PROCESSED_CODES_KEPT = 5;
export const REFRESH_INTERVAL_MS = 30 * 60 * 1000;

export type AuthUser = {
  id: string;
  email: string;
  firstName: string | null;
  lastName: string | null;
  role: string;
  permissions: string[];
  isActive: true;
  preferredLanguage: 'en' | 'es' | null;
  hasGoogleAccount: boolean;
};

const DOCTOR = [
  'patients:view',
  'patients:create',
  'patients:edit',
  'appointments:view',
  'appointments:create',
  'appointments:edit',
  'records:view',
  'records:create',
  'records:edit',
  'prescriptions:view',
  'prescriptions:create',
  'prescriptions:edit',
  'billing:view',
  'reports:view',
];
const NURSE = ['patients:view', 'appointments:view', 'appointments:edit', 'records:view', 'records:create', 'inventory:view'];
const RECEPTIONIST = [
  'patients:view',
  'patients:create',
  'patients:edit',
  'appointments:view',
  'appointments:create',
  'appointments:edit',
  'billing:view',
  'billing:create',
];
const ASSISTANT = ['patients:view', 'appointments:view', 'inventory:view'];
const USER = ['patients:view', 'appointments:view'];

/** The interface permissions of an account role. */
export function permissionsForRole(role: string): string[] {
  switch (role) {
    case 'admin':
      return ['all'];
    case 'doctor':
      return [...DOCTOR];
    case 'nurse':
      return [...NURSE];
    case 'receptionist':
      return [...RECEPTIONIST];
    case 'assistant':
      return [...ASSISTANT];
    default:
      return [...USER];
  }
}

export function userHasPermission(user: AuthUser | null, permission: string): boolean {
  if (!user) return false;
  return user.role === 'admin' || user.permissions.includes('all') || user.permissions.includes(permission);
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value ? value : null;
}

/** The account from the service's record ({id, email, firstName, lastName,
 *  systemRole, preferredLanguage, googleId}) or from a stored one; null when
 *  it lacks a text id or e-mail. */
export function toAuthUser(raw: unknown): AuthUser | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const id = text(r.id);
  const email = text(r.email);
  if (!id || !email) return null;
  const role = text(r.systemRole) ?? text(r.role) ?? 'user';
  const language = r.preferredLanguage;
  return {
    id,
    email,
    firstName: text(r.firstName),
    lastName: text(r.lastName),
    role,
    permissions: permissionsForRole(role),
    isActive: true,
    preferredLanguage: language === 'en' || language === 'es' ? language : null,
    hasGoogleAccount: typeof r.hasGoogleAccount === 'boolean' ? r.hasGoogleAccount : !!text(r.googleId),
  };
}

/** The answer of a sign-in, registration, refresh or code exchange:
 *  {user, accessToken, refreshToken}, or null when it is not of that shape. */
export function readSignInData(value: unknown): { user: AuthUser; accessToken: string; refreshToken: string } | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (!v.user || typeof v.user !== 'object') return null;
  if (typeof v.accessToken !== 'string' || typeof v.refreshToken !== 'string') return null;
  const user = toAuthUser(v.user);
  if (!user) return null;
  return { user, accessToken: v.accessToken, refreshToken: v.refreshToken };
}

export function readStoredUser(): AuthUser | null {
  const raw = readStored(USER_KEY);
  if (!raw) return null;
  try {
    return toAuthUser(JSON.parse(raw));
  } catch {
    return null;
  }
}

export function storeSession(user: AuthUser, accessToken: string | null): void {
  writeStored(USER_KEY, JSON.stringify(user));
  if (accessToken) writeStored(TOKEN_KEY, accessToken);
  writeStored(WINDOW_SIGNED_IN_KEY, '1', 'session');
}

export function forgetStoredSession(): void {
  removeStored(TOKEN_KEY);
  removeStored(USER_KEY);
  removeStored(LEGACY_REFRESH_TOKEN_KEY);
  removeStored(WINDOW_SIGNED_IN_KEY, 'session');
}

export function rememberEnabled(): boolean {
  return readStored(REMEMBER_KEY) !== '0';
}

export function storeRememberChoice(remember: boolean): void {
  writeStored(REMEMBER_KEY, remember ? '1' : '0');
}

/** 32 random bytes as 64 lower-case hex digits. */
export function newOAuthState(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export type StoredOAuthState = { state: string; timestamp: number };

export function readOAuthState(): StoredOAuthState | null {
  const raw = readStored(OAUTH_STATE_KEY);
  if (!raw) return null;
  try {
    const parsed = JSON.parse(raw) as Partial<StoredOAuthState>;
    if (typeof parsed.state !== 'string' || typeof parsed.timestamp !== 'number') return null;
    return { state: parsed.state, timestamp: parsed.timestamp };
  } catch {
    return null;
  }
}

export function readProcessedCodes(): string[] {
  const raw = readStored(PROCESSED_CODES_KEY, 'session');
  if (!raw) return [];
  try {
    const list: unknown = JSON.parse(raw);
    return Array.isArray(list) ? list.filter((c): c is string => typeof c === 'string') : [];
  } catch {
    return [];
  }
}

/** Adds a code to the window's list of processed codes, keeping the last five. */
export function rememberProcessedCode(code: string): void {
  const list = [...readProcessedCodes().filter((c) => c !== code), code].slice(-PROCESSED_CODES_KEPT);
  writeStored(PROCESSED_CODES_KEY, JSON.stringify(list), 'session');
}

/** The outcome of checking a hand-off address before its code is exchanged. */
export type HandoffCheck =
  | { kind: 'exchange'; code: string }
  | { kind: 'ignore' }
  | { kind: 'error'; code?: AuthCode; message?: string };

/**
 * Checks a `talvenora://auth` address against the stored browser sign-in
 * state, in the order the hand-off requires, and consumes that state.
 * `now` is in milliseconds.
 */
export function checkHandoffAddress(address: unknown, now: number): HandoffCheck {
  if (typeof address !== 'string') return { kind: 'error', code: 'AUTH_DEEP_LINK_INVALID' };
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return { kind: 'error', code: 'AUTH_DEEP_LINK_MALFORMED' };
  }
  const params = url.searchParams;
  const failure = params.get('error');
  // URLSearchParams already decodes the value once.
  if (failure !== null) return { kind: 'error', message: failure };
  const state = params.get('state');
  if (!state) return { kind: 'error', code: 'AUTH_STATE_MISSING' };
  const stored = readOAuthState();
  if (!stored || now - stored.timestamp > OAUTH_STATE_MAX_AGE_MS) {
    removeStored(OAUTH_STATE_KEY);
    return { kind: 'error', code: 'AUTH_SESSION_EXPIRED' };
  }
  if (stored.state !== state) {
    removeStored(OAUTH_STATE_KEY);
    return { kind: 'error', code: 'AUTH_CSRF_FAILED' };
  }
  removeStored(OAUTH_STATE_KEY);
  const code = params.get('code');
  if (!code) return { kind: 'error', code: 'AUTH_CODE_MISSING' };
  if (readProcessedCodes().includes(code)) return { kind: 'ignore' };
  rememberProcessedCode(code);
  return { kind: 'exchange', code };
}

/** Whether an address is a sign-in hand-off. */
export function isAuthHandoff(address: unknown): boolean {
  return typeof address === 'string' && address.startsWith('talvenora://auth');
}

/** The addresses of a "deep-link://new-url" payload: one text or a list. */
export function addressesOf(payload: unknown): unknown[] {
  if (Array.isArray(payload)) return payload;
  return payload === null || payload === undefined ? [] : [payload];
}

/** The browser sign-in page: the web site's /login with the desktop
 *  call-back (carrying the state) as its redirect. */
export function browserSignInUrl(siteBase: string, state: string): string {
  const base = siteBase.replace(/\/+$/, '');
  const callback = `${base}/auth/desktop-callback?app=talvenora&state=${state}`;
  return `${base}/login?redirect=${encodeURIComponent(callback)}&app=talvenora`;
}
