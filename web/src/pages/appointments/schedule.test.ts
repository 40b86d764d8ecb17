import { describe, expect, it, vi } from 'vitest';
import {
  assignableMembers,
  book,
  changedAppointmentFields,
  createInput,
  editFormValues,
  formProblem,
  hourRange,
  monthCellItems,
  monthGrid,
  monthGridMove,
  newFormValues,
  recurrenceDates,
  stepDate,
  weekDays,
  type Appointment,
  type PendingCreate,
} from './schedule';
import { assignmentNotificationInput } from './assignmentNotice';
import { APPOINTMENT_NAME_PATIENTS, appointmentResults, searchAppointments } from './searchSource';

const appt = (over: Partial<Appointment> = {}): Appointment => ({
  id: 'a1',
  patient_id: 'p1',
  date: '2026-03-02',
  start_time: '09:00',
  end_time: '10:00',
  status: 'scheduled',
  appointment_type: 'consultation',
  service_id: null,
  service_fee: null,
  notes: null,
  cancellation_reason: null,
  staff_id: null,
  assignment_status: null,
  assigned_by: null,
  assigned_at: null,
  created_at: '',
  updated_at: '',
  reminder_minutes_before: 1440,
  ...over,
});

describe('recurrence dates agree with the core', () => {
  it.each([
    ['none, one date', '2025-03-10', 'none', 1, null, ['2025-03-10']],
    ['weekly without count uses ten', '2025-03-03', 'weekly', 10, null, 10],
    ['weekly, end date 14 days on is kept', '2025-03-03', 'weekly', 4, '2025-03-17', ['2025-03-03', '2025-03-10', '2025-03-17']],
    ['end date before the first date', '2025-03-03', 'weekly', 4, '2025-02-01', ['2025-03-03']],
    ['count 0', '2025-03-03', 'daily', 0, null, ['2025-03-03']],
    ['count -3', '2025-03-03', 'daily', -3, null, ['2025-03-03']],
    ['count 500 is held to 104', '2025-03-03', 'daily', 500, null, 104],
    ['monthly from 31 January', '2025-01-31', 'monthly', 4, null, ['2025-01-31', '2025-02-28', '2025-03-31', '2025-04-30']],
    ['monthly in a leap year', '2024-01-31', 'monthly', 2, null, ['2024-01-31', '2024-02-29']],
    ['monthly over the year end', '2025-11-15', 'monthly', 3, null, ['2025-11-15', '2025-12-15', '2026-01-15']],
    ['biweekly', '2025-03-03', 'biweekly', 3, null, ['2025-03-03', '2025-03-17', '2025-03-31']],
    ['an unknown pattern', '2025-03-03', 'yearly', 5, null, ['2025-03-03']],
    ['a capitalised pattern', '2025-03-03', 'Weekly', 5, null, ['2025-03-03']],
    ['daily up to an end date', '2025-03-03', 'daily', 5, '2025-03-05', ['2025-03-03', '2025-03-04', '2025-03-05']],
    ['a day/month/year date', '31/01/2025', 'daily', 3, null, []],
    ['a count that is not a number', '2025-03-03', 'daily', 'x', null, ['2025-03-03']],
    ['a fractional count', '2025-03-03', 'daily', 2.9, null, ['2025-03-03', '2025-03-04']],
  ])('%s', (_name, date, pattern, count, end, expected) => {
    const dates = recurrenceDates(date, pattern, count, end);
    if (typeof expected === 'number') expect(dates).toHaveLength(expected);
    else expect(dates).toEqual(expected);
  });
});

