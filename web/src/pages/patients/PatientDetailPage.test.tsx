// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SpecialtyProvider } from '../../state/SpecialtyProvider';
import { SyncedDataContext, type SyncedDataService } from '../../state/SyncedData';
import { PatientDetailPage } from './PatientDetailPage';

const invokeMock = vi.mocked(invoke);

const ANA = {
  id: 'p1',
  first_name: 'Ana',
  last_name: 'López',
  email: 'ana@example.com',
  identifiers: '[{"type":"RFC","value":"LOAA900402AB1"}]',
  allergies: 'Penicillin',
  is_active: 1,
  created_at: '2024-03-05T10:00:00Z',
};

function core(answers: Record<string, () => unknown>) {
  invokeMock.mockImplementation(async (command: string) => {
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer() as never;
  });
}

function Address() {
  const location = useLocation();
  return <output data-testid="address">{location.search}</output>;
}

function renderAt(path: string, sync: SyncedDataService | null = null) {
  return render(
    <LanguageProvider>
      <SpecialtyProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <SyncedDataContext.Provider value={sync}>
              <MemoryRouter initialEntries={[path]}>
                <Routes>
                  <Route path="/patients/:id" element={<><PatientDetailPage /><Address /></>} />
                </Routes>
              </MemoryRouter>
            </SyncedDataContext.Provider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </SpecialtyProvider>
    </LanguageProvider>,
  );
}

const quietSync: SyncedDataService = {
  onRemoteChange: () => () => {}, isSyncEnabled: () => false, localPeerCount: () => 0, isLocalLeader: () => false,
};

const OPEN_FOLLOWUP = {
  id: 'f1',
  patient_id: 'p1',
  patient_name: 'Ana López',
  appointment_id: null,
  reason: 'Post-op check',
  notes: null,
  channel: 'phone',
  due_at: '2030-05-01T09:30:00',
  assigned_to_staff_id: null,
  completed_at: null,
  completed_by_staff_id: null,
  outcome: null,
  created_at: '2030-04-01T09:00:00Z',
  updated_at: '2030-04-01T09:00:00Z',
};

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
});
afterEach(() => cleanup());

