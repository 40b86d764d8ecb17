// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), commandNames: vi.fn(async () => []) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { setPracticeCurrency } from '../../i18n/money';
import { forgetKnownCommands } from '../../lib/commands';
import { SpecialtyProvider } from '../../state/SpecialtyProvider';
import { AppointmentsPage } from './AppointmentsPage';

const invokeMock = vi.mocked(invoke);
const today = (() => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
})();

const visit = (status: string) => ({
  id: 'a1', patient_id: 'p1', date: today, start_time: '09:00', end_time: '10:00', status, appointment_type: 'consultation',
  service_id: null, service_fee: null, notes: null, cancellation_reason: null, staff_id: null, assignment_status: null,
  assigned_by: null, assigned_at: null, created_at: '', updated_at: '', recurrence_pattern: null, recurrence_parent_id: null,
});
const gloves = { id: 'gloves', name: 'Gloves', unit: 'box', quantity_in_stock: 3, reserved_quantity: 0, cost_per_unit: 2, is_active: 1 };
const planned = { id: 'pm1', item_id: 'gloves', item_name: 'Gloves', item_unit: 'box', quantity_planned: 2, item_cost_per_unit: 2, line_cost: 4 };
const summary = (used: unknown[] = []) => ({ planned_materials: [planned], used_materials: used, total_planned_cost: 4, total_used_cost: 6, variance: 2 });

function core(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer(args ?? {}) as never;
  });
}
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command);

const base = (status: string) => ({
  get_appointments_by_date: () => [visit(status)],
  get_all_patients: () => [{ id: 'p1', first_name: 'Ana', last_name: 'López', is_active: 1 }],
  get_patient_names: () => [{ id: 'p1', first_name: 'Ana', last_name: 'López' }],
  get_users: () => [],
  org_member_mirror_list: () => [],
  get_inventory_items: () => [gloves],
  get_appointment_services: () => [{ id: 's1', service_id: 'svc', service_name: 'Cleaning', service_fee: 100 }],
  get_appointment_materials_summary: () => summary(),
});

function renderPage() {
  return render(
    <LanguageProvider>
      <SpecialtyProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <MemoryRouter initialEntries={['/appointments']}>
              <Routes>
                <Route path="/appointments" element={<AppointmentsPage />} />
              </Routes>
            </MemoryRouter>
          </ConfirmDialogProvider>
        </ToastProvider>
      </SpecialtyProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  invokeMock.mockReset();
  forgetKnownCommands();
  setActiveLanguage('en');
  setPracticeCurrency('USD');
});
afterEach(() => cleanup());

async function openComplete() {
  fireEvent.click(await screen.findByRole('button', { name: 'Complete Appointment: Ana López' }, { timeout: 5000 }));
  return screen.findByRole('dialog', { name: 'Complete Appointment' });
}

describe('completing a visit', () => {
  it('refuses two rows of one item above the stock before sending anything, counting whole pieces', async () => {
    core({ ...base('scheduled'), complete_visit: () => ({}) });
    renderPage();
    const dialog = await openComplete();
    // The plan's row (2 boxes) plus a second row of 2 boxes.
    fireEvent.click(within(dialog).getByRole('button', { name: '+ Add Material' }));
    const selects = within(dialog).getAllByLabelText('Item');
    fireEvent.change(selects[1], { target: { value: 'gloves' } });
    // A fraction of a box is cut down to the whole boxes that will be recorded.
    const second = within(dialog).getAllByLabelText('Quantity')[1] as HTMLInputElement;
    fireEvent.change(second, { target: { value: '2.7' } });
    fireEvent.blur(second);
    expect(second.value).toBe('2');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Complete Appointment' }));
    const text = 'Insufficient stock: Gloves (requested 4 boxes, available 3 boxes)';
    await waitFor(() => expect(screen.getAllByText(text).length).toBeGreaterThan(0));
    expect(calls('complete_visit')).toHaveLength(0);
    expect(screen.getByRole('dialog', { name: 'Complete Appointment' })).toBeTruthy();
  });

  it('sends the plan, an expense and no invoice when unticked, then warns of the batch and closes', async () => {
    core({
      ...base('scheduled'),
      complete_visit: () => ({
        appointment: visit('completed'), materials_recorded: 1, expenses_recorded: 1,
        unattributed: [{ item_id: 'gloves', item_name: 'Gloves', quantity: 2 }], invoice: null, invoice_error: null,
      }),
    });
    renderPage();
    const dialog = await openComplete();
    expect(within(dialog).getByText('Gloves x 2 boxes')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: '+ Add Expense' }));
    fireEvent.change(within(dialog).getByLabelText('Description'), { target: { value: 'Lab fee' } });
    fireEvent.change(within(dialog).getByLabelText('Amount'), { target: { value: '30' } });
    // Revenue 100 - materials 4 - expense 30.
    expect(within(dialog).getByText('$66.00')).toBeTruthy();
    expect(within(dialog).getByText('66.0%')).toBeTruthy();
    fireEvent.click(within(dialog).getByLabelText('Automatically create invoice for this appointment'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Complete Appointment' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Complete Appointment' })).toBeNull());
    expect(calls('complete_visit')[0][1]).toEqual({
      input: { appointment_id: 'a1', materials: [{ item_id: 'gloves', quantity_used: 2, unit_cost: 2 }], other_expenses: [{ description: 'Lab fee', amount: 30 }], invoice: null },
    });
    expect(screen.getByText('Recorded without a batch')).toBeTruthy();
    expect(screen.getByText(/^Gloves \(2\) came off the shelf/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'View invoice' })).toBeNull();
  });

  it('reports a billing failure beside the completion with the way to billing', async () => {
    core({
      ...base('scheduled'),
      complete_visit: () => ({ appointment: visit('completed'), materials_recorded: 1, expenses_recorded: 0, unattributed: [], invoice: null, invoice_error: 'Billing is not available yet.' }),
    });
    renderPage();
    const dialog = await openComplete();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Complete Appointment' }));
    await screen.findByText('Invoice creation failed');
    // Branding not loaded: billing's own tax defaults, the texts in the language shown.
    expect((calls('complete_visit')[0][1] as { input: { invoice: unknown } }).input.invoice).toEqual({ language: 'en' });
    expect(screen.getByText('Billing is not available yet. The visit is recorded. You can still bill it from Billing, using Fill pending services.')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Go to billing' })).toBeTruthy();
    expect(screen.getByText('Appointment Completed')).toBeTruthy();
  });
});

