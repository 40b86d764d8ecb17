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
 *  and the patient list fails once `patientsFail.now` is set. */
function core({ withoutDentalReport = false } = {}) {
  const patientsFail = { now: false };
  const answers: Record<string, () => unknown> = {
    get_practice_profile: () => ({ specialties: '["dental"]' }),
    get_member_specialty: () => null,
    get_monthly_trends: () => [],
    get_patient_cost_analysis: () => [],
    get_invoices: () => [],
    get_deleted_patient_invoices: () => [],
    get_appointments: () => [],
    get_top_services: () => [],
    get_all_patients: () => {
      if (patientsFail.now) throw 'database is locked';
      return [PATIENT];
    },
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

  it("reads the period's appointments only, and the new period's when the period changes", async () => {
    core();
    page();
    await screen.findByRole('tab', { name: 'Services' });
    const reads = () => invokeMock.mock.calls.filter(([c]) => c === 'get_appointments').map(([, a]) => a as { from: string; to: string });
    await waitFor(() => expect(reads()).toHaveLength(1));
    const month = reads()[0];
    expect(month.from.slice(0, 7)).toBe(month.to.slice(0, 7));
    expect(month.from.endsWith('-01')).toBe(true);
    fireEvent.change(screen.getByDisplayValue('This Month'), { target: { value: 'year' } });
    await waitFor(() => expect(reads().at(-1)).toEqual({ from: `${month.to.slice(0, 4)}-01-01`, to: month.to }));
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