describe('patient chart', () => {
  it('names a part that failed to load and still shows the rest', async () => {
    let historyFails = true;
    core({
      get_patient: () => ANA,
      get_patient_history: () => {
        if (historyFails) throw 'database is locked';
        return [];
      },
      list_patient_followups: () => [],
      get_records_by_patient: () => [],
      get_appointments_by_patient: () => [],
    });
    renderAt('/patients/p1');
    await screen.findByRole('heading', { name: 'Ana López' });
    expect(screen.getByText('Could not load: history. Some tabs may appear empty.')).toBeTruthy();
    expect(screen.getByText('Allergy alert')).toBeTruthy();
    expect(screen.getByText('RFC (Mexico, SAT)')).toBeTruthy();
    historyFails = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await waitFor(() => expect(screen.queryByText(/Could not load/)).toBeNull());
  });

  it.each([
    ['street, city, postal code and country', { address: 'Calle Luna 4', city: 'Puebla', postal_code: '72000', country: 'México' }, ['Calle Luna 4', 'Puebla, 72000', 'México']],
    ['only the country', { address: null, city: null, postal_code: null, country: 'España' }, ['España']],
    ['a blank country', { address: 'Calle Luna 4', city: 'Puebla', postal_code: null, country: '  ' }, ['Calle Luna 4', 'Puebla']],
  ])('shows the address on the overview, one line each: %s', async (_name, address, lines) => {
    core({ get_patient: () => ({ ...ANA, ...address }), get_patient_history: () => [], list_patient_followups: () => [] });
    renderAt('/patients/p1');
    const label = await screen.findByText('Address', { selector: 'dt' });
    const shown = [...(label.nextElementSibling?.querySelectorAll('span') ?? [])].map((line) => line.textContent);
    expect(shown).toEqual(lines);
  });

  it.each([
    ['no patient', () => null, 'Patient not found', false],
    ['a refusal', () => Promise.reject('PERMISSION_DENIED: patients:view'), null, true],
  ])('shows the way back after %s', async (_name, answer, text, retry) => {
    core({ get_patient: answer, get_patient_history: () => [], list_patient_followups: () => [] });
    renderAt('/patients/p1');
    await screen.findByRole('link', { name: 'Back to Patients' });
    if (text) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Retry' }) !== null).toBe(retry);
  });

  it('opens on the overview for a tab it does not show, and clears the parameter when the overview is chosen', async () => {
    core({ get_patient: () => ANA, get_patient_history: () => [], list_patient_followups: () => [] });
    renderAt('/patients/p1?tab=x-rays');
    const overview = await screen.findByRole('tab', { name: 'Overview' });
    expect(overview.getAttribute('aria-selected')).toBe('true');
    fireEvent.click(screen.getByRole('tab', { name: 'History' }));
    await waitFor(() => expect(screen.getByTestId('address').textContent).toBe('?tab=history'));
    await screen.findByText('No visits on record yet.');
    fireEvent.click(screen.getByRole('tab', { name: 'Overview' }));
    await waitFor(() => expect(screen.getByTestId('address').textContent).toBe(''));
  });

  it('opens on the Billing tab with the amount still due of each live invoice', async () => {
    const invoice = (id: string, status: string, total: number, paid: number) => ({
      invoice: { id, invoice_number: `INV-${id}`, issue_date: '2025-03-14', total, amount_paid: paid, currency: 'USD', status },
    });
    core({
      get_patient: () => ANA,
      get_patient_history: () => [],
      list_patient_followups: () => [],
      get_invoices_by_patient: () => [invoice('1', 'partial', 100, 40), invoice('2', 'cancelled', 50, 0)],
    });
    renderAt('/patients/p1?tab=billing');
    const tab = await screen.findByRole('tab', { name: 'Billing' });
    expect(tab.getAttribute('aria-selected')).toBe('true');
    const first = (await screen.findByRole('link', { name: 'INV-1' })).closest('li')!;
    expect(first.textContent).toContain('Due: $60.00');
    const second = screen.getByRole('link', { name: 'INV-2' }).closest('li')!;
    expect(second.textContent).not.toContain('Due');
  });

  it('shows a visit with its services, sessions, prescriptions, materials and open balance', async () => {
    core({
      get_patient: () => ANA,
      list_patient_followups: () => [],
      get_patient_history: () => [
        {
          appointment_id: 'a1',
          appointment_date: '2025-02-03',
          appointment_time: '14:30',
          status: 'completed',
          appointment_type: 'procedure',
          notes: null,
          services: [{ id: 's1', service_name: 'Cleaning', quantity: 2, price_at_time: 40 }],
          materials_used: [{ id: 'm1', item_name: 'Gloves', item_unit: 'pairs', quantity_used: 3 }],
          treatment_plans: [{ id: 't1', template_name: 'Ortho', session_number: 4, expected_sessions: 4, is_final_session: 1 }],
          prescriptions: [{ id: 'r1', template_name: 'Amoxicillin', dosage_override: '500 mg', dispensed_quantity: 12 }],
          invoices: [{ id: 'i1', invoice_number: 'F-001', status: 'partial', total_amount: 80, balance_due: 30, currency: 'USD' }],
        },
      ],
    });
    renderAt('/patients/p1?tab=history');
    const visit = (await screen.findByText('Services performed')).closest('li')!;
    const text = visit.textContent!.replace(/\s+/g, ' ');
    expect(text).toContain('02/03/2025 · 2:30 PM');
    expect(text).toContain('Procedure');
    expect(text).toContain('Cleaning × 2 — $80.00');
    expect(text).toContain('Ortho (Session 4 of 4) Completed');
    expect(text).toContain('Amoxicillin · 500 mg · dispensed 12');
    expect(text).toContain('Gloves: 3 pairs');
    expect(text).toContain('F-001Partial$80.00(balance: $30.00)');
  });

  it('keeps the new follow-up form and its buttons still while the save runs', async () => {
    let finish: (value: unknown) => void = () => {};
    core({
      get_patient: () => ANA,
      get_patient_history: () => [],
      list_patient_followups: () => [],
      get_staff_members: () => [],
      create_patient_followup: () => new Promise((resolve) => (finish = resolve)),
    });
    renderAt('/patients/p1?tab=followups');
    fireEvent.click(await screen.findByRole('button', { name: 'New follow-up' }));
    fireEvent.change(screen.getByLabelText(/^Reason/), { target: { value: 'Post-op check' } });
    fireEvent.change(screen.getByLabelText(/^Due/), { target: { value: '2030-05-01T09:30' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    const saving = await screen.findByRole('button', { name: 'Saving...' });
    expect((saving as HTMLButtonElement).disabled).toBe(true);
    const cancel = screen.getByRole('button', { name: 'Cancel' }) as HTMLButtonElement;
    expect(cancel.disabled).toBe(true);
    fireEvent.click(cancel);
    expect(screen.getByLabelText(/^Reason/)).toBeTruthy();
    finish({ ...OPEN_FOLLOWUP });
    await screen.findByText('Follow-up scheduled');
    await waitFor(() => expect(screen.queryByLabelText(/^Reason/)).toBeNull());
    expect((screen.getByRole('button', { name: 'New follow-up' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('says so when the follow-up was completed elsewhere first', async () => {
    core({
      get_patient: () => ANA,
      get_patient_history: () => [],
      list_patient_followups: () => [OPEN_FOLLOWUP],
      get_staff_members: () => [],
      complete_patient_followup: () => false,
    });
    renderAt('/patients/p1?tab=followups', quietSync);
    fireEvent.click(await screen.findByRole('button', { name: 'Mark complete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm complete' }));
    await screen.findByText('That follow-up was already completed');
    await waitFor(() => expect(invokeMock.mock.calls.filter(([c]) => c === 'list_patient_followups').length).toBe(2));
  });

  it('lists the clinical notes on the Records tab and names a failed load "records"', async () => {
    let notesFail = true;
    core({
      get_patient: () => ANA,
      get_patient_history: () => [],
      list_patient_followups: () => [],
      get_appointments_by_patient: () => [],
      get_records_by_patient: () => {
        if (notesFail) throw 'database is locked';
        return [
          { id: 'r1', record_type: 'lab', title: 'Blood panel', content: 'Glucose: 90 mg/dL\nHbA1c: 5.4 %', created_at: '2026-01-05T10:00:00+00:00' },
        ];
      },
    });
    renderAt('/patients/p1?tab=records');
    await screen.findByText('Could not load: records. Some tabs may appear empty.');
    expect(screen.getByText('No clinical notes found')).toBeTruthy();
    notesFail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await screen.findByText('Blood panel');
    expect(screen.getByText('Lab Results')).toBeTruthy();
    expect(screen.getByText(/Glucose: 90 mg\/dL/).textContent).toBe('Glucose: 90 mg/dL\nHbA1c: 5.4 %');
  });

  it('lists the appointments on their tab with the visit totals, and names a failed load "appointments"', async () => {
    let appointmentsFail = true;
    const visit = (id: string, status: string, date: string) => ({
      id, patient_id: 'p1', date, start_time: '14:30', end_time: '15:00', status, appointment_type: 'checkup',
      service_id: null, service_fee: 45, notes: id === 'a1' ? 'Bring X-rays' : null,
    });
    core({
      get_patient: () => ANA,
      get_patient_history: () => [],
      list_patient_followups: () => [],
      get_records_by_patient: () => [],
      get_appointments_by_patient: () => {
        if (appointmentsFail) throw 'database is locked';
        return [visit('a1', 'scheduled', '2026-04-02'), visit('a2', 'completed', '2026-03-01'), visit('a3', 'cancelled', '2026-02-01')];
      },
    });
    renderAt('/patients/p1?tab=appointments');
    await screen.findByText('Could not load: appointments. Some tabs may appear empty.');
    expect(screen.getByText('No appointments found')).toBeTruthy();
    appointmentsFail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await screen.findByText('Bring X-rays');
    expect(screen.getByText('Total Visits').nextElementSibling?.textContent).toBe('3');
    expect(screen.getAllByText('Completed')[0].nextElementSibling?.textContent).toBe('1');
    expect(screen.getAllByText('2:30 PM', { exact: false })).toHaveLength(3);
    expect(screen.getByText('Cancelled')).toBeTruthy();
  });
});