describe('the materials of a completed visit', () => {
  const used = [
    { id: 'u1', item_id: 'gloves', item_name: 'Gloves', item_unit: 'box', quantity_used: 3, unit_cost: 2, total_cost: 6, is_other_expense: false, other_expense_description: null },
  ];

  it('shows the set-aside completion, and saves the edited list with each line id, dropping a blank expense, then rereads the stock', async () => {
    core({
      ...base('completed'),
      get_appointment_materials_summary: () => summary(used),
      get_visit_completion_conflict: () => ({
        kept_completion_id: 'vc-1',
        set_aside: [{ used_id: 'x', item_id: 'gloves', item_name: 'Gloves', item_unit: 'box', quantity_used: 1, unit_cost: 2, is_other_expense: false, other_expense_description: null }],
      }),
      replace_used_materials: () => ({ used_materials: [], unattributed: [] }),
    });
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Materials: Ana López' }, { timeout: 5000 }));
    const dialog = await screen.findByRole('dialog', { name: 'Appointment Materials Summary' });
    await within(dialog).findByText('This visit was completed more than once');
    expect(within(dialog).getByText('Gloves x 1 box')).toBeTruthy();
    expect(within(dialog).getByText('Over budget: $2.00')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Edit' }));
    fireEvent.change(within(dialog).getByLabelText('Quantity'), { target: { value: '2' } });
    fireEvent.click(within(dialog).getByRole('button', { name: '+ Add Expense' }));
    const stockReads = calls('get_inventory_items').length;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(calls('replace_used_materials')).toHaveLength(1));
    // The page's stock figures are read again after stock moved.
    await waitFor(() => expect(calls('get_inventory_items').length).toBe(stockReads + 1));
    expect(calls('replace_used_materials')[0][1]).toEqual({
      appointmentId: 'a1',
      materials: [{ id: 'u1', item_id: 'gloves', quantity_used: 2, unit_cost: 2, is_other_expense: false, other_expense_description: null }],
    });
    await waitFor(() => expect(within(dialog).queryByRole('button', { name: 'Save' })).toBeNull());
    expect(calls('get_visit_completion_conflict').length).toBe(2);
  });

  it('offers the completion check again when it could not be read, and says when nothing was set aside', async () => {
    let checkFails = true;
    core({
      ...base('completed'),
      get_appointment_materials_summary: () => summary(),
      get_visit_completion_conflict: () => {
        if (checkFails) throw 'database is locked';
        return { kept_completion_id: 'vc-1', set_aside: [] };
      },
    });
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Materials: Ana López' }, { timeout: 5000 }));
    const dialog = await screen.findByRole('dialog', { name: 'Appointment Materials Summary' });
    await within(dialog).findByText('Could not check whether this visit was completed more than once.');
    expect(within(dialog).getByText('No materials recorded.')).toBeTruthy();
    checkFails = false;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Retry' }));
    await within(dialog).findByText('Nothing recorded with a later completion of this visit was still in place, so nothing was set aside.');
    expect(within(dialog).queryByText('Could not check whether this visit was completed more than once.')).toBeNull();
  });

  it('stops a save at the first invalid row, naming it', async () => {
    core({ ...base('completed'), get_appointment_materials_summary: () => summary(used), get_visit_completion_conflict: () => null, replace_used_materials: () => ({ unattributed: [] }) });
    renderPage();
    fireEvent.click(await screen.findByRole('button', { name: 'Materials: Ana López' }, { timeout: 5000 }));
    const dialog = await screen.findByRole('dialog', { name: 'Appointment Materials Summary' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Edit' }));
    fireEvent.change(within(dialog).getByLabelText('Unit Cost'), { target: { value: '-1' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.getAllByText('Gloves: Price cannot be negative.').length).toBeGreaterThan(0));
    expect(calls('replace_used_materials')).toHaveLength(0);
  });
});
