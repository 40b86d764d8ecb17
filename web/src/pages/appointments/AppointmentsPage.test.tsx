// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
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
import { resetPatientNamesForTests } from '../../state/patientNames';
import { ROSTER_MIRRORED_EVENT } from '../../state/useMemberRosterMirror';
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

/** The core's answers; names are looked up among the patients get_all_patients gives. */
function core(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const names = (args: Record<string, unknown>) =>
    ((answers.get_all_patients?.({}) ?? []) as { id: string }[]).filter((p) => (args.ids as string[]).includes(p.id));
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    const answer = command === 'get_patient_names' && !answers[command] ? names : answers[command];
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
  get_inventory_items: () => [],
  get_services_with_materials: () => [],
  list_treatment_plan_templates: () => [],
};

beforeEach(() => {
  invokeMock.mockReset();
  resetPatientNamesForTests();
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

  it('offers the members of the roster mirrored after the page opened, even when the read made before answers last', async () => {
    const mirrored = (id: string, name: string) => ({ qf_user_id: id, email: `${id}@example.com`, display_name: name, role: 'doctor', status: 'active' });
    let answerFirst!: (rows: unknown) => void;
    const reads: (() => unknown)[] = [
      () => new Promise((resolve) => (answerFirst = resolve)),
      () => [mirrored('m-olga', 'Olga Owner')],
    ];
    core({ ...base, org_member_mirror_list: () => (reads.shift() ?? (() => []))() });
    renderAt('/appointments?patient=p1&action=new');
    await waitFor(() => expect(calls('org_member_mirror_list')).toHaveLength(1));
    window.dispatchEvent(new Event(ROSTER_MIRRORED_EVENT));
    await waitFor(() => expect(calls('org_member_mirror_list')).toHaveLength(2));
    // The read made when the page opened, before the roster replaced Dana, answers last.
    answerFirst([mirrored('m-dana', 'Dana Duarte')]);
    await formOpened();
    const member = screen.getByLabelText('Assign to Member');
    await waitFor(() => expect(within(member).queryByRole('option', { name: 'Olga Owner' })).not.toBeNull());
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(within(member).queryByRole('option', { name: 'Dana Duarte' })).toBeNull();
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

  it('edits the entire series from the answer the core gives, recording each changed occurrence', async () => {
    const root = appointment({ id: 'root', recurrence_pattern: 'weekly' });
    const rest = [2, 3, 4].map((n) => appointment({ id: `s${n}`, recurrence_parent_id: 'root' }));
    const moved = [root, ...rest].map((a) => ({ ...a, start_time: '11:00', end_time: '12:00', notes: 'Bring X-rays' }));
    core({
      ...base,
      get_appointments_by_date: () => [root],
      get_appointments: () => [root],
      list_appointment_treatment_plans: () => [],
      list_appointment_prescriptions: () => [],
      list_treatment_plan_templates: () => [],
      list_prescription_templates: () => [],
      get_appointment_services: () => [],
      get_services: () => [],
      update_appointment_series: () => ({ parent_id: 'root', appointments: moved, created_count: 4 }),
    });
    renderAt('/appointments');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit: Ana López' }, { timeout: 5000 }));
    const form = await screen.findByRole('dialog', { name: 'Edit Appointment' });
    fireEvent.change(within(form).getByLabelText(/^Start Time/), { target: { value: '11:00' } });
    fireEvent.change(within(form).getByLabelText(/^End Time/), { target: { value: '12:00' } });
    fireEvent.change(within(form).getByLabelText(/^Notes/), { target: { value: 'Bring X-rays' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Entire series' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Edit Appointment' })).toBeNull());
    expect(calls('update_appointment_series')[0][1]).toMatchObject({ id: 'root', input: { start_time: '11:00', end_time: '12:00', notes: 'Bring X-rays' } });
    expect(screen.queryByText(/is not iterable/)).toBeNull();
    expect(screen.queryByText('No appointment was changed')).toBeNull();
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

describe('the schedule reads the days it shows', () => {
  it('reads one week for the calendar, the next week when turned, and names only its patients, never every patient', async () => {
    const brief = ({ id, patient_id, date, start_time, end_time, status, appointment_type, staff_id }: ReturnType<typeof appointment>) =>
      ({ id, patient_id, date, start_time, end_time, status, appointment_type, staff_id });
    core({
      ...base,
      get_appointments: (args) => {
        const holds = args.from && (args.from as string) <= SOON && SOON <= (args.to as string);
        // A month's read: the day's first rows and how many it holds.
        if (args.perDay) return { appointments: holds ? [brief(appointment())] : [], day_counts: holds ? [{ date: SOON, count: 7 }] : [] };
        return holds ? [args.brief ? brief(appointment()) : appointment({ notes: 'Bring the x-rays' })] : [];
      },
    });
    renderAt(`/appointments`);
    await screen.findByRole('heading', { name: 'Appointments', level: 1 });
    fireEvent.change(screen.getByLabelText('Selected date'), { target: { value: SOON } });
    fireEvent.click(screen.getByRole('button', { name: 'Calendar' }));
    const calendar = await screen.findByRole('region', { name: 'Calendar' });
    // 6 May 2099 is a Wednesday: its week runs from Monday the 4th to Sunday the 10th.
    await within(calendar).findByText(/Ana/);
    expect(calls('get_appointments').map(([, args]) => args)).toEqual([{ from: '2099-05-04', to: '2099-05-10', brief: true }]);

    // The calendar's row is brief: opening it reads the whole record, from its day.
    fireEvent.click(within(calendar).getByRole('button', { name: /Ana/ }));
    await screen.findByRole('heading', { name: 'Edit Appointment' });
    expect(calls('get_appointments').at(-1)?.[1]).toEqual({ from: SOON, to: SOON });
    expect((screen.getByLabelText(/^Notes/) as HTMLTextAreaElement).value).toBe('Bring the x-rays');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));

    fireEvent.click(within(calendar).getByRole('button', { name: /^Next/ }));
    await waitFor(() => expect(calls('get_appointments').at(-1)?.[1]).toEqual({ from: '2099-05-11', to: '2099-05-17', brief: true }));
    await waitFor(() => expect(within(calendar).queryByText(/Ana/)).toBeNull());

    fireEvent.click(within(calendar).getByRole('button', { name: 'Month' }));
    await waitFor(() => expect(calls('get_appointments').at(-1)?.[1]).toEqual({ from: '2099-05-01', to: '2099-05-31', brief: true, perDay: 3, staffId: null }));
    // The cell draws the row read and counts the day's others from the day's count.
    await within(calendar).findByText(/Ana/);
    expect(within(calendar).getByText(/\+6/).textContent).toContain('more');
    expect(calls('get_patient_names').every(([, args]) => (args as { ids: string[] }).ids.every((id) => id === 'p1'))).toBe(true);
    expect(calls('get_all_patients')).toEqual([]);
  });
});

describe('appointment form: things attached to the visit more than once', () => {
  const LUIS = { id: 'p2', first_name: 'Luis', last_name: 'Mora', is_active: 1 };
  const WHY = 'Attached more than once to this visit, so its materials are reserved more than once.';
  const WARNING = 'These are attached to this visit more than once, most likely from two workstations before they synced, so their materials are reserved more than once. Detach the extra: ';
  const planLink = (id: string, template_id: string, template_name: string) => ({
    id, appointment_id: 'a1', template_id, template_name, session_number: 1, expected_sessions: 3, is_final_session: 0, clinician_notes: null,
  });
  const rxLink = (id: string, template_id: string, template_name: string) => ({
    id, appointment_id: 'a1', template_id, template_name, dosage_override: null, frequency_override: null, duration_override: null,
    dispensed_quantity: null, clinician_notes: null, issued_at: '', created_at: '', updated_at: '', item_count: 1,
  });
  const serviceLine = (id: string, service_id: string, service_name: string) => ({ id, appointment_id: 'a1', service_id, service_name, service_fee: 40 });

  /** Two visits on the day: Ana's (a1), whose attachments are given, and Luis's (a2), with none. */
  function visits(attached: { plans?: unknown[]; prescriptions?: unknown[]; services?: unknown[] }) {
    const of = (list: unknown[] | undefined) => (args: Record<string, unknown>) => (args.appointmentId === 'a1' ? (list ?? []) : []);
    core({
      ...base,
      get_all_patients: () => [ANA, LUIS],
      get_appointments_by_date: () => [appointment(), appointment({ id: 'a2', patient_id: 'p2', start_time: '11:00', end_time: '12:00' })],
      get_appointments: () => [appointment(), appointment({ id: 'a2', patient_id: 'p2', start_time: '11:00', end_time: '12:00' })],
      list_appointment_treatment_plans: of(attached.plans),
      list_appointment_prescriptions: of(attached.prescriptions),
      list_treatment_plan_templates: () => [],
      list_prescription_templates: () => [],
      get_appointment_services: of(attached.services),
      get_appointment_materials_summary: () => ({ planned_materials: [] }),
      get_service_line_conflicts: () => ({ items: [], invoices_to_review: [] }),
      get_services: () => [],
    });
    renderAt('/appointments');
  }
  const openForm = async (patient: string) => {
    fireEvent.click(await screen.findByRole('button', { name: `Edit: ${patient}` }, { timeout: 5000 }));
    return screen.findByRole('dialog', { name: 'Edit Appointment' });
  };
  const marksIn = (region: string) => within(screen.getByRole('region', { name: region })).queryAllByRole('img', { name: WHY });

  it('names the repeated plans and prescriptions with their counts and stars each repeated row', async () => {
    visits({
      plans: [planLink('j1', 't1', 'Root canal'), planLink('j2', 't2', 'Crown'), planLink('j3', 't1', 'Root canal')],
      prescriptions: [rxLink('k1', 'r1', 'Amoxicillin'), rxLink('k2', 'r1', 'Amoxicillin')],
    });
    const form = await openForm('Ana López');
    const warning = await within(form).findByText(WARNING + 'Root canal (2); Amoxicillin (2)');
    expect(warning.closest('[role="status"]')).toBeTruthy();
    const plans = within(screen.getByRole('region', { name: 'Treatment plans' }));
    await plans.findByText('3 attached');
    expect(marksIn('Treatment plans')).toHaveLength(2);
    for (const mark of marksIn('Treatment plans')) {
      expect(mark.getAttribute('title')).toBe(WHY);
      expect(mark.closest('li')?.textContent).toContain('Root canal');
    }
    expect(plans.getByText('Crown').closest('li')?.querySelector('[role="img"]')).toBeNull();
    expect(marksIn('Prescriptions')).toHaveLength(2);
  });

  it('warns about a repeated service only on the visit whose lines the services dialog loaded', async () => {
    visits({ services: [serviceLine('l1', 's1', 'Cleaning'), serviceLine('l2', 's2', 'X-ray'), serviceLine('l3', 's1', 'Cleaning')] });
    fireEvent.click(await screen.findByRole('button', { name: 'Manage Services: Ana López' }, { timeout: 5000 }));
    const manage = await screen.findByRole('dialog', { name: 'Manage Services - Ana López' });
    await within(manage).findAllByText('X-ray');
    expect(within(manage).getAllByRole('img', { name: WHY })).toHaveLength(2);
    fireEvent.click(within(manage).getByRole('button', { name: 'Done' }));

    let form = await openForm('Ana López');
    await within(form).findByText(WARNING + 'Cleaning (2)');
    fireEvent.click(within(form).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Edit Appointment' })).toBeNull());

    // Luis's visit has nothing repeated, and Ana's lines are not his.
    form = await openForm('Luis Mora');
    await within(screen.getByRole('region', { name: 'Treatment plans' })).findByText('None attached');
    await waitFor(() => expect(calls('list_appointment_prescriptions').some(([, a]) => (a as Record<string, unknown>).appointmentId === 'a2')).toBe(true));
    expect(within(form).queryByText(/Detach the extra/)).toBeNull();
    expect(within(form).queryAllByRole('img', { name: WHY })).toHaveLength(0);
  });
});

describe('appointment form: services, planned materials and the service template', () => {
  const CLEANING = { id: 'svc1', name: 'Cleaning', base_price: 40, default_duration: 45, is_active: 1, materials: [] };
  const GAUZE = { id: 'gauze', name: 'Gauze', unit: 'piece', quantity_in_stock: 10, reserved_quantity: 2, is_active: 1 };
  const ROOT_CANAL = {
    id: 'tpl', name: 'Root canal', expected_sessions: 3,
    materials: [{ inventory_item_id: 'gauze', item_name: 'Gauze', item_unit: 'piece', planned_quantity: 9 }],
  };

  it('books with a catalogue service, a quick service, a planned material and a template', async () => {
    const catalogue: Record<string, unknown>[] = [CLEANING];
    core({
      ...base,
      get_services_with_materials: () => [...catalogue],
      get_inventory_items: () => [GAUZE],
      list_treatment_plan_templates: () => [ROOT_CANAL],
      create_service: (args) => {
        const made = { id: 'svc2', is_active: 1, materials: [], ...(args.input as Record<string, unknown>) };
        catalogue.push(made);
        return made;
      },
      create_appointment: () => appointment({ id: 'new' }),
      add_service_to_appointment: () => ({}),
      add_planned_material: () => ({}),
    });
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    fillDate(SOON);
    const form = screen.getByRole('dialog', { name: 'New Appointment' });
    fireEvent.change(await within(form).findByRole('combobox', { name: /^Treatment plan template/ }), { target: { value: 'tpl' } });
    expect(within(form).getByRole('option', { name: 'Root canal (3 sessions)' })).toBeTruthy();
    expect(within(form).getByText('Gauze: 9 pieces (Insufficient - available: 8)')).toBeTruthy();
    expect(within(form).getByText('Insufficient materials in stock')).toBeTruthy();

    const picker = within(form).getByRole('combobox', { name: 'Add Service' });
    fireEvent.change(picker, { target: { value: 'svc1' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Add Service' }));
    fireEvent.change(picker, { target: { value: 'svc1' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Add Service' }));
    expect((await screen.findAllByText('This service has already been added to this appointment')).length).toBeGreaterThan(0);

    fireEvent.click(within(form).getByRole('button', { name: 'New service' }));
    const quick = await screen.findByRole('dialog', { name: 'New service' });
    expect(within(quick).getByLabelText(/^Duration/)).toHaveProperty('value', '30');
    fireEvent.change(within(quick).getByLabelText(/^Service name/), { target: { value: '  Fluoride ' } });
    fireEvent.change(within(quick).getByLabelText(/^Price/), { target: { value: '15' } });
    fireEvent.change(within(quick).getByLabelText(/^Duration/), { target: { value: '0' } });
    fireEvent.click(within(quick).getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New service' })).toBeNull());
    expect(calls('create_service')[0][1]).toEqual({ input: { name: 'Fluoride', base_price: 15, default_duration: 30 } });
    fireEvent.change(within(form).getByLabelText('Fee: Cleaning'), { target: { value: '35' } });
    expect(within(form).getByText('Total Service Fees').nextSibling?.textContent).toBe('$50.00');

    fireEvent.click(within(form).getByRole('button', { name: '+ Add Material' }));
    fireEvent.change(within(form).getByRole('combobox', { name: 'Item' }), { target: { value: 'gauze' } });
    expect(within(form).getByRole('option', { name: 'Gauze (8 pieces available)' })).toBeTruthy();
    fireEvent.change(within(form).getByLabelText('Quantity'), { target: { value: '2.6' } });

    fireEvent.click(within(form).getByRole('button', { name: 'Add' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'New Appointment' })).toBeNull());
    expect(calls('create_appointment')[0][1]).toMatchObject({ input: { service_id: null, treatment_plan_template_id: 'tpl' } });
    expect(calls('add_service_to_appointment').map(([, a]) => (a as { input: unknown }).input)).toEqual([
      { appointment_id: 'new', service_id: 'svc1', service_fee: 35, added_by: null },
      { appointment_id: 'new', service_id: 'svc2', service_fee: 15, added_by: null },
    ]);
    expect(calls('add_planned_material')[0][1]).toEqual({ input: { appointment_id: 'new', item_id: 'gauze', quantity_planned: 2 } });
  });

  it('ends a booking after its services until the end is typed by hand', async () => {
    const FILLING = { id: 'svc3', name: 'Resin filling', base_price: 900, default_duration: 30, is_active: 1, materials: [] };
    core({ ...base, get_services_with_materials: () => [CLEANING, FILLING] });
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    const form = screen.getByRole('dialog', { name: 'New Appointment' });
    const end = () => (within(form).getByLabelText(/^End Time/) as HTMLInputElement).value;
    const add = (id: string) => {
      fireEvent.change(within(form).getByRole('combobox', { name: 'Add Service' }), { target: { value: id } });
      fireEvent.click(within(form).getByRole('button', { name: 'Add Service' }));
    };
    fireEvent.change(within(form).getByLabelText(/^Start Time/), { target: { value: '10:00' } });
    await within(form).findByRole('option', { name: /^Cleaning/ });
    add('svc1');
    expect(end()).toBe('10:45 AM');
    add('svc3');
    expect(end()).toBe('11:15 AM');
    fireEvent.change(within(form).getByLabelText(/^Start Time/), { target: { value: '11:00' } });
    expect(end()).toBe('12:15 PM');
    fireEvent.click(within(form).getByRole('button', { name: 'Remove: Cleaning' }));
    expect(end()).toBe('11:30 AM');
    // Typed by hand, the end stays as typed whatever services follow.
    fireEvent.change(within(form).getByLabelText(/^End Time/), { target: { value: '13:00' } });
    add('svc1');
    expect(end()).toBe('13:00');
  });

  it('refuses a service fee below zero before creating anything', async () => {
    core({ ...base, get_services_with_materials: () => [CLEANING], create_appointment: () => appointment({ id: 'new' }) });
    renderAt('/appointments?patient=p1&action=new');
    await formOpened();
    fillDate(SOON);
    const form = screen.getByRole('dialog', { name: 'New Appointment' });
    fireEvent.change(await within(form).findByRole('combobox', { name: 'Add Service' }), { target: { value: 'svc1' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Add Service' }));
    fireEvent.change(within(form).getByLabelText('Fee: Cleaning'), { target: { value: '-5' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Add' }));
    expect((await screen.findAllByText('A service fee cannot be below zero.')).length).toBeGreaterThan(0);
    expect(calls('create_appointment')).toHaveLength(0);
  });

  it.each([
    ['scheduled', '09:45 AM'],
    ['cancelled', '10:00 AM'],
  ])('choosing a service template for a %s visit leaves the end at %s', async (status, end) => {
    core({
      ...base,
      get_services_with_materials: () => [CLEANING],
      get_appointments_by_date: () => [appointment({ status })],
      get_appointments: () => [appointment({ status })],
      list_appointment_treatment_plans: () => [],
      list_appointment_prescriptions: () => [],
      list_treatment_plan_templates: () => [],
      list_prescription_templates: () => [],
    });
    renderAt('/appointments');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit: Ana López' }, { timeout: 5000 }));
    const form = await screen.findByRole('dialog', { name: 'Edit Appointment' });
    const template = within(form).getByRole('combobox', { name: 'Service Template' });
    await within(template).findByRole('option', { name: 'Cleaning (45 min)' });
    fireEvent.change(template, { target: { value: 'svc1' } });
    expect(within(form).getByLabelText(/^End Time/)).toHaveProperty('value', end);
    expect(within(form).getByText('This records the visit type only. To bill for a service, add it under Manage Services.')).toBeTruthy();
  });
});
