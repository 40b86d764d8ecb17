// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), commandNames: vi.fn(), listen: vi.fn(() => () => {}) }));

import { commandNames, invoke } from '../../lib/bridge';
import { forgetKnownCommands } from '../../lib/commands';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { AccessProvider } from '../../state/AccessProvider';
import { BrandingProvider, useBranding } from '../../state/BrandingProvider';
import { resetPatientNamesForTests } from '../../state/patientNames';
import { SessionContext, type SessionView } from '../../state/session';
import { Dashboard } from './Dashboard';

const invokeMock = vi.mocked(invoke);
const SESSION: SessionView = {
  user: { id: 'u-1' },
  restoring: false,
  postLoginSetupRunning: false,
  organizationsLoadingFirstTime: false,
  needsOrganizationChoice: false,
  hasSeveralOrganizations: false,
  organizationId: null,
  databaseGeneration: 0,
};

/** A core that grants `permissions` and answers every read with an empty
 *  list, except the commands named in `failing`. */
function core(permissions: string[] | null, failing: string[] = []) {
  invokeMock.mockImplementation(async (command: string) => {
    if (command === 'get_my_permissions') return permissions as never;
    if (failing.includes(command)) throw 'database is locked';
    return [] as never;
  });
}

/** Reads the branding once, as the shell does when the database is ready. */
function BrandingRead() {
  const { loadBranding } = useBranding();
  useEffect(() => void loadBranding(), [loadBranding]);
  return null;
}

function page() {
  return render(
    <LanguageProvider>
      <SessionContext.Provider value={SESSION}>
        <AccessProvider>
          <BrandingProvider>
            <BrandingRead />
            <MemoryRouter>
              <Dashboard />
            </MemoryRouter>
          </BrandingProvider>
        </AccessProvider>
      </SessionContext.Provider>
    </LanguageProvider>,
  );
}

const asked = () => invokeMock.mock.calls.map((c) => c[0] as string);