describe('calendar helpers', () => {
  it('widens the hour range to early and late starts, within the day', () => {
    expect(hourRange([])).toEqual({ first: 7, last: 18 });
    expect(hourRange([{ start_time: '06:30' }, { start_time: '21:00' }])).toEqual({ first: 6, last: 21 });
    expect(hourRange([{ start_time: '10:00' }])).toEqual({ first: 7, last: 18 });
  });

  it('opens the week on the Monday before a Sunday', () => {
    expect(weekDays('2026-03-08')[0]).toBe('2026-03-02');
    expect(weekDays('2026-03-08')[6]).toBe('2026-03-08');
    expect(weekDays('2026-03-02')[0]).toBe('2026-03-02');
  });

  it('steps a month from 31 January to the last day of February', () => {
    expect(stepDate('2026-01-31', 'month', 1)).toBe('2026-02-28');
    expect(stepDate('2024-01-31', 'month', 1)).toBe('2024-02-29');
    expect(stepDate('2026-03-31', 'month', -1)).toBe('2026-02-28');
    expect(stepDate('2026-03-02', 'week', -1)).toBe('2026-02-23');
    expect(stepDate('2026-12-31', 'day', 1)).toBe('2027-01-01');
  });

  it('shows three appointments of a busy month cell and counts the rest', () => {
    expect(monthCellItems([1, 2, 3, 4, 5])).toEqual({ shown: [1, 2, 3], more: 2 });
    expect(monthCellItems([1, 2, 3])).toEqual({ shown: [1, 2, 3], more: 0 });
  });

  it('lays the month out in Sunday weeks with blanks around it', () => {
    const grid = monthGrid('2026-03-15'); // 1 March 2026 is a Sunday
    expect(grid[0][0]).toBe('2026-03-01');
    expect(grid[grid.length - 1].filter(Boolean).pop()).toBe('2026-03-31');
    const feb = monthGrid('2026-02-10'); // 1 February 2026 is a Sunday too; starts on cell 0
    expect(feb.flat().filter(Boolean)).toHaveLength(28);
    const april = monthGrid('2026-04-01'); // a Wednesday
    expect(april[0].slice(0, 3)).toEqual([null, null, null]);
  });

  it('moves the month grid focus by arrows, Home and End, never onto a blank', () => {
    const grid = monthGrid('2026-04-01'); // April 2026: 1st on Wednesday, 30th on Thursday
    expect(monthGridMove(grid, '2026-04-01', 'ArrowLeft')).toBeNull();
    expect(monthGridMove(grid, '2026-04-04', 'ArrowRight')).toBe('2026-04-05');
    expect(monthGridMove(grid, '2026-04-05', 'ArrowLeft')).toBe('2026-04-04');
    expect(monthGridMove(grid, '2026-04-02', 'ArrowUp')).toBeNull();
    expect(monthGridMove(grid, '2026-04-02', 'ArrowDown')).toBe('2026-04-09');
    expect(monthGridMove(grid, '2026-04-30', 'ArrowDown')).toBeNull();
    expect(monthGridMove(grid, '2026-04-02', 'Home')).toBe('2026-04-01');
    expect(monthGridMove(grid, '2026-04-28', 'End')).toBe('2026-04-30');
    expect(monthGridMove(grid, '2026-04-08', 'Enter')).toBeNull();
  });
});

describe('assignable members', () => {
  it('lists local users first and adds mirrored members not already listed', () => {
    const members = assignableMembers(
      [{ id: 'u1', username: 'olga' }],
      [
        { qf_user_id: 'u1', display_name: 'Olga Owner', email: 'o@x' },
        { qf_user_id: 'u2', display_name: null, email: 'dana@x' },
        { qf_user_id: 'u3', display_name: 'Ray', email: 'r@x' },
        { qf_user_id: 'u3', display_name: 'Ray again', email: 'r@x' },
      ],
    );
    expect(members).toEqual([
      { id: 'u1', name: 'olga', local: true },
      { id: 'u2', name: 'dana@x', local: false },
      { id: 'u3', name: 'Ray', local: false },
    ]);
  });
});

describe('the signed-in person among the assignable members', () => {
  const DANA = { id: 'c1', email: 'Dana@Clinic.mx', firstName: 'Dana', lastName: 'Ruiz' };
  it.each([
    ['no users and no mirror: only them', [], [], [{ id: 'c1', name: 'Dana Ruiz', local: false }]],
    ['sample staff only: added after them', [{ id: 'u1', username: 'olga' }], [], [{ id: 'u1', name: 'olga', local: true }, { id: 'c1', name: 'Dana Ruiz', local: false }]],
    ['already mirrored: listed once', [], [{ qf_user_id: 'c1', display_name: 'Dr. Dana', email: 'dana@clinic.mx' }], [{ id: 'c1', name: 'Dr. Dana', local: false }]],
    ['mirrored under the same e-mail: listed once', [], [{ qf_user_id: 'm9', display_name: 'Dana', email: ' dana@clinic.mx ' }], [{ id: 'm9', name: 'Dana', local: false }]],
  ] as const)('%s', (_name, users, mirror, expected) => {
    expect(assignableMembers(users, mirror, DANA)).toEqual(expected);
  });

  it('names them by e-mail when the account has no name', () => {
    expect(assignableMembers([], [], { ...DANA, firstName: null, lastName: ' ' })).toEqual([{ id: 'c1', name: 'Dana@Clinic.mx', local: false }]);
  });
});

