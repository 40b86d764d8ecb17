// The schedule's pure rules: the appointment vocabularies, the dates of a
// repeating series (the core computes the stored series the same way), the
// calendar's grids and steps, the assignable members, what an edit sends, and
// the resumable booking that never creates an appointment twice.

import { addMonthsToDateKey, parseDateKey, toDateKey } from '../../i18n/dates';
import type { Appointment, CalendarAppointment, DayListAppointment } from '../../lib/types/appointments';

// The record lives in lib, where the patient pages read it too; the
// schedule's modules keep taking it from here.
export type { Appointment, CalendarAppointment, DayListAppointment };

export const APPOINTMENT_STATUSES = ['scheduled', 'confirmed', 'completed', 'cancelled', 'no-show'] as const;
export const APPOINTMENT_TYPES = ['consultation', 'follow-up', 'procedure', 'emergency', 'checkup', 'other'] as const;
export const LOCKED_STATUSES: readonly string[] = ['cancelled', 'completed', 'no-show'];
export const REMINDER_CHOICES = [
  { minutes: 0, key: 'appointments.reminderNone' },
  { minutes: 60, key: 'appointments.reminder1h' },
  { minutes: 120, key: 'appointments.reminder2h' },
  { minutes: 1440, key: 'appointments.reminder1d' },
  { minutes: 2880, key: 'appointments.reminder2d' },
  { minutes: 10080, key: 'appointments.reminder1w' },
] as const;
export const DEFAULT_REMINDER_MINUTES = 1440;
export const RECURRENCE_PATTERNS = ['none', 'daily', 'weekly', 'biweekly', 'monthly'] as const;
export const MAX_OCCURRENCES = 104;
export const DEFAULT_OCCURRENCES = 10;

export const STATUS_SYMBOL: Readonly<Record<string, string>> = {
  scheduled: '○',
  confirmed: '●',
  completed: '✓',
  cancelled: '✕',
  'no-show': '▲',
};

export const isLockedStatus = (status: string | null | undefined) => LOCKED_STATUSES.includes(status ?? '');

// ---------------------------------------------------------------- recurrence

const DATE_KEY = /^\d{4}-\d{2}-\d{2}$/;

function addDays(key: string, days: number): string {
  const d = parseDateKey(key);
  d.setDate(d.getDate() + days);
  return toDateKey(d);
}

/** The dates of a series: the first date, then one step per occurrence, at
 *  most the count (held to 1..104) and none later than a valid end date. */
export function recurrenceDates(date: string, pattern: string, count: unknown, endDate?: string | null): string[] {
  if (!DATE_KEY.test(date)) return [];
  const asNumber = typeof count === 'number' ? count : Number(count);
  const whole = Number.isFinite(asNumber) && !(typeof count === 'string' && count.trim() === '') ? Math.trunc(asNumber) : 1;
  const total = Math.min(MAX_OCCURRENCES, Math.max(1, whole));
  const end = endDate && DATE_KEY.test(endDate) ? endDate : null;
  const dates = [date];
  const step: Record<string, number> = { daily: 1, weekly: 7, biweekly: 14 };
  for (let i = 1; i < total; i += 1) {
    let next: string;
    if (pattern in step) next = addDays(date, step[pattern] * i);
    else if (pattern === 'monthly') next = addMonthsToDateKey(date, i);
    else break;
    if (end !== null && next > end) break;
    dates.push(next);
  }
  return dates;
}

// ---------------------------------------------------------------- calendar

export type CalendarView = 'day' | 'week' | 'month';

const startHour = (time: string) => {
  const h = Number.parseInt(time.slice(0, 2), 10);
  return Number.isFinite(h) ? h : null;
};

/** The hours the day and week grids show: 7 to 18, widened to the earliest
 *  and latest start hour among the shown appointments, within 0..23. */
export function hourRange(appointments: readonly Pick<Appointment, 'start_time'>[]): { first: number; last: number } {
  let first = 7;
  let last = 18;
  for (const a of appointments) {
    const h = startHour(a.start_time);
    if (h === null) continue;
    first = Math.min(first, h);
    last = Math.max(last, h);
  }
  return { first: Math.max(0, first), last: Math.min(23, last) };
}

/** The Monday of the week holding the date. */
export function weekStart(date: string): string {
  const d = parseDateKey(date);
  const offset = (d.getDay() + 6) % 7;
  return addDays(date, -offset);
}

