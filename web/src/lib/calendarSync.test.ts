import { describe, expect, it } from 'vitest';
import { CommandError } from './commands';
import { classifyCalendarError, connectProvider, isValidTimeZone, normalizeStatus } from './calendarSync';

describe('calendar sync', () => {
  it('connects with the first available of the pick, the status provider and the available list', () => {
    const status = (provider: unknown, available: string[]) => normalizeStatus({ provider, available_providers: available });
    expect(connectProvider(status('google', ['microsoft']), null)).toBe('microsoft');
    expect(connectProvider(status('google', ['microsoft', 'google']), null)).toBe('google');
    expect(connectProvider(status('google', ['microsoft', 'google']), 'microsoft')).toBe('microsoft');
    expect(connectProvider(status('microsoft', ['google']), 'microsoft')).toBe('google');
    expect(connectProvider(status(undefined, []), null)).toBe('microsoft');
    expect(connectProvider(status('google', []), null)).toBe('google');
  });

  it.each([
    ['CALENDAR_SETUP_REQUIRED', 'CALENDAR_SETUP_REQUIRED: no google client id is configured on this device.', 'setupRequired'],
    ['CALENDAR_RECONNECT_REQUIRED_3', 'CALENDAR_RECONNECT_REQUIRED: not connected on this device.', 'reconnectRequired'],
    ['CALENDAR_RATE_LIMITED', 'CALENDAR_RATE_LIMITED: retry in 120s', 'rateLimited'],
    ['CALENDAR_RATE_LIMITED_RETRY_AFTER', 'calendar rate limited, retry after 30s', 'rateLimited'],
    ['CALENDAR_ALREADY_CONNECTED', 'CALENDAR_ALREADY_CONNECTED: disconnect microsoft before connecting another calendar.', 'alreadyConnected'],
    ['CALENDAR_KEYCHAIN_UNAVAILABLE', 'x', 'keychainUnavailable'],
    // The words decide nothing: a text that begins with a code under another code is another refusal.
    ['REFUSED', 'CALENDAR_SETUP_REQUIRED: typed by hand', 'other'],
    ['CALENDAR_ERROR', 'calendar error: unauthorized', 'other'],
  ])('recognises the refusal of code %s', (code, text, kind) => {
    expect(classifyCalendarError(new CommandError({ code, text }, 'translated words'))).toBe(kind);
  });

  it('recognises nothing in a thrown text', () => {
    expect(classifyCalendarError('CALENDAR_KEYCHAIN_UNAVAILABLE: x')).toBe('other');
  });

  it('reads a partial status with safe defaults', () => {
    const s = normalizeStatus({ provider: 'outlook', provider_setup: [{ provider: 'google', configured: true }, { provider: 'x' }, null], pending_count: '3' });
    expect(s.provider).toBe('microsoft');
    expect(s.provider_setup).toEqual([{ provider: 'google', stored_client_id: '', configured: true, connected: false }]);
    expect(s.pending_count).toBe(0);
    expect(s.detail_level).toBe('busy');
  });

  it('accepts only time zones the platform knows', () => {
    expect(isValidTimeZone('America/Mexico_City')).toBe(true);
    expect(isValidTimeZone('UTC')).toBe(true);
    expect(isValidTimeZone('Mars/Olympus_Mons')).toBe(false);
    expect(isValidTimeZone('')).toBe(false);
  });
});