describe('the form', () => {
  it('refuses missing values and an end not after the start', () => {
    const v = newFormValues('2026-03-02', 'p1');
    expect(formProblem(v)).toBeNull();
    expect(formProblem({ ...v, patient_id: '' })).toBe('validation.appointmentRequired');
    expect(formProblem({ ...v, end_time: '09:00' })).toBe('appointments.endAfterStart');
    expect(formProblem({ ...v, end_time: '08:30' })).toBe('appointments.endAfterStart');
  });

  it('opens a booking at an hour for one hour, ending 23:59 late at night', () => {
    expect(newFormValues('2026-03-02', '', 14)).toMatchObject({ start_time: '14:00', end_time: '15:00' });
    expect(newFormValues('2026-03-02', '', 23)).toMatchObject({ start_time: '23:00', end_time: '23:59' });
  });

  it('sends only the changed fields of an edit, emptied ones as null', () => {
    const base = editFormValues(appt({ notes: 'first', staff_id: 'u1' }));
    expect(changedAppointmentFields(base, base)).toEqual({});
    expect(changedAppointmentFields(base, { ...base, notes: '', start_time: '09:30', recurrence_count: 7 })).toEqual({
      notes: null,
      start_time: '09:30',
    });
    expect(changedAppointmentFields(base, { ...base, staff_id: '', reminder_minutes_before: 60 })).toEqual({
      staff_id: null,
      reminder_minutes_before: 60,
    });
  });

  it('names the signed-in user as assigner only when a member is chosen', () => {
    const v = newFormValues('2026-03-02', 'p1');
    expect(createInput(v, 'me').assigned_by).toBeNull();
    expect(createInput({ ...v, staff_id: 'u2' }, 'me')).toMatchObject({ staff_id: 'u2', assigned_by: 'me', notes: null });
  });
});

describe('booking resumes instead of creating twice', () => {
  it('changed values start a new booking', async () => {
    const invoke = vi.fn(async () => appt({ id: 'fresh' }));
    const single = createInput(newFormValues('2026-03-02', 'p1'), null);
    const old: PendingCreate = { key: 'other', appointment: appt({ id: 'old' }), created: ['old'], servicesAdded: [], itemsAdded: [] };
    const parent = await book(single, old, { invoke: invoke as never, keep: () => {} });
    expect(parent.id).toBe('fresh');
    expect(invoke).toHaveBeenCalledWith('create_appointment', { input: single });
  });
});