/** The seven days, Monday to Sunday, of the week holding the date. */
export function weekDays(date: string): string[] {
  const monday = weekStart(date);
  return Array.from({ length: 7 }, (_, i) => addDays(monday, i));
}

/** The month of the date as weeks of seven cells starting on Sunday; cells
 *  outside the month are null. */
export function monthGrid(date: string): (string | null)[][] {
  const d = parseDateKey(date);
  const year = d.getFullYear();
  const month = d.getMonth();
  const first = new Date(year, month, 1);
  const days = new Date(year, month + 1, 0).getDate();
  const cells: (string | null)[] = Array.from({ length: first.getDay() }, () => null);
  for (let day = 1; day <= days; day += 1) cells.push(toDateKey(new Date(year, month, day)));
  while (cells.length % 7 !== 0) cells.push(null);
  const weeks: (string | null)[][] = [];
  for (let i = 0; i < cells.length; i += 7) weeks.push(cells.slice(i, i + 7));
  return weeks;
}

/** The first and last day (both included) a calendar view of the date draws:
 *  the day, its Monday-to-Sunday week, or its whole month. The calendar reads
 *  only these days' appointments. */
/** Appointments a week draws at once, then adds each frame after. */
export const WEEK_FIRST_DRAWN = 150;
export const WEEK_DRAWN_PER_FRAME = 150;

export function visibleRange(date: string, view: CalendarView): { from: string; to: string } {
  if (view === 'day') return { from: date, to: date };
  if (view === 'week') {
    const days = weekDays(date);
    return { from: days[0], to: days[6] };
  }
  const cells = monthGrid(date).flat().filter((d): d is string => d !== null);
  return { from: cells[0], to: cells[cells.length - 1] };
}

/** The date one step back (-1) or forward (+1) in a view; a month step keeps
 *  the day of month, clamped to the target month's last day. */
export function stepDate(date: string, view: CalendarView | 'list', direction: 1 | -1): string {
  if (view === 'month') return addMonthsToDateKey(date, direction);
  return addDays(date, view === 'week' ? 7 * direction : direction);
}

export const MONTH_CELL_LIMIT = 3;

/** What a month cell shows: the first three appointments and how many more;
 *  `count` is the day's whole count when only its first rows were read. */
export function monthCellItems<T>(items: readonly T[], count: number = items.length): { shown: T[]; more: number } {
  const shown = items.slice(0, MONTH_CELL_LIMIT);
  return { shown, more: Math.max(0, Math.max(count, items.length) - shown.length) };
}

/** Where a key moves the month grid's focus from `current`; null when it
 *  does not move (a blank in the way, the grid's edge, or another key). */
export function monthGridMove(grid: readonly (string | null)[][], current: string, key: string): string | null {
  let row = -1;
  let col = -1;
  grid.forEach((week, r) => {
    const c = week.indexOf(current);
    if (c >= 0) {
      row = r;
      col = c;
    }
  });
  if (row < 0) return null;
  const flat = grid.flat();
  const index = row * 7 + col;
  const cellAt = (i: number) => (i >= 0 && i < flat.length ? flat[i] : null);
  switch (key) {
    case 'ArrowLeft':
      for (let i = index - 1; i >= 0; i -= 1) if (flat[i]) return flat[i];
      return null;
    case 'ArrowRight':
      for (let i = index + 1; i < flat.length; i += 1) if (flat[i]) return flat[i];
      return null;
    case 'ArrowUp':
      return cellAt(index - 7);
    case 'ArrowDown':
      return cellAt(index + 7);
    case 'Home':
      return grid[row].find((c) => c !== null) ?? null;
    case 'End':
      return [...grid[row]].reverse().find((c) => c !== null) ?? null;
    default:
      return null;
  }
}

/** "HH:00" for an hour and the end one hour later ("23:59" past the day). */
export function hourSlot(hour: number): { start: string; end: string } {
  const two = (n: number) => String(n).padStart(2, '0');
  return { start: `${two(hour)}:00`, end: hour + 1 > 23 ? '23:59' : `${two(hour + 1)}:00` };
}

// ---------------------------------------------------------------- members

// Who can be assigned comes from the one source every picker uses.
export { assignableMembers, type LocalUser, type Member, type MirroredMember, type SignedInPerson } from '../../lib/assignable';

// ---------------------------------------------------------------- the form

