// Requests to the maker's cloud account service. The interface composes each
// request; the core sends it (`qf_api_request`) and hands back the status and
// the body, so no page ever talks to the network itself.

import { errorCode, invokeCommand } from './commands';
import { errorText } from './errorText';
import { translateCoreError } from '../i18n/coreErrors';
import type { Translate } from '../i18n/lookup';
import type { Language } from '../i18n/language';

export const DEFAULT_CLOUD_TIMEOUT_MS = 15_000;

/** Sign-in failures travel as errors whose message is this prefix and a code. */
export const AUTH_CODE_PREFIX = '__AUTH_CODE__:';

export type AuthCode =
  | 'AUTH_TIMEOUT'
  | 'AUTH_INVALID_CREDENTIALS'
  | 'AUTH_RATE_LIMITED'
  | 'AUTH_ACCOUNT_INACTIVE'
  | 'AUTH_LOGIN_FAILED'
  | 'AUTH_INVALID_RESPONSE'
  | 'AUTH_DEEP_LINK_INVALID'
  | 'AUTH_DEEP_LINK_MALFORMED'
  | 'AUTH_STATE_MISSING'
  | 'AUTH_SESSION_EXPIRED'
  | 'AUTH_CSRF_FAILED'
  | 'AUTH_CODE_MISSING'
  | 'AUTH_EXCHANGE_FAILED'
  | 'AUTH_GENERIC_FAILED';

export class AuthErrorCode extends Error {
  readonly code: AuthCode;
  constructor(code: AuthCode) {
    super(AUTH_CODE_PREFIX + code);
    this.name = 'AuthErrorCode';
    this.code = code;
  }
}

/** The code carried by a sign-in error text, or null for a plain text. */
export function authCodeOf(text: string | null | undefined): string | null {
  if (!text || !text.startsWith(AUTH_CODE_PREFIX)) return null;
  return text.slice(AUTH_CODE_PREFIX.length);
}

export class OrgErrorCode extends Error {
  readonly code: 'ORG_NOT_FOUND';
  constructor(code: 'ORG_NOT_FOUND') {
    super(code);
    this.code = code;
    this.name = 'OrgErrorCode';
  }
}

/** A failed cloud call: the operation, the HTTP status and, when the answer
 *  carried them, the service's error code and message. */
export class PlatformError extends Error {
  readonly op: string;
  readonly status: number;
  readonly code?: string;
  readonly serverMessage?: string;
  constructor(op: string, status: number, code?: string, serverMessage?: string) {
    const detail = code ? ` - ${code}: ${serverMessage ?? ''}` : '';
    super(`${op} failed (HTTP ${status}${detail})`);
    this.name = 'PlatformError';
    this.op = op;
    this.status = status;
    this.code = code;
    this.serverMessage = serverMessage;
  }
}

/** A request that ran out of time inside `authFetch`. */
export class TimeoutError extends Error {
  constructor() {
    super('REQUEST_TIMEOUT');
    this.name = 'TimeoutError';
  }
}

export type CloudRequestInit = {
  method?: string;
  headers?: Record<string, unknown>;
  body?: string;
};

/** A cloud answer: every HTTP status arrives here, failures included. */
export class CloudResponse {
  readonly status: number;
  readonly body: string;
  constructor(status: number, body: string) {
    this.status = status;
    this.body = body;
  }
  get ok(): boolean {
    return this.status >= 200 && this.status < 300;
  }
  text(): string {
    return this.body;
  }
  /** The body as JSON, or null when it is not JSON. */
  json(): unknown {
    try {
      return JSON.parse(this.body);
    } catch {
      return null;
    }
  }
}

/** Sends one request to the cloud service through the core. A request that
 *  timed out becomes the sign-in error AUTH_TIMEOUT; other failures pass through. */
export async function cloudRequest(
  url: string,
  init: CloudRequestInit = {},
  timeoutMs: number = DEFAULT_CLOUD_TIMEOUT_MS,
): Promise<CloudResponse> {
  const headers: Record<string, string> = {};
  for (const [name, value] of Object.entries(init.headers ?? {})) {
    if (typeof value === 'string') headers[name] = value;
  }
  const req: Record<string, unknown> = {
    url,
    method: (init.method ?? 'GET').toUpperCase(),
    headers,
    timeoutMs,
  };
  if (typeof init.body === 'string') req.body = init.body;
  try {
    const answer = await invokeCommand<{ status: number; body: string }>('qf_api_request', { req });
    return new CloudResponse(Number(answer?.status ?? 0), typeof answer?.body === 'string' ? answer.body : '');
  } catch (error) {
    if (errorCode(error) === 'REQUEST_TIMEOUT') throw new AuthErrorCode('AUTH_TIMEOUT');
    throw error;
  }
}

/** JSON request helper: body as JSON text with its content type. */
export function jsonInit(method: string, body?: unknown): CloudRequestInit {
  return body === undefined
    ? { method }
    : { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
}

/** The service's {error: {code, message}} of a failed answer, when present. */
export function cloudErrorOf(response: CloudResponse): { code?: string; message?: string } {
  const body = response.json();
  if (!body || typeof body !== 'object') return {};
  const error = (body as { error?: unknown }).error;
  if (!error || typeof error !== 'object') return {};
  const { code, message } = error as { code?: unknown; message?: unknown };
  return {
    code: typeof code === 'string' && code ? code : undefined,
    message: typeof message === 'string' && message ? message : undefined,
  };
}

export function platformErrorFrom(op: string, response: CloudResponse): PlatformError {
  const { code, message } = cloudErrorOf(response);
  return new PlatformError(op, response.status, code, message);
}

/** Server messages that have a text of their own in the dictionaries. */
const KNOWN_SERVER_MESSAGES: Readonly<Record<string, string>> = {
  'You can only manage members who rank below you. Only the owner can manage another admin.': 'orgMembers.errRankRule',
  'Admins cannot promote members to admin. Only owners can.': 'orgMembers.errOwnerPromotes',
  'Only admins and owners can update member roles': 'orgMembers.errRolesAdminOnly',
  'Account is not active': 'auth.errorAccountInactive',
};

/** The message to show for a failed cloud call. */
export function describeCloudError(error: unknown, t: Translate, language: Language): string {
  if (error instanceof PlatformError) {
    const known = error.serverMessage ? KNOWN_SERVER_MESSAGES[error.serverMessage] : undefined;
    if (known) return t(known);
    if (error.code === 'INVALID_CREDENTIALS') return t('auth.errorInvalidCredentials');
    if (error.code === 'RATE_LIMIT_EXCEEDED') return t('common.errRateLimited');
    if (error.status === 429) return t('common.errRateLimited');
    if (error.status === 401) return t('auth.errorSessionExpired');
    if (error.status === 403) return t('common.errForbidden');
    if (language === 'en' && error.serverMessage) return error.serverMessage;
    return t('common.errActionFailed');
  }
  if (error instanceof TypeError || (error instanceof Error && error.name === 'TimeoutError')) {
    return t('common.errActionFailed');
  }
  return translateCoreError(errorText(error));
}