describe('Dashboard', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('language', 'en');
    localStorage.setItem('talvenora_getting_started_complete', 'true');
    setActiveLanguage('en');
    forgetKnownCommands();
    resetPatientNamesForTests();
    invokeMock.mockReset();
    vi.mocked(commandNames).mockResolvedValue([]);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(cleanup);

  it('asks a member without report or inventory rights for none of those sections; the key stats show 0', async () => {
    core(['patients:view', 'appointments:view']);
    page();
    await screen.findByRole('heading', { name: 'Welcome to Your Practice', level: 1 });
    expect((await screen.findByTestId('kpi-totalPatients')).textContent).toContain('0');
    expect(asked().filter((c) => c !== 'get_my_permissions' && c !== 'get_branding').sort()).toEqual([
      'get_appointments',
      'get_due_recare',
      'get_pending_assignments',
      'list_upcoming_followups',
    ]);
    expect(screen.queryByText(/Some dashboard sections failed to load/)).toBeNull();
    expect(screen.getByText('This section could not be loaded. Try refreshing.')).toBeTruthy();
  });

  it('draws each board once its own sections answer, while a slow one still waits', async () => {
    let answerTrends: (value: unknown) => void = () => {};
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'get_my_permissions') return ['reports:view', 'appointments:view'] as never;
      if (command === 'get_financial_trends') return new Promise((resolve) => (answerTrends = resolve)) as never;
      return [] as never;
    });
    page();
    await screen.findByText('No appointments scheduled for today');
    const financial = () => screen.getByRole('heading', { name: 'Financial Insights' }).closest('section') as HTMLElement;
    expect(within(financial()).getByRole('status', { name: 'Loading dashboard...' })).toBeTruthy();
    await act(async () => answerTrends(null));
    await waitFor(() => expect(within(financial()).queryByRole('status')).toBeNull());
  });

  it("names today's patients by looking up only their ids, never reading every patient", async () => {
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'get_my_permissions') return ['patients:view', 'appointments:view'] as never;
      if (command === 'get_appointments') {
        return [{ id: 'a1', patient_id: 'p7', date: '2026-05-15', start_time: '09:30', end_time: '10:00', status: 'scheduled', appointment_type: 'checkup' }] as never;
      }
      if (command === 'get_patient_names') return (args?.ids as string[]).includes('p7') ? ([{ id: 'p7', first_name: 'Pilar', last_name: 'Romero' }] as never) : ([] as never);
      return [] as never;
    });
    page();
    await screen.findByText('Pilar Romero');
    expect(invokeMock.mock.calls.filter(([c]) => c === 'get_patient_names').map(([, a]) => a)).toContainEqual({ ids: ['p7'] });
    expect(asked()).not.toContain('get_all_patients');
  });

  it("reads today's patients' names as soon as the rows arrive and draws the rows named, asking for the names once", async () => {
    let answerNames: (value: unknown) => void = () => {};
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'get_my_permissions') return ['patients:view', 'appointments:view'] as never;
      if (command === 'get_appointments') {
        return [{ id: 'a1', patient_id: 'p7', date: '2026-05-15', start_time: '09:30', end_time: '10:00', status: 'scheduled', appointment_type: 'checkup' }] as never;
      }
      if (command === 'get_patient_names') return new Promise((resolve) => (answerNames = resolve)) as never;
      return [] as never;
    });
    page();
    await waitFor(() => expect(asked()).toContain('get_patient_names'));
    const board = () => screen.getByRole('heading', { name: "Today's Schedule" }).closest('section') as HTMLElement;
    expect(within(board()).queryAllByText(/Unknown/)).toHaveLength(0);
    await act(async () => answerNames([{ id: 'p7', first_name: 'Pilar', last_name: 'Romero' }]));
    expect(await within(board()).findByText('Pilar Romero')).toBeTruthy();
    expect(asked().filter((c) => c === 'get_patient_names')).toHaveLength(1);
  });

  it('names the failed sections in the notice and loads everything again on Retry', async () => {
    core(null, ['get_revenue_stats', 'get_expiring_lots']);
    page();
    const notice = await screen.findByText('Some dashboard sections failed to load. The numbers below may be incomplete. revenue, expiring_lots');
    core(null);
    fireEvent.click(notice.parentElement!.querySelector('button')!);
    await waitFor(() => expect(screen.queryByText(/Some dashboard sections failed to load/)).toBeNull());
    expect(asked().filter((c) => c === 'get_revenue_stats')).toHaveLength(2);
  });

  it('hiding every board leaves a way back to the customise dialog', async () => {
    localStorage.setItem(
      'talvenora_dashboard_layout_v1:u-1',
      JSON.stringify({ hidden: ['kpis', 'todaysSchedule', 'pendingAssignments', 'followups', 'recallsDue', 'inventoryAlerts', 'expiringLots', 'quickActions', 'financialInsights', 'monthlyTrends', 'serviceCapacity', 'topAppointmentTypes', 'topPatients', 'topMaterials', 'upcomingReservations', 'materialUsageTrends'] }),
    );
    core(null);
    page();
    await screen.findByText('All boards are hidden.');
    const links = screen.getAllByRole('button', { name: 'Customize dashboard' });
    fireEvent.click(links[links.length - 1]);
    const dialog = await screen.findByRole('dialog', { name: 'Customize dashboard' });
    fireEvent.click(dialog.querySelector('input[type="checkbox"]')!);
    await screen.findByTestId('kpi-today');
    expect(JSON.parse(localStorage.getItem('talvenora_dashboard_layout_v1:u-1')!).hidden).not.toContain('kpis');
  });
  it("names the practice only once its branding is read, never a stand-in name first", async () => {
    let answerBranding: (record: unknown) => void = () => {};
    invokeMock.mockImplementation((command: string) => {
      if (command === 'get_my_permissions') return Promise.resolve(['reports:view']) as never;
      if (command === 'get_branding') return new Promise((resolve) => (answerBranding = resolve)) as never;
      return Promise.resolve([]) as never;
    });
    page();
    const heading = await screen.findByRole('heading', { level: 1 });
    await waitFor(() => expect(asked()).toContain('get_branding'));
    expect(heading.textContent).not.toContain('My Practice');
    await act(async () => answerBranding({ practice_name: 'Clinica Grande' }));
    await screen.findByRole('heading', { name: 'Welcome to Clinica Grande', level: 1 });
  });
});
