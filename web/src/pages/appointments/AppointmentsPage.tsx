// The practice's schedule: one day as a list, or the day, week or month as a
// calendar, filtered by member; the entry to booking, editing, cancelling and
// deleting appointments.

import { useCallback, useEffect, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { CalendarDays, CheckCircle, ChevronLeft, ChevronRight, ListPlus, Package, Pencil, Plus, Trash2, User, X, XCircle } from 'lucide-react';
import { formatClockTime } from '../../components/clockTime';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { SkeletonList } from '../../components/Skeleton';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useInSteps } from '../../components/useInSteps';
import { parseDateKey, toDateKey } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders } from '../../i18n/lookup';
import { appointmentStatusLabel, appointmentTypeLabel, assignmentStatusLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { signedInPerson } from '../../lib/assignable';
import { errorText } from '../../lib/errorText';
import { Permissions } from '../../lib/permissions';
import { useAccess } from '../../state/AccessProvider';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { loadPatientNames, usePatientNames } from '../../state/patientNames';
import { useRemoteReload } from '../../state/SyncedData';
import { ROSTER_MIRRORED_EVENT } from '../../state/useMemberRosterMirror';
import type { InventoryItem } from '../../lib/types/inventory';
import { AppointmentForm, type FormTarget } from './AppointmentForm';
import type { BookableService, PlanTemplate } from './booking';
import { STATUS_BADGE } from '../../components/appointmentBadges';
import { CancelAppointmentDialog } from './CancelAppointmentDialog';
import { ManageServicesDialog } from './ManageServicesDialog';
import { ScheduleCalendar } from './ScheduleCalendar';
import { assignableMembers, MONTH_CELL_LIMIT, stepDate, visibleRange, type Appointment, type CalendarAppointment, type CalendarView, type DayListAppointment, type LocalUser, type MirroredMember } from './schedule';
import { CompleteAppointmentDialog } from './CompleteAppointmentDialog';
import { GoogleCalendarOffer } from './GoogleCalendarOffer';
import type { HeldServiceLines } from './visitServices';
import { MaterialsSummaryDialog } from './MaterialsSummaryDialog';
import { useOptionalAuth } from '../../state/AuthProvider';
import { DateField } from '../../components/DateField';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export const HIGHLIGHT_MS = 6000;

/** A month's read: each day's first rows and how many the day holds. */
type MonthCells = { appointments: CalendarAppointment[]; day_counts: { date: string; count: number }[] };

/** The tables a day's visits are read from: a change to any reloads the list. */
const VISIT_TABLES = ['appointment', 'visit_completion', 'appointment_service', 'appointment_material_used'] as const;
/** The reference list each table feeds (patient names, stock, the catalogue). */
const REFERENCE_TABLES: Record<string, string> = {
  staff: 'staff',
  user: 'staff',
  inventory_item: 'inventory',
  inventory_transaction: 'inventory',
  inventory_stock: 'inventory',
  service: 'services',
  service_material: 'services',
  treatment_plan_template: 'treatment plans',
};
const SCHEDULE_TABLES = [...VISIT_TABLES, ...Object.keys(REFERENCE_TABLES)];

/** The reference lists to read again after remote changes to these tables. */
function referenceLoadsFor(changed: ReadonlySet<string>): string[] {
  return [...new Set([...changed].map((type) => REFERENCE_TABLES[type]).filter((name): name is string => !!name))];
}

const ASSIGNMENT_BADGE: Record<string, string> = {
  pending: 'bg-amber-100 text-amber-800',
  declined: 'bg-red-100 text-red-800',
  delegated: 'bg-gray-200 text-gray-800',
};

type Reference = { users: LocalUser[]; mirror: MirroredMember[]; inventory: InventoryItem[]; services: BookableService[]; plans: PlanTemplate[] };

/** The reference lists the form needs, each named in the failure banner.
 *  No patient list: the schedule prints names looked up by id and the
 *  booking form's picker searches the core as staff type. */
const REFERENCE_LOADS: readonly { name: string; run: () => Promise<Partial<Reference>>; empty: Partial<Reference> }[] = [
  { name: 'staff', run: async () => ({ users: (await invokeCommand<LocalUser[] | null>('get_users')) ?? [] }), empty: {} },
  { name: 'members', run: async () => ({ mirror: (await invokeCommand<MirroredMember[] | null>('org_member_mirror_list')) ?? [] }), empty: { mirror: [] } },
  { name: 'inventory', run: async () => ({ inventory: (await invokeCommand<InventoryItem[] | null>('get_inventory_items')) ?? [] }), empty: { inventory: [] } },
  { name: 'services', run: async () => ({ services: (await invokeCommand<BookableService[] | null>('get_services_with_materials')) ?? [] }), empty: {} },
  {
    name: 'treatment plans',
    run: async () => ({ plans: (await invokeCommand<PlanTemplate[] | null>('list_treatment_plan_templates', { includeInactive: false })) ?? [] }),
    empty: { plans: [] },
  },
];

/** The whole record of a calendar or day-list row, as the range read of its
 *  day gives it (with the series fields the by-id read leaves out); null once
 *  it is gone. */
async function fullRecord(row: Pick<Appointment, 'id' | 'date'>): Promise<Appointment | null> {
  const day = (await invokeCommand<Appointment[] | null>('get_appointments', { from: row.date, to: row.date })) ?? [];
  return day.find((a) => a.id === row.id) ?? null;
}

export function AppointmentsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { hasPermission } = useAccess();
  const { hasSpecialty } = useSpecialty();
  const [params, setParams] = useSearchParams();
  const ids = useId();
  const begin = useLatestOnly();
  const [date, setDate] = useState(() => toDateKey());
  const [mode, setMode] = useState<'list' | 'calendar'>('list');
  const [view, setView] = useState<CalendarView>('week');
  const [member, setMember] = useState('');
  const [appointments, setAppointments] = useState<DayListAppointment[]>([]);
  // The calendar's days: brief rows, what the calendar draws.
  const [calendarRows, setCalendarRows] = useState<CalendarAppointment[]>([]);
  const [dayCounts, setDayCounts] = useState<ReadonlyMap<string, number> | undefined>(undefined);
  // The mode whose appointments are held: a date change in the calendar
  // keeps the days drawn while the new range is read.
  const [heldMode, setHeldMode] = useState<'list' | 'calendar' | null>(null);
  const [firstLoadDone, setFirstLoadDone] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);
  const [reference, setReference] = useState<Reference>({ users: [], mirror: [], inventory: [], services: [], plans: [] });
  const account = useOptionalAuth()?.user ?? null;
  const signedIn = useMemo(() => signedInPerson(account), [account]);
  const [failedRefs, setFailedRefs] = useState<string[]>([]);
  const [form, setForm] = useState<FormTarget | null>(null);
  const formRef = useLatest(form);
  const [cancelling, setCancelling] = useState<DayListAppointment | null>(null);
  const [managing, setManaging] = useState<DayListAppointment | null>(null);
  const [heldServiceLines, setHeldServiceLines] = useState<HeldServiceLines | null>(null);
  const [highlight, setHighlight] = useState<string | null>(null);
  const [completing, setCompleting] = useState<DayListAppointment | null>(null);
  const [summaryOf, setSummaryOf] = useState<DayListAppointment | null>(null);
  const deleting = useRef(false);
  const canCreate = hasPermission(Permissions.APPOINTMENTS_CREATE);
  const presetPatient = params.get('patient') ?? '';

  // The member a month's cells are read for (other views filter what they read).
  const monthMember = mode === 'calendar' && view === 'month' ? member : '';
  // Read again when the day, the mode or the calendar's view changes (with
  // the skeleton until it answers) and when told of a change (without).
  const readAppointments = useCallback(
    async () => {
      const isLatest = begin();
      try {
        // A month reads what its cells draw: each day's first rows (of the
        // member chosen) and each day's count, not every appointment.
        let counts: ReadonlyMap<string, number> | undefined;
        let list: CalendarAppointment[];
        if (mode === 'list') {
          // The day's brief rows: what the list draws and its row actions use.
          list = (await invokeCommand<DayListAppointment[] | null>('get_appointments_by_date', { date, brief: true })) ?? [];
        } else if (view === 'month') {
          const cells = await invokeCommand<MonthCells | null>('get_appointments', {
            ...visibleRange(date, view),
            brief: true,
            perDay: MONTH_CELL_LIMIT,
            staffId: monthMember || null,
          });
          list = cells?.appointments ?? [];
          counts = new Map((cells?.day_counts ?? []).map((c) => [c.date, c.count]));
        } else {
          list = (await invokeCommand<CalendarAppointment[] | null>('get_appointments', { ...visibleRange(date, view), brief: true })) ?? [];
        }
        if (!isLatest()) return;
        // The rows are drawn with their names, never first as unknown patients.
        // Names that could not be read are looked up again as rows draw.
        await loadPatientNames(list.map((a) => a.patient_id)).catch(() => {});
        if (!isLatest()) return;
        if (mode === 'list') setAppointments(list as DayListAppointment[]);
        else {
          setCalendarRows(list);
          setDayCounts(counts);
        }
        setHeldMode(mode);
        // An open form follows its visit's status (completed or cancelled on
        // another computer); the rows are brief, so the record is read.
        const edited = formRef.current?.kind === 'edit' ? formRef.current.appointment : null;
        const fresh = edited ? list.find((a) => a.id === edited.id) : undefined;
        if (edited && fresh && fresh.status !== edited.status) {
          // Unread, the form keeps what it shows; the next reload tries again.
          const record = await fullRecord(fresh).catch(() => null);
          if (record) setForm((f) => (f?.kind === 'edit' && f.appointment.id === record.id ? { kind: 'edit', appointment: record } : f));
        }
      } catch (error) {
        if (!isLatest()) return;
        setPageError(errorText(error));
      } finally {
        if (isLatest()) setFirstLoadDone(true);
      }
    },
    [begin, date, formRef, mode, view, monthMember],
  );
  const appointmentsRead = useRead(readAppointments);
  const loading = appointmentsRead.loading;
  const reloadAppointments = appointmentsRead.reload;
  const reload = useCallback(() => void reloadAppointments(), [reloadAppointments]);

  /** Reads the reference lists again: all of them, or only those named. The
   *  banner keeps naming a list left out that failed before. Of two reads of
   *  one list, the later one's answer is kept even when it comes first. */
  const referenceRound = useRef(new Map<string, number>());
  const loadReference = useCallback(async (only?: readonly string[]) => {
    const asked = only ? REFERENCE_LOADS.filter((load) => only.includes(load.name)) : REFERENCE_LOADS;
    const rounds = asked.map((load) => {
      const round = (referenceRound.current.get(load.name) ?? 0) + 1;
      referenceRound.current.set(load.name, round);
      return round;
    });
    const results = await Promise.allSettled(asked.map((load) => load.run()));
    const loads = asked.filter((load, i) => referenceRound.current.get(load.name) === rounds[i]);
    const failed: string[] = [];
    let next: Partial<Reference> = {};
    results.forEach((result, i) => {
      if (!loads.includes(asked[i])) return;
      if (result.status === 'fulfilled') next = { ...next, ...result.value };
      else {
        failed.push(asked[i].name);
        next = { ...next, ...asked[i].empty };
      }
    });
    setReference((current) => ({ ...current, ...next }));
    setFailedRefs((current) =>
      REFERENCE_LOADS.map((load) => load.name).filter((name) => (loads.some((load) => load.name === name) ? failed.includes(name) : current.includes(name))),
    );
  }, []);
  // Completing or correcting a visit moves stock only.
  const loadStock = useCallback(() => void loadReference(['inventory']), [loadReference]);

  useRead(useCallback(() => loadReference(REFERENCE_LOADS.map((load) => load.name)), [loadReference]));
  // The organization's roster is mirrored from the cloud after sign-in and
  // every while after: the members offered follow it.
  useEffect(() => {
    const onRoster = () => void loadReference(['members']);
    window.addEventListener(ROSTER_MIRRORED_EVENT, onRoster);
    return () => window.removeEventListener(ROSTER_MIRRORED_EVENT, onRoster);
  }, [loadReference]);

  useRemoteReload(SCHEDULE_TABLES, (changes) => {
    const changed = new Set(changes.map((c) => c.entityType));
    if (VISIT_TABLES.some((type) => changed.has(type))) reload();
    const lists = referenceLoadsFor(changed);
    if (lists.length > 0) void loadReference(lists);
  });

  // ?action=new opens the booking form once the first load has finished.
  const asksNew = firstLoadDone && params.get('action') === 'new';
  useOnChange([asksNew], () => {
    if (asksNew && canCreate) setForm({ kind: 'new', date });
  });
  useEffect(() => {
    if (!asksNew) return;
    const next = new URLSearchParams(params);
    next.delete('action');
    setParams(next, { replace: true });
  }, [asksNew, params, setParams]);

  useEffect(() => {
    if (!highlight) return undefined;
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight]);

  const shownPatientIds = useMemo(() => (mode === 'list' ? appointments : calendarRows).map((a) => a.patient_id), [appointments, calendarRows, mode]);
  const { fullName: patientName, firstName } = usePatientNames(shownPatientIds);
  const members = useMemo(() => assignableMembers(reference.users, reference.mirror, signedIn), [reference.users, reference.mirror, signedIn]);
  const memberName = (id: string) => members.find((m) => m.id === id)?.name ?? '';
  const shown = useMemo(() => (member ? appointments.filter((a) => a.staff_id === member) : appointments), [appointments, member]);
  // A busy day is drawn a few rows a frame, never in one long task.
  const rowsDrawn = useInSteps(shown.length);
  const byDate = useMemo(() => {
    const map = new Map<string, CalendarAppointment[]>();
    if (mode !== 'calendar') return map;
    for (const a of calendarRows) {
      if (member && a.staff_id !== member) continue;
      const list = map.get(a.date);
      if (list) list.push(a);
      else map.set(a.date, [a]);
    }
    for (const list of map.values()) list.sort((x, y) => (x.start_time < y.start_time ? -1 : x.start_time > y.start_time ? 1 : 0));
    return map;
  }, [calendarRows, member, mode]);

  const longDate = (key: string) =>
    new Intl.DateTimeFormat(localeOf(language), { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).format(parseDateKey(key));

  const remove = (a: DayListAppointment) => {
    confirm({
      title: t('appointments.deleteAppointment'),
      message: fillPlaceholders(t('appointments.deleteConfirm'), {
        patient: patientName(a.patient_id) ?? t('appointments.unknownPatient'),
        date: longDate(a.date),
        time: formatClockTime(a.start_time, t),
      }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        if (deleting.current) return;
        deleting.current = true;
        try {
          await invokeCommand('delete_appointment', { id: a.id });
          toast.success(t('appointments.deleted'), t('appointments.deletedDesc'));
          reload();
        } catch (error) {
          const text = errorText(error);
          setPageError(text);
          toast.error(t('common.error'), text);
        } finally {
          deleting.current = false;
        }
      },
    });
  };

  /** A calendar or day-list row is brief: the form opens on the whole record, series fields included. */
  const openRecord = async (row: CalendarAppointment) => {
    try {
      const record = await fullRecord(row);
      if (record) setForm({ kind: 'edit', appointment: record });
      else reload();
    } catch (error) {
      setPageError(errorText(error));
    }
  };

  const onSaved = (saved: Pick<Appointment, 'id' | 'date'>) => {
    setForm(null);
    // A booking may have reserved stock: the next form shows what is left.
    loadStock();
    setHighlight(saved.id);
    if (saved.date && saved.date !== date) setDate(saved.date);
    else reload();
  };

  return (
    <div className="space-y-6">
      <header className="flex flex-wrap items-end justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('appointments.title')}</h1>
          <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('appointments.subtitle')}</p>
        </div>
        <div className="flex flex-wrap items-end gap-3">
          {members.length > 0 && (
            <div>
              <label className="label" htmlFor={`${ids}-member`}>
                {t('appointments.member')}
              </label>
              <select id={`${ids}-member`} className="input" value={member} onChange={(e) => setMember(e.target.value)}>
                <option value="">{t('appointments.allMembers')}</option>
                {members.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                  </option>
                ))}
              </select>
            </div>
          )}
          <div role="group" aria-label={t('appointments.viewMode')} className="flex overflow-hidden rounded-md border border-gray-300 dark:border-gray-700">
            {(['list', 'calendar'] as const).map((m) => (
              <button
                key={m}
                type="button"
                aria-pressed={mode === m}
                className={`px-3 py-2 text-sm ${mode === m ? 'bg-primary-600 text-white' : 'hover:bg-gray-100 dark:hover:bg-gray-800'}`}
                onClick={() => setMode(m)}
              >
                {t(`appointments.${m}`)}
              </button>
            ))}
          </div>
          {canCreate && (
            <button type="button" className="btn-primary" onClick={() => setForm({ kind: 'new', date })}>
              <Plus aria-hidden="true" className="h-4 w-4" />
              {t('appointments.newAppointment')}
            </button>
          )}
        </div>
      </header>

      <GoogleCalendarOffer />
      {pageError && (
        <div role="alert" className="flex items-start gap-3 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
          <p className="flex-1">{pageError}</p>
          <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => reload()}>
            {t('common.retry')}
          </button>
          <button type="button" className="rounded p-1" aria-label={t('common.dismiss')} title={t('common.dismiss')} onClick={() => setPageError(null)}>
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        </div>
      )}
      {failedRefs.length > 0 && (
        <LoadFailedNotice message={fillPlaceholders(t('appointments.subFetchFailed'), { items: failedRefs.join(', ') })} onRetry={() => void loadReference()} />
      )}

      <div className="card flex flex-wrap items-center gap-3 p-3">
        <button type="button" className="btn-outline px-2 py-1" aria-label={t('appointments.previousDay')} title={t('appointments.previousDay')} onClick={() => setDate(stepDate(date, 'day', -1))}>
          <ChevronLeft aria-hidden="true" className="h-4 w-4" />
        </button>
        <DateField className="input w-32" aria-label={t('appointments.selectedDate')} value={date} onChange={(iso) => iso && setDate(iso)} />
        <span className="font-medium">{longDate(date)}</span>
        <button type="button" className="text-sm text-primary-700 underline dark:text-primary-300" onClick={() => setDate(toDateKey())}>
          {t('appointments.today')}
        </button>
        <button type="button" className="btn-outline px-2 py-1" aria-label={t('appointments.nextDay')} title={t('appointments.nextDay')} onClick={() => setDate(stepDate(date, 'day', 1))}>
          <ChevronRight aria-hidden="true" className="h-4 w-4" />
        </button>
      </div>

      {loading && (mode === 'list' || heldMode !== 'calendar') ? (
        <div role="status" aria-label={t('appointments.loading')}>
          <p className="sr-only">{t('appointments.loading')}</p>
          <SkeletonList rows={5} />
        </div>
      ) : mode === 'calendar' ? (
        <ScheduleCalendar
          byDate={byDate}
          dayCounts={dayCounts}
          date={date}
          view={view}
          onView={setView}
          onDate={setDate}
          onBook={(d, hour) => canCreate && setForm({ kind: 'new', date: d, hour })}
          onOpen={(a) => void openRecord(a)}
          patientName={patientName}
          firstName={firstName}
        />
      ) : shown.length === 0 ? (
        <div className="card flex flex-col items-center gap-2 p-10 text-center">
          <CalendarDays aria-hidden="true" className="h-10 w-10 text-gray-400" />
          <p className="font-medium">{t('appointments.noAppointments')}</p>
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('appointments.noAppointmentsHint')}</p>
          {canCreate && (
            <button type="button" className="btn-primary mt-2" onClick={() => setForm({ kind: 'new', date })}>
              {t('appointments.scheduleAppointment')}
            </button>
          )}
        </div>
      ) : (
        // One line a visit (two where the window is narrow): a day of ten or
        // more visits is seen whole at 1366x768.
        <ul className="space-y-1.5" aria-label={t('appointments.title')}>
          {shown.slice(0, rowsDrawn).map((a) => {
            const name = patientName(a.patient_id) ?? t('appointments.unknownPatient');
            const current = highlight === a.id;
            const open = a.status === 'scheduled' || a.status === 'confirmed';
            return (
              <li key={a.id} aria-current={current ? 'true' : undefined} className={`card flex flex-wrap items-center justify-between gap-x-4 gap-y-1 px-3 py-1.5 ${current ? 'ring-2 ring-primary-500' : ''}`}>
                <div className="flex min-w-0 flex-1 flex-wrap items-baseline gap-x-3 gap-y-0.5">
                  <span className="whitespace-nowrap text-sm font-medium tabular-nums text-gray-600 dark:text-gray-400">
                    {formatClockTime(a.start_time, t)} - {formatClockTime(a.end_time, t)}
                  </span>
                  <span className="font-semibold">{name}</span>
                  <span className="text-sm text-gray-600 dark:text-gray-400">{appointmentTypeLabel(t, a.appointment_type)}</span>
                  {a.staff_id && (memberName(a.staff_id) !== '' || (a.assignment_status && a.assignment_status !== 'accepted')) && (
                    <span className="flex items-center gap-1 text-sm text-gray-700 dark:text-gray-300">
                      <User aria-hidden="true" className="h-4 w-4" />
                      {memberName(a.staff_id)}
                      {a.assignment_status && a.assignment_status !== 'accepted' && (
                        <span className={`ml-1 rounded-full px-2 py-0.5 text-xs ${ASSIGNMENT_BADGE[a.assignment_status] ?? 'bg-gray-200 text-gray-800'}`}>
                          {assignmentStatusLabel(t, a.assignment_status)}
                        </span>
                      )}
                    </span>
                  )}
                  {a.notes && (
                    <span className="min-w-0 max-w-full truncate text-sm text-gray-600 dark:text-gray-400" title={a.notes}>
                      {a.notes}
                    </span>
                  )}
                </div>
                <div className="flex flex-wrap items-center gap-1.5">
                  <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${STATUS_BADGE[a.status] ?? 'bg-gray-100 text-gray-700'}`}>{appointmentStatusLabel(t, a.status)}</span>
                  {open && (
                    <RowAction icon={<ListPlus aria-hidden="true" className="h-4 w-4" />} text={t('appointments.services')} title={t('appointments.manageServices')} label={`${t('appointments.manageServices')}: ${name}`} onClick={() => setManaging(a)} />
                  )}
                  {open && (
                    <RowAction icon={<CheckCircle aria-hidden="true" className="h-4 w-4" />} text={t('completion.complete')} title={t('completion.title')} label={`${t('completion.title')}: ${name}`} onClick={() => setCompleting(a)} />
                  )}
                  {a.status === 'completed' && (
                    <RowAction icon={<Package aria-hidden="true" className="h-4 w-4" />} text={t('completion.materials')} title={t('completion.summaryTitle')} label={`${t('completion.materials')}: ${name}`} onClick={() => setSummaryOf(a)} />
                  )}
                  {open && (
                    <RowAction icon={<XCircle aria-hidden="true" className="h-4 w-4" />} text={t('appointments.cancel')} title={t('appointments.cancelAppointment')} label={`${t('appointments.cancelAppointment')}: ${name}`} onClick={() => setCancelling(a)} />
                  )}
                  <RowAction icon={<Pencil aria-hidden="true" className="h-4 w-4" />} text={t('common.edit')} title={t('common.edit')} label={`${t('common.edit')}: ${name}`} onClick={() => void openRecord(a)} />
                  <RowAction icon={<Trash2 aria-hidden="true" className="h-4 w-4" />} text={t('common.delete')} title={t('common.delete')} label={`${t('common.delete')}: ${name}`} onClick={() => remove(a)} danger />
                </div>
              </li>
            );
          })}
        </ul>
      )}

      {completing && (
        <CompleteAppointmentDialog
          appointment={completing}
          patientName={patientName(completing.patient_id) ?? t('appointments.unknownPatient')}
          items={reference.inventory}
          onClose={() => setCompleting(null)}
          onCompleted={() => {
            setCompleting(null);
            reload();
            loadStock();
          }}
          onFailed={() => {
            reload();
            loadStock();
          }}
          setPageError={setPageError}
        />
      )}
      {summaryOf && (
        <MaterialsSummaryDialog
          appointment={summaryOf}
          patientName={patientName(summaryOf.patient_id) ?? t('appointments.unknownPatient')}
          items={reference.inventory}
          onClose={() => setSummaryOf(null)}
          onStockMoved={loadStock}
          setPageError={setPageError}
        />
      )}
      {form && (
        <AppointmentForm
          target={form}
          members={members}
          membersUpdatedAt={reference.mirror[0]?.last_synced_at ?? null}
          presetPatient={presetPatient}
          dental={hasSpecialty('dental')}
          services={reference.services}
          templates={reference.plans}
          items={reference.inventory}
          heldServiceLines={heldServiceLines}
          onClose={() => setForm(null)}
          onSaved={onSaved}
          onServiceCreated={() => loadReference(['services'])}
          onPartlyCreated={() => {
            reload();
            loadStock();
          }}
          setPageError={setPageError}
        />
      )}
      {managing && (
        <ManageServicesDialog
          appointment={managing}
          patientName={patientName(managing.patient_id) ?? t('appointments.unknownPatient')}
          onClose={() => setManaging(null)}
          onLinesLoaded={setHeldServiceLines}
          setPageError={setPageError}
        />
      )}
      {cancelling && (
        <CancelAppointmentDialog
          appointment={cancelling}
          patientName={patientName(cancelling.patient_id) ?? t('appointments.unknownPatient')}
          onClose={() => setCancelling(null)}
          onCancelled={() => {
            setCancelling(null);
            reload();
          }}
          setPageError={setPageError}
        />
      )}
    </div>
  );
}

/** A visit's action: its icon, with its word where the window has room for it. */
function RowAction({ icon, text, title, label, onClick, danger }: { icon: ReactNode; text: string; title: string; label: string; onClick: () => void; danger?: boolean }) {
  return (
    <button type="button" className={`btn-outline px-2 py-1 text-xs ${danger ? 'text-red-700 dark:text-red-300' : ''}`} title={title} aria-label={label} onClick={onClick}>
      {icon}
      <span className="hidden xl:inline">{text}</span>
    </button>
  );
}
