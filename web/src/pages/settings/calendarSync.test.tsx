// @vitest-environment jsdom
// The Calendar Sync section, with the core stood in.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn(), openExternal: vi.fn(async () => {}) }));

import { invoke, openExternal } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { CalendarSyncSection } from './CalendarSyncSection';

const invokeMock = vi.mocked(invoke);
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command).map(([, a]) => a);

let status: Record<string, unknown>;
let connectGate: Promise<void>;

function setup(provider: 'microsoft' | 'google', connected: boolean) {
  return [
    { provider: 'microsoft', stored_client_id: 'ms-client', configured: true, connected: provider === 'microsoft' && connected },
    { provider: 'google', stored_client_id: '', configured: false, connected: provider === 'google' && connected },
  ];
}

function mount() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <CalendarSyncSection />
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  connectGate = Promise.resolve();
  status = {
    connected: false,
    enabled: false,
    provider: 'google',
    available_providers: ['microsoft'],
    provider_setup: setup('microsoft', false),
    calendar_id: null,
    calendar_name: null,
    detail_level: 'busy',
    tz: 'America/Mexico_City',
    pending_count: 0,
    error_count: 0,
    needs_reconnect: false,
    drain_status: null,
    last_error: null,
    last_error_code: null,
    last_error_params: [],
  };
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string) => {
    if (command === 'calendar_status') return status as never;
    if (command === 'calendar_list_calendars') return [{ id: 'c2', name: 'Clinic', is_default: false }] as never;
    if (command === 'calendar_connect') {
      await connectGate;
      return { username: 'dr@example.com', provider: 'microsoft' } as never;
    }
    return null as never;
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(cleanup);

describe('calendar sync section', () => {
  it('connects the only available provider once however often Connect is pressed', async () => {
    let open!: () => void;
    connectGate = new Promise((r) => (open = r));
    mount();
    const button = await screen.findByRole('button', { name: 'Connect account' });
    expect(screen.getByText('Microsoft 365 / Outlook')).toBeTruthy();
    fireEvent.click(button);
    fireEvent.click(button);
    open();
    await waitFor(() => expect(calls('calendar_status').length).toBeGreaterThanOrEqual(2));
    expect(calls('calendar_connect')).toEqual([{ provider: 'microsoft' }]);
  });

  it('refuses an unknown zone locally and sends nothing for an unchanged one', async () => {
    status = { ...status, connected: true, provider: 'microsoft', provider_setup: setup('microsoft', true), calendar_id: 'gone', calendar_name: 'Old clinic' };
    mount();
    const zone = (await screen.findByLabelText('Time zone')) as HTMLInputElement;
    // The saved calendar the provider no longer lists stays selectable by its name.
    expect(screen.getByRole('option', { name: 'Old clinic' })).toBeTruthy();
    expect(screen.getByRole('option', { name: 'Clinic' })).toBeTruthy();

    fireEvent.change(zone, { target: { value: ' America/Mexico_City ' } });
    fireEvent.blur(zone);
    fireEvent.change(zone, { target: { value: 'Mars/Olympus' } });
    fireEvent.keyDown(zone, { key: 'Enter' });
    fireEvent.blur(zone);
    expect(await screen.findByText('Enter a valid IANA time zone, for example America/Mexico_City.')).toBeTruthy();
    expect(zone.getAttribute('aria-invalid')).toBe('true');
    expect(calls('calendar_set_config')).toEqual([]);

    fireEvent.change(zone, { target: { value: 'Europe/Madrid' } });
    expect(screen.queryByText('Enter a valid IANA time zone, for example America/Mexico_City.')).toBeNull();
    fireEvent.blur(zone);
    await waitFor(() => expect(calls('calendar_set_config')).toEqual([{ input: { tz: 'Europe/Madrid' } }]));
  });

  it('words the last link failure by its stored code, and one stored without a code by its text', async () => {
    const cases = [
      { language: 'en', code: 'CALENDAR_RATE_LIMITED', params: ['120'], text: 'CALENDAR_RATE_LIMITED: retry in 120s', shown: 'The calendar provider is rate limiting requests. Sync will resume automatically in a few minutes.' },
      { language: 'es', code: 'CALENDAR_APPOINTMENT_END_UNREADABLE', params: ['24:00'], text: 'appointment end time "24:00" is not a time of day (HH:MM or HH:MM:SS)', shown: 'La hora de fin de la cita «24:00» no es una hora del día (HH:MM o HH:MM:SS).' },
      { language: 'es', code: 'CALENDAR_ERROR', params: ['400 Bad Request: no'], text: 'calendar error: 400 Bad Request: no', shown: 'Error del calendario: 400 Bad Request: no' },
      { language: 'en', code: 'CALENDAR_ERROR', params: ['400 Bad Request: no'], text: 'calendar error: 400 Bad Request: no', shown: 'calendar error: 400 Bad Request: no' },
      // The code decides, not the text: a stored text that reads like a rate limit is shown as it stands.
      { language: 'en', code: null, params: [], text: 'CALENDAR_RATE_LIMITED: retry in 120s', shown: 'CALENDAR_RATE_LIMITED: retry in 120s' },
      { language: 'es', code: null, params: [], text: 'appointment missing date/time', shown: 'appointment missing date/time' },
    ] as const;
    for (const c of cases) {
      setActiveLanguage(c.language);
      status = {
        ...status,
        connected: true,
        provider: 'microsoft',
        provider_setup: setup('microsoft', true),
        error_count: 1,
        last_error: c.text,
        last_error_code: c.code,
        last_error_params: c.params,
      };
      mount();
      const sentence = await screen.findByText(c.shown);
      expect(sentence.getAttribute('title')).toBe(c.text);
      cleanup();
    }
  });

  it('shows the rate-limit sentence for a rate-limited last error and the refusal of full detail', async () => {
    status = {
      ...status,
      connected: true,
      provider: 'microsoft',
      provider_setup: setup('microsoft', true),
      error_count: 1,
      last_error: 'CALENDAR_RATE_LIMITED: retry in 120s',
      last_error_code: 'CALENDAR_RATE_LIMITED',
      last_error_params: ['120'],
    };
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'calendar_status') return status as never;
      if (command === 'calendar_list_calendars') return [] as never;
      if (command === 'calendar_set_config') throw 'Only an owner or administrator can send patient details to the calendar.';
      return null as never;
    });
    mount();
    const sentence = await screen.findByText('The calendar provider is rate limiting requests. Sync will resume automatically in a few minutes.');
    expect(sentence.getAttribute('title')).toBe('CALENDAR_RATE_LIMITED: retry in 120s');
    expect(screen.queryByText('CALENDAR_RATE_LIMITED: retry in 120s')).toBeNull();

    fireEvent.change(screen.getByLabelText('Event detail'), { target: { value: 'full' } });
    expect(await screen.findByText('Only an owner or administrator can send patient details to the calendar.')).toBeTruthy();
    expect((screen.getByLabelText('Event detail') as HTMLSelectElement).value).toBe('busy');
  });

  it('switches to the not-set-up layout when the provider has no client id', async () => {
    status = { ...status, available_providers: [], provider_setup: [
      { provider: 'microsoft', stored_client_id: '', configured: false, connected: false },
      { provider: 'google', stored_client_id: '', configured: false, connected: false },
    ] };
    mount();
    expect(await screen.findByText('Calendar sync is not set up yet, so no appointments are being sent to an outside calendar.')).toBeTruthy();
    // The own-application block is open: both providers' fields are there.
    fireEvent.change(screen.getByLabelText('Google Calendar'), { target: { value: ' my-id ' } });
    fireEvent.click(screen.getAllByRole('button', { name: 'Save' })[1]);
    await waitFor(() => expect(calls('calendar_set_client_id')).toEqual([{ provider: 'google', clientId: ' my-id ' }]));
    expect(await screen.findByText('Saved. You can connect this provider now.')).toBeTruthy();
  });

  it('says so when the setup guide cannot be opened in the browser', async () => {
    status = { ...status, available_providers: [] };
    vi.mocked(openExternal).mockRejectedValueOnce(new Error('No browser could be started.'));
    mount();
    fireEvent.click(await screen.findByRole('button', { name: 'Open the calendar sync setup guide' }));
    expect((await screen.findByRole('alert')).textContent).toContain('No browser could be started.');
  });
});
