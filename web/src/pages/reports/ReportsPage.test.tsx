// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), commandNames: vi.fn(), listen: vi.fn(() => () => {}) }));

import { commandNames, invoke } from '../../lib/bridge';
import { forgetKnownCommands } from '../../lib/commands';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SessionContext, type SessionView } from '../../state/session';
import { SpecialtyProvider } from '../../state/SpecialtyProvider';
import { ReportsPage } from './ReportsPage';

const invokeMock = vi.mocked(invoke);
const namesMock = vi.mocked(commandNames);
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
const PATIENT = { id: 'p1', first_name: 'Dora', last_name: 'Dientes', created_at: '2020-01-01T00:00:00Z' };
const FIGURES = {
  invoices: [
    { status: 'paid', currency: 'USD', count: 2, total: 150, outstanding: 0, credit: 0, collected: 150 },
    { status: 'sent', currency: 'USD', count: 3, total: 90, outstanding: 90, credit: 0, collected: 0 },
  ],
  removed_collected: [],
  appointments: [
    { status: 'completed', appointment_type: 'checkup', count: 3 },
    { status: 'scheduled', appointment_type: 'checkup', count: 1 },
  ],
  new_patients: { count: 4, genders: [{ key: 'female', count: 4 }], age_groups: [{ key: '18-35', count: 4 }], cities: [{ key: 'Puebla', count: 4 }] },
};
const REPORT = {
  planned_count: 1,
  planned_value: 100,
  approved_count: 1,
  approved_value: 50,
  completed_count: 2,
  completed_value: 300,
  cancelled_count: 0,
  acceptance_rate: 0.75,
  billed_totals: [],
};

/** The core of a dental practice; `withoutDentalReport` leaves that command out,
 *  and the period's figures fail once `patientsFail.now` is set. */
function core({ withoutDentalReport = false } = {}) {
  const patientsFail = { now: false };
  const answers: Record<string, () => unknown> = {
    get_practice_profile: () => ({ specialties: '["dental"]' }),
    get_member_specialty: () => null,
    get_monthly_trends: () => [],
    get_patient_cost_analysis: () => [],
    get_report_figures: () => {
      if (patientsFail.now) throw 'database is locked';
      return FIGURES;
    },
    get_top_services: () => [],
    search_patients_page: () => ({ patients: [PATIENT], total: 1 }),
    get_dental_conditions: () => [],
  };
  if (!withoutDentalReport) answers.get_dental_report = () => REPORT;
  invokeMock.mockImplementation(async (command: string, _args?: unknown) => {
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer() as never;
  });
  namesMock.mockResolvedValue(Object.keys(answers));
  return patientsFail;
}

function page() {
  return render(
    <LanguageProvider>
      <SessionContext.Provider value={SESSION}>
        <SpecialtyProvider>
          <ToastProvider>
            <ReportsPage />
          </ToastProvider>
        </SpecialtyProvider>
      </SessionContext.Provider>
    </LanguageProvider>,
  );
}

describe('ReportsPage in a dental practice', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('language', 'en');
    setActiveLanguage('en');
    forgetKnownCommands();
    invokeMock.mockReset();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(cleanup);

  it("reads the period's figures counted by the core, and the new period's when the period changes", async () => {
    core();
    page();
    await screen.findByText('Total Billed');
    const reads = () => invokeMock.mock.calls.filter(([c]) => c === 'get_report_figures').map(([, a]) => a as { dateFrom: string; dateTo: string });
    await waitFor(() => expect(reads()).toHaveLength(1));
    const month = reads()[0];
    expect(month.dateFrom.slice(0, 7)).toBe(month.dateTo.slice(0, 7));
    expect(month.dateFrom.endsWith('-01')).toBe(true);
    // 3 of 4 appointments completed; the invoices by status with their money.
    expect(await screen.findByText('75.0% completion rate')).toBeTruthy();
    expect(screen.getByText('3 (75.0%)')).toBeTruthy();
    expect(screen.getByText(/^2 \(.*150\.00\)$/)).toBeTruthy();
    expect(screen.getByText(/^3 \(.*90\.00\)$/)).toBeTruthy();
    expect(invokeMock.mock.calls.some(([c]) => ['get_invoices', 'get_all_patients', 'get_appointments', 'get_deleted_patient_invoices'].includes(c))).toBe(false);
    fireEvent.change(screen.getByDisplayValue('This Month'), { target: { value: 'year' } });
    await waitFor(() => expect(reads().at(-1)).toEqual({ dateFrom: `${month.dateTo.slice(0, 4)}-01-01`, dateTo: month.dateTo }));
  });

  it('offers the Dental tab only once the core can make the dental report', async () => {
    core({ withoutDentalReport: true });
    const { unmount } = page();
    await screen.findByRole('tab', { name: 'Services' });
    await waitFor(() => expect(namesMock).toHaveBeenCalled());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.queryByRole('tab', { name: 'Dental' })).toBeNull();
    unmount();

    forgetKnownCommands();
    core();
    page();
    await screen.findByRole('tab', { name: 'Dental' });
  });

  it('the DMFT card searches patients as staff type instead of reading them all, the report staying shown', async () => {
    core();
    page();
    await screen.findByText('Total Billed');
    const wholeReads = () => invokeMock.mock.calls.filter((c) => c[0] === 'get_all_patients').length;
    const before = wholeReads();
    expect(before).toBe(0);
    fireEvent.click(await screen.findByRole('tab', { name: 'Dental' }));
    await screen.findByText('Completed production');
    const card = screen.getByRole('heading', { name: 'DMFT' }).closest('section') as HTMLElement;
    await within(card).findByText('Select a patient to see their DMFT.');
    fireEvent.click(within(card).getByRole('button', { name: /Select a patient/ }));
    fireEvent.change(within(card).getByPlaceholderText('Search patients...'), { target: { value: 'dora' } });
    await within(card).findByRole('option', { name: /Dora Dientes/ });
    const searches = invokeMock.mock.calls.filter((c) => c[0] === 'search_patients_page');
    expect(searches.at(-1)?.[1]).toEqual({ query: 'dora', limit: 50 });
    expect(wholeReads()).toBe(before);
    expect(screen.getByText('75%')).toBeTruthy();
  });
});
