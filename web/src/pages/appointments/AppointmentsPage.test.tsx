// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), commandNames: vi.fn(async () => []) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { forgetKnownCommands } from '../../lib/commands';
import { SpecialtyProvider } from '../../state/SpecialtyProvider';
import { AppointmentsPage } from './AppointmentsPage';

const invokeMock = vi.mocked(invoke);
const ANA = { id: 'p1', first_name: 'Ana', last_name: 'López', is_active: 1 };
const SOON = '2099-05-06';

function appointment(over: Record<string, unknown> = {}) {
  return {
    id: 'a1', patient_id: 'p1', date: SOON, start_time: '09:00', end_time: '10:00', status: 'scheduled', appointment_type: 'consultation',
    service_id: null, service_fee: null, notes: null, cancellation_reason: null, staff_id: null, assignment_status: null, assigned_by: null,
    assigned_at: null, created_at: '', updated_at: '', recurrence_pattern: null, recurrence_parent_id: null, reminder_minutes_before: 1440, ...over,
  };
}

function core(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer(args ?? {}) as never;
  });
}
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command);

function Address() {
  const location = useLocation();
  return <output data-testid="address">{location.search}</output>;
}

function renderAt(path: string) {
  return render(
    <LanguageProvider>
      <SpecialtyProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <MemoryRouter initialEntries={[path]}>
              <Routes>
                <Route path="/appointments" element={<><AppointmentsPage /><Address /></>} />
              </Routes>
            </MemoryRouter>
          </ConfirmDialogProvider>
        </ToastProvider>
      </SpecialtyProvider>
    </LanguageProvider>,
  );
}

const base = {
  get_appointments_by_date: () => [],
  get_appointments: () => [],
  get_all_patients: () => [ANA],
  get_users: () => [{ id: 'u1', username: 'dana' }],
  org_member_mirror_list: () => [],
};

beforeEach(() => {
  invokeMock.mockReset();
  forgetKnownCommands();
  setActiveLanguage('en');
});
afterEach(() => cleanup());

/** The form opens after the page's first loads; a busy machine may take a while. */
const formOpened = () => screen.findByRole('heading', { name: 'New Appointment' }, { timeout: 5000 });
const fillDate = (value: string) => fireEvent.change(screen.getByLabelText(/^Date/), { target: { value } });

describe('appointments page', () => {
  it('opens the booking form for the linked patient once, then drops only the action from the address', async () => {
    core(base);
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    await waitFor(() => expect(screen.getByTestId('address').textContent).toBe('?patient=p1'));
    expect(screen.getByLabelText(/^Patient/).textContent).toContain('Ana López');
  });

  it('says when the overlap check could not run, shows the newest check, and never blocks saving', async () => {
    let checkFails = true;
    core({
      ...base,
      check_appointment_conflicts: (args) => {
        if (checkFails) throw 'database is locked';
        return args.startTime === '09:30' ? [appointment({ id: 'other', start_time: '09:00', end_time: '10:00' })] : [];
      },
      create_appointment: () => appointment({ id: 'new' }),
    });
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    fillDate(SOON);
    fireEvent.change(screen.getByLabelText('Assign to Member'), { target: { value: 'u1' } });
    await screen.findByText('The double-booking check could not run, so this time has NOT been verified as free.');
    checkFails = false;
    fireEvent.change(screen.getByLabelText(/^Start Time/), { target: { value: '09:30' } });
    await screen.findByText('1 overlapping appointment for this provider on this date');
    expect(screen.queryByText(/could not run/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(calls('create_appointment')).toHaveLength(1));
    expect(calls('create_appointment')[0][1]).toMatchObject({ input: { patient_id: 'p1', date: SOON, start_time: '09:30', staff_id: 'u1' } });
  });

  it('refuses an end time that is not after the start, sending nothing', async () => {
    core({ ...base, create_appointment: () => appointment() });
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    fireEvent.change(screen.getByLabelText(/^End Time/), { target: { value: '09:00' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect((await screen.findAllByText('End time must be after start time')).length).toBeGreaterThan(0);
    expect(calls('create_appointment')).toHaveLength(0);
  });

  it('retrying a series whose last step failed carries on instead of creating it again', async () => {
    let fetchFails = true;
    const series = [appointment({ id: 'root', recurrence_pattern: 'weekly' }), appointment({ id: 's2', recurrence_parent_id: 'root' })];
    core({
      ...base,
      create_recurring_appointments: () => ({ parent_id: 'root', appointments: series }),
      get_appointment: () => {
        if (fetchFails) throw 'database is locked';
        return series[0];
      },
    });
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    fillDate(SOON);
    fireEvent.change(screen.getByLabelText('Repeat'), { target: { value: 'weekly' } });
    fireEvent.change(screen.getByLabelText('Number of occurrences'), { target: { value: '2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    expect((await screen.findAllByText('database is locked')).length).toBeGreaterThan(0);
    expect(screen.getByRole('heading', { name: 'New Appointment' })).toBeTruthy();
    fetchFails = false;
    fireEvent.click(screen.getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(screen.queryByRole('heading', { name: 'New Appointment' })).toBeNull());
    expect(calls('create_recurring_appointments')).toHaveLength(1);
  });

  it('creates a patient on the spot and books for them', async () => {
    const patients: Record<string, unknown>[] = [ANA];
    core({
      ...base,
      get_all_patients: () => [...patients],
      create_patient: (args) => {
        const input = args.input as Record<string, string | null>;
        const made = { id: 'p2', first_name: input.first_name, last_name: input.last_name, phone: input.phone, is_active: 1 };
        patients.push(made);
        return made;
      },
    });
    renderAt('/appointments?action=new');
    await formOpened();
    fireEvent.click(screen.getByRole('button', { name: 'New patient' }));
    const create = await screen.findByRole('button', { name: 'Create' });
    expect((create as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText(/^First name/), { target: { value: ' Rosa ' } });
    fireEvent.change(screen.getByLabelText(/^Last name/), { target: { value: ' Díaz ' } });
    fireEvent.click(create);
    await waitFor(() => expect(screen.getByLabelText(/^Patient/).textContent).toContain('Rosa Díaz'));
    expect(calls('create_patient')[0][1]).toEqual({ input: { first_name: 'Rosa', last_name: 'Díaz', phone: null } });
    expect(screen.queryByRole('heading', { name: 'New patient' })).toBeNull();
  });
});