export type FormValues = {
  patient_id: string;
  date: string;
  start_time: string;
  end_time: string;
  appointment_type: string;
  service_id: string;
  notes: string;
  status: string;
  recurrence_pattern: string;
  recurrence_end_date: string;
  recurrence_count: number;
  staff_id: string;
  treatment_plan_template_id: string;
  reminder_minutes_before: number;
};

/** The values a new booking opens with. */
export function newFormValues(date: string, patientId = '', hour?: number): FormValues {
  const slot = hour === undefined ? { start: '09:00', end: '10:00' } : hourSlot(hour);
  return {
    patient_id: patientId,
    date,
    start_time: slot.start,
    end_time: slot.end,
    appointment_type: 'consultation',
    service_id: '',
    notes: '',
    status: 'scheduled',
    recurrence_pattern: 'none',
    recurrence_end_date: '',
    recurrence_count: DEFAULT_OCCURRENCES,
    staff_id: '',
    treatment_plan_template_id: '',
    reminder_minutes_before: DEFAULT_REMINDER_MINUTES,
  };
}

/** The values an edit opens with: the appointment's own. */
export function editFormValues(a: Appointment): FormValues {
  return {
    patient_id: a.patient_id,
    date: a.date,
    start_time: a.start_time,
    end_time: a.end_time,
    appointment_type: a.appointment_type,
    service_id: a.service_id ?? '',
    notes: a.notes ?? '',
    status: a.status,
    recurrence_pattern: 'none',
    recurrence_end_date: '',
    recurrence_count: 1,
    staff_id: a.staff_id ?? '',
    treatment_plan_template_id: '',
    reminder_minutes_before: a.reminder_minutes_before ?? DEFAULT_REMINDER_MINUTES,
  };
}

/** The first refusal of the values before anything is sent, as a dictionary key. */
export function formProblem(v: Pick<FormValues, 'patient_id' | 'date' | 'start_time' | 'end_time'>): string | null {
  if (!v.patient_id || !v.date || !v.start_time || !v.end_time) return 'validation.appointmentRequired';
  if (!(v.end_time > v.start_time)) return 'appointments.endAfterStart';
  return null;
}

/** Whether the appointment belongs to a repeating series. */
export const isSeriesMember = (a: Pick<Appointment, 'recurrence_parent_id' | 'recurrence_pattern'>) =>
  !!a.recurrence_parent_id || (!!a.recurrence_pattern && a.recurrence_pattern !== 'none');

const orNull = (text: string) => (text === '' ? null : text);

/** The editable fields as an update sends them. */
export function editProjection(v: FormValues): Record<string, unknown> {
  return {
    date: orNull(v.date),
    start_time: orNull(v.start_time),
    end_time: orNull(v.end_time),
    appointment_type: orNull(v.appointment_type),
    service_id: orNull(v.service_id),
    notes: orNull(v.notes),
    status: orNull(v.status),
    staff_id: orNull(v.staff_id),
    reminder_minutes_before: v.reminder_minutes_before,
  };
}

/** The fields of an edit that differ from the values the form opened with. */
export function changedAppointmentFields(baseline: FormValues, edited: FormValues): Record<string, unknown> {
  const before = editProjection(baseline);
  const after = editProjection(edited);
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(after)) if (before[key] !== after[key]) out[key] = after[key];
  return out;
}

/** The input of a booking; its JSON text is the booking's key. A booking
 *  with priced service lines names no single service: the lines say it. */
export function createInput(v: FormValues, signedInUserId: string | null, withServiceLines = false): Record<string, unknown> {
  return {
    patient_id: orNull(v.patient_id),
    date: orNull(v.date),
    start_time: orNull(v.start_time),
    end_time: orNull(v.end_time),
    appointment_type: orNull(v.appointment_type),
    service_id: withServiceLines ? null : orNull(v.service_id),
    notes: orNull(v.notes),
    recurrence_pattern: orNull(v.recurrence_pattern),
    recurrence_end_date: orNull(v.recurrence_end_date),
    recurrence_count: v.recurrence_count,
    staff_id: orNull(v.staff_id),
    assigned_by: v.staff_id ? signedInUserId : null,
    treatment_plan_template_id: orNull(v.treatment_plan_template_id),
    reminder_minutes_before: v.reminder_minutes_before,
  };
}

/** What a booking has done so far, kept until it has finished, so that a
 *  retry with the same values carries on instead of creating again. */
