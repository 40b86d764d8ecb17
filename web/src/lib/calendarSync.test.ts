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

  it('recognises refusals by the code of the raw core text, not the translated one', () => {
    const refusal = (raw: string) => new CommandError('translated words', raw);
    expect(classifyCalendarError(refusal('CALENDAR_SETUP_REQUIRED: no google client id is configured on this device.'))).toBe('setupRequired');
    expect(classifyCalendarError(refusal('CALENDAR_RATE_LIMITED: retry in 120s'))).toBe('rateLimited');
    expect(classifyCalendarError(refusal('CALENDAR_ALREADY_CONNECTED: disconnect microsoft before connecting another calendar.'))).toBe('alreadyConnected');
    expect(classifyCalendarError('CALENDAR_KEYCHAIN_UNAVAILABLE: x')).toBe('keychainUnavailable');
    expect(classifyCalendarError(refusal('calendar unauthorized'))).toBe('other');
    expect(classifyCalendarError(refusal(' CALENDAR_SETUP_REQUIRED'))).toBe('other');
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
