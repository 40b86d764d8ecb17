// Calendar sync as the interface sees it: the status the core answers, the
// provider a connection is made with, and the refusals the settings section
// and the appointments offer recognise.

import { CommandError } from './commandError';
import { errorCode, invokeCommand } from './commands';

export type CalendarProviderName = 'google' | 'microsoft';

export interface CalendarProviderSetup {
  provider: CalendarProviderName;
  stored_client_id: string;
  configured: boolean;
  connected: boolean;
}

export interface CalendarStatus {
  connected: boolean;
  enabled: boolean;
  provider: CalendarProviderName;
  available_providers: CalendarProviderName[];
  provider_setup: CalendarProviderSetup[];
  calendar_id: string | null;
  calendar_name: string | null;
  detail_level: string;
  tz: string;
  pending_count: number;
  error_count: number;
  needs_reconnect: boolean;
  drain_status: string | null;
  /** The newest link failure's text, and the code and parts it is worded by
   *  (no code for a failure stored before links kept one). */
  last_error: string | null;
  last_error_code: string | null;
  last_error_params: string[];
}

export interface CalendarListEntry {
  id: string;
  name: string;
  is_default?: boolean;
}

export interface CalendarConfigInput {
  calendar_id?: string;
  calendar_name?: string;
  detail_level?: 'busy' | 'full';
  tz?: string;
}

const PROVIDERS: readonly CalendarProviderName[] = ['microsoft', 'google'];

function isProvider(value: unknown): value is CalendarProviderName {
  return value === 'google' || value === 'microsoft';
}

/** The status with the defaults the section relies on (Microsoft when the
 *  provider is missing, empty lists, zero counts). */
export function normalizeStatus(raw: unknown): CalendarStatus {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : null);
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const setups = Array.isArray(r.provider_setup) ? r.provider_setup : [];
  return {
    connected: r.connected === true,
    enabled: r.enabled === true,
    provider: isProvider(r.provider) ? r.provider : 'microsoft',
    available_providers: Array.isArray(r.available_providers) ? r.available_providers.filter(isProvider) : [],
    provider_setup: setups
      .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object' && isProvider((s as Record<string, unknown>).provider))
      .map((s) => ({
        provider: s.provider as CalendarProviderName,
        stored_client_id: typeof s.stored_client_id === 'string' ? s.stored_client_id : '',
        configured: s.configured === true,
        connected: s.connected === true,
      })),
    calendar_id: text(r.calendar_id),
    calendar_name: text(r.calendar_name),
    detail_level: typeof r.detail_level === 'string' ? r.detail_level : 'busy',
    tz: typeof r.tz === 'string' ? r.tz : '',
    pending_count: count(r.pending_count),
    error_count: count(r.error_count),
    needs_reconnect: r.needs_reconnect === true,
    drain_status: text(r.drain_status),
    last_error: text(r.last_error),
    last_error_code: text(r.last_error_code),
    last_error_params: Array.isArray(r.last_error_params) ? r.last_error_params.map((p) => String(p)) : [],
  };
}

/** The provider Connect signs in with: the first of the user's pick, the
 *  status's provider and the available providers (in order) that is
 *  available; the status's provider when none is. */
export function connectProvider(status: CalendarStatus, picked: CalendarProviderName | null): CalendarProviderName {
  const available = status.available_providers;
  for (const candidate of [picked, status.provider, ...available]) {
    if (candidate && available.includes(candidate)) return candidate;
  }
  return status.provider;
}

export type CalendarRefusal =
  | 'setupRequired'
  | 'reconnectRequired'
  | 'rateLimited'
  | 'alreadyConnected'
  | 'clientIdLocked'
  | 'keychainUnavailable'
  | 'other';

const CODES: ReadonlyMap<string, CalendarRefusal> = new Map([
  ['CALENDAR_SETUP_REQUIRED', 'setupRequired'],
  ['CALENDAR_RECONNECT_REQUIRED', 'reconnectRequired'],
  ['CALENDAR_RECONNECT_REQUIRED_2', 'reconnectRequired'],
  ['CALENDAR_RECONNECT_REQUIRED_3', 'reconnectRequired'],
  ['CALENDAR_RATE_LIMITED', 'rateLimited'],
  ['CALENDAR_RATE_LIMITED_RETRY_AFTER', 'rateLimited'],
  ['CALENDAR_ALREADY_CONNECTED', 'alreadyConnected'],
  ['CALENDAR_CLIENT_ID_LOCKED', 'clientIdLocked'],
  ['CALENDAR_KEYCHAIN_UNAVAILABLE', 'keychainUnavailable'],
]);

/** Which recognised refusal a failure is, by its code. */
export function classifyCalendarError(error: unknown): CalendarRefusal {
  return CODES.get(errorCode(error)) ?? 'other';
}

/** The newest link failure as a failed command's error, its sentence chosen
 *  by the stored code; null when there is none or it was stored without a
 *  code (shown as its stored text). */
export function lastLinkFailure(status: CalendarStatus): CommandError | null {
  if (!status.last_error || !status.last_error_code) return null;
  return new CommandError({ code: status.last_error_code, text: status.last_error, params: status.last_error_params });
}

/** Whether the platform accepts `name` as a time zone. */
export function isValidTimeZone(name: string): boolean {
  if (!name) return false;
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: name });
    return true;
  } catch {
    return false;
  }
}

/** The providers in their fixed order (Microsoft first). */
export function orderedProviders(): readonly CalendarProviderName[] {
  return PROVIDERS;
}

export const calendarApi = {
  status: async () => normalizeStatus(await invokeCommand('calendar_status')),
  listCalendars: async (): Promise<CalendarListEntry[]> => {
    const list = await invokeCommand<unknown>('calendar_list_calendars');
    if (!Array.isArray(list)) return [];
    return list.filter(
      (e): e is CalendarListEntry => !!e && typeof e === 'object' && typeof (e as CalendarListEntry).id === 'string' && typeof (e as CalendarListEntry).name === 'string',
    );
  },
  connect: (provider: CalendarProviderName) => invokeCommand<{ username: string; provider: string }>('calendar_connect', { provider }),
  disconnect: () => invokeCommand('calendar_disconnect'),
  setClientId: (provider: CalendarProviderName, clientId: string) => invokeCommand('calendar_set_client_id', { provider, clientId }),
  syncNow: () => invokeCommand('calendar_sync_now'),
  setConfig: (input: CalendarConfigInput) => invokeCommand('calendar_set_config', { input }),
};

/** The addresses of the maker's setup guide. */
export const SETUP_GUIDE_URL = {
  en: 'https://quillfen.com/talvenora/help/calendar-sync',
  es: 'https://quillfen.com/es/talvenora/ayuda/sincronizacion-de-calendario',
} as const;