export type PendingCreate = {
  key: string;
  appointment: Appointment;
  /** Every appointment the booking created, the first (the parent) first. */
  created: string[];
  /** The service lines already added, as `appointmentKey(appointment, service)`. */
  servicesAdded: string[];
  /** The planned materials already added, as `appointmentKey(appointment, item)`. */
  itemsAdded: string[];
};

/** What each created appointment gets after it exists: the priced service
 *  lines, then the planned materials. */
export type BookingExtras = {
  services: readonly { service_id: string; service_fee: number }[];
  materials: readonly { item_id: string; quantity: number }[];
  addedBy: string | null;
};

export type BookingSteps = {
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  /** Called as soon as the core has created the appointments, and after every step. */
  keep: (pending: PendingCreate) => void;
};

const NO_EXTRAS: BookingExtras = { services: [], materials: [], addedBy: null };

/** The key of one step done for one appointment. */
export const appointmentKey = (appointmentId: string, id: string) => `${appointmentId}/${id}`;

/** Books the input, or resumes the pending booking of the same key. Each
 *  created appointment then gets the services and planned materials not yet
 *  added to it; the treatment-plan template travels in the input, and the
 *  core attaches it to every occurrence while it creates them. Answers the
 *  parent appointment. On a failure the kept record says what is done, so a
 *  retry adds only what is missing. */
export async function book(input: Record<string, unknown>, pending: PendingCreate | null, steps: BookingSteps, extras: BookingExtras = NO_EXTRAS): Promise<Appointment> {
  const key = JSON.stringify(input);
  let current: PendingCreate;
  const fresh = { servicesAdded: [], itemsAdded: [] };
  if (pending && pending.key === key) {
    current = pending;
  } else if (input.recurrence_pattern && input.recurrence_pattern !== 'none') {
    const series = await steps.invoke<{ parent_id: string; appointments: Appointment[] }>('create_recurring_appointments', { input });
    const all = series.appointments ?? [];
    const others = all.filter((a) => a.id !== series.parent_id);
    const fromSeries = all.find((a) => a.id === series.parent_id);
    current = { ...fresh, key, appointment: fromSeries ?? ({ id: series.parent_id } as Appointment), created: [series.parent_id, ...others.map((a) => a.id)] };
    steps.keep(current);
    const parent = await steps.invoke<Appointment | null>('get_appointment', { id: series.parent_id });
    if (parent) current = { ...current, appointment: { ...current.appointment, ...parent } };
  } else {
    const created = await steps.invoke<Appointment>('create_appointment', { input });
    current = { ...fresh, key, appointment: created, created: [created.id] };
  }
  steps.keep(current);
  for (const appointmentId of current.created) {
    for (const line of extras.services) {
      const done = appointmentKey(appointmentId, line.service_id);
      if (current.servicesAdded.includes(done)) continue;
      await steps.invoke('add_service_to_appointment', {
        input: { appointment_id: appointmentId, service_id: line.service_id, service_fee: line.service_fee, added_by: extras.addedBy },
      });
      current = { ...current, servicesAdded: [...current.servicesAdded, done] };
      steps.keep(current);
    }
    for (const material of extras.materials) {
      const done = appointmentKey(appointmentId, material.item_id);
      if (current.itemsAdded.includes(done)) continue;
      await steps.invoke('add_planned_material', { input: { appointment_id: appointmentId, item_id: material.item_id, quantity_planned: material.quantity } });
      current = { ...current, itemsAdded: [...current.itemsAdded, done] };
      steps.keep(current);
    }
  }
  return current.appointment;
}

// ---------------------------------------------------------------- conflicts

export type ConflictCheck = { conflicts: (Appointment & { checkedDate: string })[]; dates: number };

/** One check per date, one after another, collecting what each returns. */
export async function checkConflicts(
  invoke: <T>(command: string, args: Record<string, unknown>) => Promise<T>,
  dates: readonly string[],
  staffId: string,
  startTime: string,
  endTime: string,
  excludeId: string | null,
): Promise<ConflictCheck> {
  const conflicts: ConflictCheck['conflicts'] = [];
  for (const date of dates) {
    const found = await invoke<Appointment[] | null>('check_appointment_conflicts', { staffId, date, startTime, endTime, excludeId });
    for (const a of found ?? []) conflicts.push({ ...a, checkedDate: date });
  }
  return { conflicts, dates: dates.length };
}
