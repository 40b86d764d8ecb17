// The sign-in screen's rules: what a sign-in error says, how a new account's
// form is checked, and how the browser sign-in's countdown reads.

import { authCodeOf } from '../lib/cloud';
import type { Translate } from '../i18n/lookup';

const AUTH_CODE_KEYS: Readonly<Record<string, string>> = {
  AUTH_TIMEOUT: 'auth.errorTimeout',
  AUTH_DEEP_LINK_INVALID: 'auth.errorDeepLinkInvalid',
  AUTH_DEEP_LINK_MALFORMED: 'auth.errorDeepLinkMalformed',
  AUTH_STATE_MISSING: 'auth.errorStateMissing',
  AUTH_SESSION_EXPIRED: 'auth.errorSessionExpired',
  AUTH_CSRF_FAILED: 'auth.errorCsrfFailed',
  AUTH_CODE_MISSING: 'auth.errorCodeMissing',
  AUTH_EXCHANGE_FAILED: 'auth.errorExchangeFailed',
  AUTH_INVALID_RESPONSE: 'auth.errorInvalidResponse',
  AUTH_INVALID_CREDENTIALS: 'auth.errorInvalidCredentials',
  AUTH_RATE_LIMITED: 'auth.errorRateLimited',
  AUTH_ACCOUNT_INACTIVE: 'auth.errorAccountInactive',
  AUTH_LOGIN_FAILED: 'auth.errorLoginFailed',
};

/** The text of a sign-in error: a coded text by its table, any other text
 *  through the core-refusal translation. */
export function signInErrorText(text: string, t: Translate, translateCore: (raw: string) => string): string {
  const code = authCodeOf(text);
  if (code === null) return translateCore(text);
  return t(AUTH_CODE_KEYS[code] ?? 'auth.errorGeneric');
}

export type SignUpForm = { firstName: string; lastName: string; email: string; password: string; confirm: string };

const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function passwordStrongEnough(password: string): boolean {
  return password.length >= 8 && /[A-Za-z]/.test(password) && /[0-9]/.test(password);
}

/** The key of the first failing check of a new account's form, or null. */
export function signUpProblem(form: SignUpForm): string | null {
  if (!form.firstName.trim() || !form.lastName.trim()) return 'signup.errName';
  if (!EMAIL_SHAPE.test(form.email.trim())) return 'signup.errEmail';
  if (!passwordStrongEnough(form.password)) return 'signup.errPassword';
  if (form.confirm !== form.password) return 'signup.errMismatch';
  return null;
}

/** The words of each refusal of a registration, by its code. */
const REGISTER_FAILURE_KEYS: Readonly<Record<string, string>> = {
  REGISTER_EMAIL_EXISTS: 'signup.errEmailExists',
  REGISTER_RATE_LIMITED: 'signup.errRateLimited',
  REGISTER_BLOCKED: 'signup.errBlocked',
  REGISTER_INVALID: 'signup.errInvalid',
  NETWORK_ERROR: 'signup.errNetwork',
  REQUEST_TIMEOUT: 'signup.errNetwork',
};

/** The key of a failed registration's words, by the refusal's code. */
export function registerFailureKey(code: string): string {
  return Object.prototype.hasOwnProperty.call(REGISTER_FAILURE_KEYS, code) ? REGISTER_FAILURE_KEYS[code] : 'signup.errGeneric';
}

export const BROWSER_SIGN_IN_WAIT_MS = 5 * 60 * 1000;
export const SIGN_IN_TIME_LIMIT_MS = 30_000;

/** Milliseconds left of the browser sign-in's wait, never below 0. */
export function remainingWait(startedAt: number, now: number): number {
  return Math.max(0, BROWSER_SIGN_IN_WAIT_MS - (now - startedAt));
}

/** Minutes, a colon and two-digit seconds, rounded up to the next second. */
export function formatCountdown(ms: number): string {
  const total = Math.ceil(Math.max(0, ms) / 1000);
  const minutes = Math.floor(total / 60);
  const seconds = total % 60;
  return `${minutes}:${String(seconds).padStart(2, '0')}`;
}