describe('the appointments source of the search', () => {
  const t = ((key: string, fallback?: string) => fallback ?? key) as never;
  it('matches the patient name, type and date, five at most, opening the schedule', () => {
    const patients = [{ id: 'p1', first_name: 'Ana', last_name: 'Ruiz' }];
    const many = Array.from({ length: 8 }, (_, i) => ({ id: `a${i}`, patient_id: 'p1', appointment_type: 'checkup', status: 'scheduled', date: '2026-03-02', start_time: '09:00' }));
    const found = appointmentResults(many, patients, 'ruiz', t);
    expect(found).toHaveLength(5);
    expect(found[0]).toMatchObject({ type: 'appointment', href: '/appointments' });
    expect(found[0].title.startsWith('Ana Ruiz - ')).toBe(true);
    expect(appointmentResults(many, patients, '2026-03', t)).toHaveLength(5);
    expect(appointmentResults(many, patients, 'nobody', t)).toEqual([]);
    expect(appointmentResults(many, [], 'checkup', t)[0].title).toMatch(/^common\.unknown - /);
  });

  // A core stood in by a table: what each command answers, and every call heard.
  const core = () => {
    const patients = [
      { id: 'p1', first_name: 'Ana', last_name: 'Ruiz', email: 'x@ruiz.mx' },
      { id: 'p2', first_name: 'Luis', last_name: 'Ruiz' },
      { id: 'p3', first_name: 'Eva', last_name: 'Soto', email: 'ruiz@mail.mx' },
    ];
    const appts = [
      { id: 'a1', patient_id: 'p1', appointment_type: 'checkup', status: 'scheduled', date: '2026-03-02', start_time: '09:00' },
      { id: 'a2', patient_id: 'p2', appointment_type: 'checkup', status: 'cancelled', date: '2026-05-01', start_time: '10:00' },
      { id: 'a3', patient_id: 'p2', appointment_type: 'other', status: 'scheduled', date: '2026-03-02', start_time: '11:00' },
      { id: 'a4', patient_id: 'p3', appointment_type: 'other', status: 'cancelled', date: '2026-01-09', start_time: '08:00' },
    ];
    const calls: [string, Record<string, unknown> | undefined][] = [];
    const ask = (async (command: string, args?: Record<string, unknown>) => {
      calls.push([command, args]);
      if (command === 'search_patients') return patients.filter((p) => JSON.stringify(p).toLowerCase().includes(String(args?.query)));
      if (command === 'search_appointments') {
        // The core's rule: a named patient's, or a type, status or date the query finds; latest first.
        const q = String(args?.query).toLowerCase();
        const hit = (a: (typeof appts)[number]) =>
          (args?.patientIds as string[]).includes(a.patient_id) ||
          a.appointment_type.includes(q) ||
          a.date.includes(q) ||
          (args?.types as string[]).includes(a.appointment_type) ||
          (args?.statuses as string[]).includes(a.status);
        return appts
          .filter(hit)
          .sort((x, y) => y.date.localeCompare(x.date) || y.start_time.localeCompare(x.start_time))
          .slice(0, args?.limit as number);
      }
      if (command === 'get_patient') return patients.find((p) => p.id === args?.id) ?? null;
      throw new Error(`not asked for: ${command}`);
    }) as never;
    return { ask, calls: () => calls.map(([c]) => c) };
  };

  it.each([
    // A name finds the named patients' appointments, latest first; a patient
    // found by e-mail alone is not a name match.
    // (The read without names, asked beside the patient search, is then not used.)
    ['ruiz', ['a2', 'a3', 'a1'], ['search_patients', 'search_appointments', 'search_appointments']],
    // A status label or a date: one bounded read, then only the shown rows' patients.
    ['cancel', ['a2', 'a4'], ['search_patients', 'search_appointments', 'get_patient', 'get_patient']],
    ['2026-03', ['a3', 'a1'], ['search_patients', 'search_appointments', 'get_patient', 'get_patient']],
  ])('finds %s asking only for what it shows', async (query, ids, asked) => {
    const { ask, calls } = core();
    const found = await searchAppointments(query, t, ask);
    expect(found.map((r) => r.id)).toEqual(ids);
    expect(found.every((r) => !r.title.startsWith('common.unknown'))).toBe(true);
    expect(calls()).toEqual(asked);
  });

  it('asks for the appointments while the names are still being looked up', async () => {
    const { ask } = core();
    let answerNames: (names: unknown) => void = () => {};
    const asked: string[] = [];
    const held = ((command: string, args?: Record<string, unknown>) => {
      asked.push(command);
      if (command === 'search_patients') return new Promise((resolve) => (answerNames = resolve));
      return (ask as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(command, args);
    }) as never;
    const found = searchAppointments('cancel', t, held);
    await Promise.resolve();
    expect(asked).toEqual(['search_patients', 'search_appointments']);
    answerNames([]);
    expect((await found).map((r) => r.id)).toEqual(['a2', 'a4']);
    expect(asked.filter((c) => c === 'search_appointments')).toHaveLength(1);
  });

  it.each([
    // The read without names fails: a name found still shows its rows; none found, the search fails.
    ['ruiz', ['a2', 'a3', 'a1']],
    ['cancel', null],
  ])('after the first read fails, %s', async (query, ids) => {
    const { ask } = core();
    let reads = 0;
    const failingFirst = ((command: string, args?: Record<string, unknown>) => {
      if (command === 'search_appointments' && reads++ === 0) return Promise.reject(new Error('busy'));
      return (ask as (c: string, a?: Record<string, unknown>) => Promise<unknown>)(command, args);
    }) as never;
    const found = searchAppointments(query, t, failingFirst);
    if (ids) expect((await found).map((r) => r.id)).toEqual(ids);
    else await expect(found).rejects.toThrow('busy');
  });

  it('asks the patient search for a bounded list', async () => {
    const { ask } = core();
    const spy = vi.fn(ask as (c: string, a?: Record<string, unknown>) => Promise<unknown>);
    await searchAppointments('ruiz', t, spy as never);
    expect(spy).toHaveBeenCalledWith('search_patients', { query: 'ruiz', limit: APPOINTMENT_NAME_PATIENTS });
    expect(spy).toHaveBeenCalledWith('search_appointments', { query: 'ruiz', patientIds: ['p1', 'p2'], types: [], statuses: [], limit: 5 });
  });
});

describe('the assignment notification', () => {
  const t = ((key: string) =>
    ({
      'notifications.appointmentAssigned': 'Appointment Assigned',
      'notifications.appointmentAssignedMessage': '{assigner} assigned you an appointment with {patient} on {date} at {time}',
      'notifications.someone': 'Someone',
      'common.unknown': 'Unknown',
    })[key] ?? key) as never;
  it.each([
    ['the full name', { firstName: ' Olga', lastName: 'Owner ', email: 'o@x' }, 'Olga Owner assigned you'],
    ['the e-mail without a name', { firstName: null, lastName: '', email: 'o@x' }, 'o@x assigned you'],
    ['"Someone" for nobody', null, 'Someone assigned you'],
  ])('names the assigner by %s', (_name, assigner, start) => {
    const input = assignmentNotificationInput({ memberId: 'u2', appointmentId: 'a9', assigner, patientName: null, date: '2026-03-02', startTime: '09:30' }, t);
    expect(input).toMatchObject({ user_id: 'u2', notification_type: 'appointment_assignment', entity_id: 'a9', action_url: '/appointments', priority: 'normal' });
    expect(String(input.message).startsWith(start)).toBe(true);
    expect(input.message).toContain('with Unknown on 2026-03-02 at 09:30');
  });
});
