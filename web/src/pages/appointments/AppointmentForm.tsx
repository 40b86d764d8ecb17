// The appointment form: books a new appointment, possibly as a repeating
// series, with its priced services, planned materials and treatment-plan
// template, or edits one. While it is open it checks the chosen member's
// other bookings for overlaps; an overlap is shown, never enforced.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { AlertTriangle, Plus } from 'lucide-react';
import { formatClockTime } from '../../components/clockTime';
import { PatientSelect } from '../../components/PatientSelect';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLatestOnly } from '../../components/useLatestOnly';
import { toDateKey } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders } from '../../i18n/lookup';
import { appointmentStatusLabel, appointmentTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';
import { useOptionalAuth } from '../../state/AuthProvider';
import { notePatientName, usePatientNames } from '../../state/patientNames';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { Patient } from '../../lib/types/patients';
import { sendAssignmentNotice } from './assignmentNotice';
import {
  endAfter,
  endFromServices,
  endKeepingLength,
  feeValue,
  hasNegativeFee,
  isActiveService,
  plannedMaterialsToReserve,
  withService,
  type BookableService,
  type PlanItem,
  type PlanTemplate,
  type PlannedRow,
  type SelectedService,
} from './booking';
import { PlannedMaterialRows, QuickServiceDialog, SelectedServicesList, TemplateMaterialsBox } from './BookingSections';
import { repeatedAttachments, repeatedItemsText } from './duplicateAttachments';
import type { AppointmentPrescription } from './prescriptionPrint';
import { PrescriptionsSection } from './PrescriptionsSection';
import { TreatmentPlansSection, type PlanLink } from './TreatmentPlansSection';
import { serviceOptionLabel, type HeldServiceLines, type ServiceLine } from './visitServices';
import {
  APPOINTMENT_TYPES,
  DEFAULT_OCCURRENCES,
  RECURRENCE_PATTERNS,
  REMINDER_CHOICES,
  book,
  changedAppointmentFields,
  checkConflicts,
  createInput,
  editFormValues,
  formProblem,
  isLockedStatus,
  isSeriesMember,
  newFormValues,
  recurrenceDates,
  type Appointment,
  type ConflictCheck,
  type FormValues,
  type Member,
  type PendingCreate,
} from './schedule';
import { DateField } from '../../components/DateField';
import { TimeField } from '../../components/TimeField';
import { useOnChange } from '../../lib/useOnChange';

const PATTERN_KEYS: Record<string, string> = {
  none: 'appointments.repeatNone',
  daily: 'appointments.repeatDaily',
  weekly: 'appointments.repeatWeekly',
  biweekly: 'appointments.repeatBiweekly',
  monthly: 'appointments.repeatMonthly',
};
const LOCK_NOTE: Record<string, string> = {
  cancelled: 'appointments.statusLockedCancelled',
  completed: 'appointments.statusLockedCompleted',
  'no-show': 'appointments.statusLockedNoShow',
};
const SHOWN_CONFLICTS = 4;
const NO_LINES: readonly ServiceLine[] = [];

export type FormTarget = { kind: 'new'; date: string; hour?: number } | { kind: 'edit'; appointment: Appointment };
type Operatory = { id: string; name: string };
const NO_OPERATORIES: Operatory[] = [];

// One empty list for every render: the end time is worked out again only when
// the services really change.
const NO_SERVICES: readonly BookableService[] = [];

export function AppointmentForm({
  target,
  members,
  membersUpdatedAt,
  presetPatient,
  dental,
  services = NO_SERVICES,
  templates = [],
  items = [],
  heldServiceLines = null,
  onClose,
  onSaved,
  onServiceCreated = async () => {},
  onPartlyCreated,
  setPageError,
}: {
  target: FormTarget;
  members: readonly Member[];
  membersUpdatedAt: string | null;
  presetPatient: string;
  dental: boolean;
  /** The service catalogue with each service's materials. */
  services?: readonly BookableService[];
  /** The active treatment-plan templates. */
  templates?: readonly PlanTemplate[];
  /** The stock items, for planned materials and what is available of them. */
  items?: readonly PlanItem[];
  /** Service lines the page last loaded for some appointment; used only when they are this one's. */
  heldServiceLines?: HeldServiceLines | null;
  onClose: () => void;
  onSaved: (appointment: Pick<Appointment, 'id' | 'date'>) => void;
  onServiceCreated?: () => Promise<void>;
  onPartlyCreated: () => void;
  setPageError: (text: string | null) => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const user = useOptionalAuth()?.user ?? null;
  const ids = useId();
  const editing = target.kind === 'edit' ? target.appointment : null;
  const baseline = useMemo(
    () => (editing ? editFormValues(editing) : newFormValues(target.kind === 'new' ? target.date : '', presetPatient, target.kind === 'new' ? target.hour : undefined)),
    // The form opens once per target; later changes of the preset do not reset it.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- the form opens once per target (above)
    [target],
  );
  const [values, setValues] = useState<FormValues>(baseline);
  const [countText, setCountText] = useState(String(baseline.recurrence_count));
  const [saving, setSaving] = useState(false);
  const [conflicts, setConflicts] = useState<ConflictCheck | null>(null);
  const [checkFailed, setCheckFailed] = useState(false);
  const [seriesQuestion, setSeriesQuestion] = useState(false);
  const [quickPatient, setQuickPatient] = useState(false);
  const [quickService, setQuickService] = useState(false);
  const [selected, setSelected] = useState<SelectedService[]>([]);
  // A booking's end follows its services until the person types an end themself.
  const [endTyped, setEndTyped] = useState(false);
  const [plannedRows, setPlannedRows] = useState<PlannedRow[]>([]);
  const [plans, setPlans] = useState<readonly PlanLink[]>([]);
  const [prescriptions, setPrescriptions] = useState<readonly AppointmentPrescription[]>([]);
  const pending = useRef<PendingCreate | null>(null);
  const beginCheck = useLatestOnly();
  const locked = editing ? isLockedStatus(editing.status) : false;
  // Escape closes the innermost of the form's dialogs, and the form last.
  useEscapeKey(() => {
    if (seriesQuestion) setSeriesQuestion(false);
    else if (quickService) setQuickService(false);
    else if (quickPatient) setQuickPatient(false);
    else if (!saving) onClose();
  });
  const set = <K extends keyof FormValues>(key: K, value: FormValues[K]) => setValues((v) => ({ ...v, [key]: value }));
  // Moving the start moves the end with it, keeping the visit's length, until
  // the person types an end of their own.
  const moveStart = (start: string) =>
    setValues((v) => {
      const end = endTyped ? null : endKeepingLength(v.start_time, v.end_time, start);
      return end ? { ...v, start_time: start, end_time: end } : { ...v, start_time: start };
    });
  // A visit completed, cancelled or marked no-show on another computer while
  // its form is open: the form shows that status, locked.
  const editingStatus = editing?.status;
  useOnChange([editingStatus], () => {
    if (editingStatus && isLockedStatus(editingStatus)) setValues((v) => (v.status === editingStatus ? v : { ...v, status: editingStatus }));
  });
  useOnChange(
    [editing, endTyped, selected, services, values.start_time],
    () => {
      if (editing || endTyped) return;
      const end = endFromServices(values.start_time, selected, services);
      if (end) setValues((v) => (v.end_time === end ? v : { ...v, end_time: end }));
    },
    true,
  );

  // The names this form prints (the chosen patient, the conflicting
  // bookings'), looked up by id; the picker searches the core as staff type.
  const names = usePatientNames(useMemo(() => [values.patient_id, ...(conflicts?.conflicts ?? []).map((c) => c.patient_id)].filter(Boolean), [values.patient_id, conflicts]));
  const nameOf = (id: string) => names.fullName(id);
  // Whether the practice has any active patient to book, for the hint below.
  // Only a hint: unknown (editing, or the count failed), it is not shown.
  const activeRead = useRead(
    useCallback(
      () => (editing ? Promise.resolve(true) : invokeCommand<number>('search_patients_count', { query: '' }).then((n) => (n ?? 0) > 0, () => true)),
      [editing],
    ),
  );
  const anyActive = activeRead.data ?? true;

  // A new booking offers active patients only; a preset or earlier choice
  // that is not one of them (archived, removed) is cleared.
  const offeredId = editing ? '' : values.patient_id;
  const notOffered = useRead(
    useCallback(async () => {
      if (offeredId === '') return null;
      try {
        const p = await invokeCommand<Patient | null>('get_patient', { id: offeredId });
        return !p || p.is_active === 0 ? offeredId : null;
      } catch {
        // Unchecked, the choice stays; the core refuses a booking for an
        // inactive patient when it is saved.
        return null;
      }
    }, [offeredId]),
  ).data;
  useOnChange([notOffered], () => {
    if (notOffered) setValues((v) => (v.patient_id === notOffered ? { ...v, patient_id: '' } : v));
  });

  // Unread, the chair would show as none and a change would be made from a
  // wrong start: the failure is said.
  const showFailure = useLatest((e: unknown) => toast.error(t('common.error'), errorText(e)));
  const editingId = editing?.id ?? null;
  // Unread, the chairs offered are none.
  const readOperatories = useCallback(async (): Promise<Operatory[]> => {
    if (!editingId || !dental) return [];
    try {
      return (await invokeCommand<Operatory[] | null>('list_operatories')) ?? [];
    } catch {
      return [];
    }
  }, [editingId, dental]);
  const operatories = useRead(readOperatories).data ?? NO_OPERATORIES;
  const chairRead = useRead(
    useCallback(
      () =>
        editingId && dental
          ? invokeCommand<{ id: string } | string | null>('get_appointment_operatory', { appointmentId: editingId }).then(
              (o) => (typeof o === 'string' ? o : (o?.id ?? '')),
              (e: unknown) => {
                showFailure.current(e);
                return '';
              },
            )
          : Promise.resolve(''),
      [editingId, dental, showFailure],
    ),
  );
  const operatory = chairRead.data ?? '';
  const setOperatory = (next: string) => chairRead.setData(() => next);

  const dates = useMemo(
    () => (!editing && values.recurrence_pattern !== 'none' ? recurrenceDates(values.date, values.recurrence_pattern, values.recurrence_count, values.recurrence_end_date) : [values.date]),
    [editing, values.date, values.recurrence_pattern, values.recurrence_count, values.recurrence_end_date],
  );
  const datesKey = dates.join(',');

  // Fields not yet enough for a check show no conflict and no failed check.
  const checkable = !!values.staff_id && !!values.date && !!values.start_time && !!values.end_time && values.end_time > values.start_time;
  useOnChange([checkable], () => {
    if (checkable) return;
    setConflicts(null);
    setCheckFailed(false);
  });
  useEffect(() => {
    const isLatest = beginCheck();
    const { staff_id, start_time, end_time } = values;
    if (!checkable) return;
    checkConflicts(invokeCommand, datesKey.split(','), staff_id, start_time, end_time, editing?.id ?? null)
      .then((found) => {
        if (!isLatest()) return;
        setConflicts(found);
        setCheckFailed(false);
      })
      .catch(() => {
        if (!isLatest()) return;
        setConflicts(null);
        setCheckFailed(true);
      });
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the check reruns on the fields it reads, not on every keystroke elsewhere in the form
  }, [beginCheck, checkable, values.staff_id, values.date, values.start_time, values.end_time, datesKey, editing?.id]);

  const notifyIfLocal = async (appointmentId: string) => {
    const member = members.find((m) => m.id === values.staff_id);
    if (!member || !member.local) return;
    await sendAssignmentNotice(
      {
        memberId: member.id,
        appointmentId,
        assigner: user ? { firstName: user.firstName, lastName: user.lastName, email: user.email } : null,
        patientName: nameOf(values.patient_id),
        date: values.date,
        startTime: values.start_time,
      },
      t,
    );
  };

  // A refusal this form put on the page goes once a later save succeeds.
  const formError = useRef(false);
  const fail = (error: unknown) => {
    const text = errorText(error);
    formError.current = true;
    setPageError(text);
    toast.error(t('common.error'), text);
  };

  const saveEdit = async (appointment: Appointment, scope: 'series' | 'one') => {
    const input = changedAppointmentFields(baseline, values);
    let warned = false;
    if (scope === 'series') {
      // The core answers {parent_id, appointments, created_count}: the occurrences it changed.
      const answer = await invokeCommand<{ appointments?: Appointment[] | null } | null>('update_appointment_series', { id: appointment.id, input });
      const updated = answer?.appointments ?? [];
      if (updated.length === 0) {
        toast.warning(t('appointments.seriesNothingChanged'), t('appointments.seriesNothingChangedDesc'));
        return false;
      }
      if (!updated.some((a) => a.id === appointment.id)) {
        warned = true;
        toast.warning(t('appointments.seriesThisUnchanged'), fillPlaceholders(t('appointments.seriesThisUnchangedDesc'), { count: updated.length }));
      }
    } else {
      await invokeCommand<Appointment>('update_appointment', { id: appointment.id, input });
    }
    if ('staff_id' in input && values.staff_id) await notifyIfLocal(appointment.id);
    if (!warned) toast.success(t('appointments.updated'), t('appointments.updatedDesc'));
    return true;
  };

  const saveNew = async () => {
    const input = createInput(values, user?.id ?? null, selected.length > 0);
    const parent = await book(
      input,
      pending.current,
      {
        invoke: invokeCommand,
        keep: (p) => {
          pending.current = p;
        },
      },
      {
        services: selected.map((s) => ({ service_id: s.service_id, service_fee: feeValue(s.service_fee) })),
        materials: plannedMaterialsToReserve(plannedRows, (id) => items.find((i) => i.id === id)?.unit),
        addedBy: user?.id ?? null,
      },
    );
    try {
      await notifyIfLocal(parent.id);
    } catch (error) {
      console.error('Could not send the assignment notification:', error);
    }
    pending.current = null;
    toast.success(t('appointments.created'), t('appointments.createdDesc'));
    return parent;
  };

  const submit = async (scope?: 'series' | 'one') => {
    if (saving) return;
    const problem = formProblem(values) ?? (!editing && hasNegativeFee(selected) ? 'appointments.feeNegative' : null);
    if (problem) {
      formError.current = true;
      setPageError(t(problem));
      toast.error(t('common.error'), t(problem));
      return;
    }
    if (editing && !scope && isSeriesMember(editing)) {
      setSeriesQuestion(true);
      return;
    }
    setSaving(true);
    try {
      const clearRefusal = () => {
        if (!formError.current) return;
        formError.current = false;
        setPageError(null);
      };
      if (editing) {
        if (await saveEdit(editing, scope ?? 'one')) {
          clearRefusal();
          onSaved({ id: editing.id, date: values.date });
        }
      } else {
        const parent = await saveNew();
        clearRefusal();
        onSaved({ id: parent.id, date: values.date });
      }
    } catch (error) {
      fail(error);
      if (pending.current) onPartlyCreated();
    } finally {
      setSaving(false);
    }
  };

  const changeOperatory = async (next: string) => {
    if (!editing) return;
    const previous = operatory;
    setOperatory(next);
    try {
      await invokeCommand('set_appointment_operatory', { appointmentId: editing.id, operatoryId: next || null });
    } catch (error) {
      setOperatory(previous);
      toast.error(t('common.error'), errorText(error));
    }
  };

  const conflictTitle = () => {
    if (!conflicts) return '';
    const series = conflicts.dates > 1;
    const one = conflicts.conflicts.length === 1;
    const key = series ? (one ? 'appointments.conflictBannerTitleSeriesOne' : 'appointments.conflictBannerTitleSeries') : one ? 'appointments.conflictBannerTitleOne' : 'appointments.conflictBannerTitle';
    return fillPlaceholders(t(key), { count: conflicts.conflicts.length });
  };
  const statusChoices = ['scheduled', 'confirmed', 'no-show', ...(editing?.status === 'cancelled' ? ['cancelled'] : []), ...(editing?.status === 'completed' ? ['completed'] : [])];
  const today = toDateKey();
  const updatedText =
    membersUpdatedAt && !Number.isNaN(new Date(membersUpdatedAt).getTime())
      ? fillPlaceholders(t('appointments.memberListUpdated'), {
          date: new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(membersUpdatedAt))
            // The sentence brings its own full stop.
            .replace(/\.$/, ''),
        })
      : t('appointments.memberListMissing');
  const field = (name: string) => `${ids}-${name}`;
  const serviceLines = editing && heldServiceLines?.appointmentId === editing.id ? heldServiceLines.lines : NO_LINES;
  const repeated = editing ? repeatedAttachments(plans, prescriptions, serviceLines) : [];

  const activeServices = services.filter(isActiveService);
  // An edited visit keeps offering its own service after it left the active catalogue.
  const serviceChoices =
    editing && values.service_id !== '' && !activeServices.some((s) => s.id === values.service_id)
      ? [...activeServices, ...services.filter((s) => s.id === values.service_id)]
      : activeServices;
  /** Editing: the visit's service, and an end time its duration gives unless the visit is locked. */
  const chooseServiceTemplate = (id: string) => {
    const minutes = services.find((s) => s.id === id)?.default_duration;
    setValues((v) => {
      const next = { ...v, service_id: id };
      if (locked || typeof minutes !== 'number' || !(minutes > 0)) return next;
      const end = endAfter(v.start_time, minutes);
      return end ? { ...next, end_time: end } : next;
    });
  };
  /** Booking: the chosen service joins the selected ones at its base price. */
  const addChosenService = () => {
    const service = services.find((s) => s.id === values.service_id);
    if (!service) return;
    const next = withService(selected, service);
    if (!next) {
      toast.error(t('common.error'), t('appointments.serviceAlreadyAdded'));
      return;
    }
    setSelected(next);
    set('service_id', '');
  };
  const chosenTemplate = templates.find((tp) => tp.id === values.treatment_plan_template_id);
  const templateLabel = (tp: PlanTemplate) =>
    tp.expected_sessions > 1 ? `${tp.name} (${fillPlaceholders(t('treatmentPlans.sessionsCount'), { n: tp.expected_sessions })})` : tp.name;
  const serviceWithDuration = (s: BookableService) =>
    typeof s.default_duration === 'number' ? fillPlaceholders(t('appointments.serviceWithDuration'), { name: s.name, n: s.default_duration }) : s.name;
  const newServiceButton = (
    <button type="button" className="btn-outline whitespace-nowrap" aria-label={t('appointments.newServiceTitle')} onClick={() => setQuickService(true)}>
      <Plus aria-hidden="true" className="h-4 w-4" />
      {t('appointments.newService')}
    </button>
  );

  return (
    <Modal
      title={t(editing ? 'appointments.editAppointment' : 'appointments.newAppointment')}
      onClose={onClose}
      wide
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose} disabled={saving}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void submit()}>
            {saving ? t('common.loading') : t(editing ? 'common.save' : 'appointments.add')}
          </button>
        </>
      }
    >
      <form
        className="grid gap-4 sm:grid-cols-2"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        {repeated.length > 0 && (
          <p
            role="status"
            className="flex gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 sm:col-span-2 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100"
          >
            <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
            <span>{fillPlaceholders(t('appointments.duplicateAttachmentWarning'), { items: repeatedItemsText(repeated) })}</span>
          </p>
        )}
        <div className="sm:col-span-2">
          <FieldLabel htmlFor={field('patient')} required>
            {t('appointments.patient')}
          </FieldLabel>
          <div className="flex gap-2">
            <div className="flex-1">
              <PatientSelect
                id={field('patient')}
                value={values.patient_id}
                onChange={(id) => set('patient_id', id)}
                emptyOptionLabel={t('appointments.selectPatient')}
                disabled={!!editing}
              />
            </div>
            {!editing && (
              <button type="button" className="btn-outline whitespace-nowrap" onClick={() => setQuickPatient(true)}>
                <Plus aria-hidden="true" className="h-4 w-4" />
                {t('appointments.newPatient')}
              </button>
            )}
          </div>
          {!editing && !anyActive && <p className="mt-1 text-sm text-gray-600">{t('appointments.noPatients')}</p>}
        </div>

        {!editing && templates.length > 0 && (
          <div className="sm:col-span-2">
            <FieldLabel htmlFor={field('template')}>
              {t('appointments.treatmentPlanTemplate')} <span className="font-normal text-gray-500">{t('appointments.optional')}</span>
            </FieldLabel>
            <select
              id={field('template')}
              className={inputClass()}
              value={values.treatment_plan_template_id}
              onChange={(e) => set('treatment_plan_template_id', e.target.value)}
            >
              <option value="">{t('appointments.noTreatmentPlan')}</option>
              {templates.map((tp) => (
                <option key={tp.id} value={tp.id}>
                  {templateLabel(tp)}
                </option>
              ))}
            </select>
            <TemplateMaterialsBox template={chosenTemplate} items={items} />
          </div>
        )}

        {editing && dental && (
          <div>
            <FieldLabel htmlFor={field('operatory')}>{t('appointments.operatory')}</FieldLabel>
            <select id={field('operatory')} className={inputClass()} value={operatory} onChange={(e) => void changeOperatory(e.target.value)}>
              <option value="">{t('appointments.noOperatory')}</option>
              {operatories.map((o) => (
                <option key={o.id} value={o.id}>
                  {o.name}
                </option>
              ))}
            </select>
          </div>
        )}

        <div>
          <FieldLabel htmlFor={field('type')} required>
            {t('appointments.type')}
          </FieldLabel>
          <select id={field('type')} className={inputClass()} value={values.appointment_type} onChange={(e) => set('appointment_type', e.target.value)}>
            {!(APPOINTMENT_TYPES as readonly string[]).includes(values.appointment_type) && <option value={values.appointment_type}>{appointmentTypeLabel(t, values.appointment_type)}</option>}
            {APPOINTMENT_TYPES.map((type) => (
              <option key={type} value={type}>
                {appointmentTypeLabel(t, type)}
              </option>
            ))}
          </select>
        </div>

        {editing ? (
          <div>
            <FieldLabel htmlFor={field('service')}>{t('appointments.serviceTemplate')}</FieldLabel>
            <div className="flex gap-2">
              <select
                id={field('service')}
                className={`${inputClass()} min-w-0 flex-1`}
                value={values.service_id}
                aria-describedby={field('service-hint')}
                onChange={(e) => chooseServiceTemplate(e.target.value)}
              >
                <option value="">{t('appointments.noServiceTemplate')}</option>
                {serviceChoices.map((s) => (
                  <option key={s.id} value={s.id}>
                    {serviceWithDuration(s)}
                  </option>
                ))}
              </select>
              {newServiceButton}
            </div>
            <p id={field('service-hint')} className="mt-1 text-xs text-gray-500">
              {t('appointments.serviceTemplateHint')}
            </p>
          </div>
        ) : (
          <div className="sm:col-span-2">
            <FieldLabel htmlFor={field('service')}>{t('appointments.addService')}</FieldLabel>
            <div className="flex flex-wrap gap-2">
              <select id={field('service')} className={`${inputClass()} min-w-0 flex-1 basis-48`} value={values.service_id} onChange={(e) => set('service_id', e.target.value)}>
                <option value="">{t('appointments.selectServicePlaceholder')}</option>
                {activeServices.map((s) => (
                  <option key={s.id} value={s.id}>
                    {serviceOptionLabel({ ...s, base_price: s.base_price ?? 0 })}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="btn-outline whitespace-nowrap"
                aria-label={t('appointments.addService')}
                disabled={values.service_id === ''}
                onClick={addChosenService}
              >
                <Plus aria-hidden="true" className="h-4 w-4" />
                {t('appointments.add')}
              </button>
              {newServiceButton}
            </div>
          </div>
        )}
        {!editing && <SelectedServicesList selected={selected} onChange={setSelected} />}

        <div>
          <FieldLabel htmlFor={field('date')} required>
            {t('appointments.date')}
          </FieldLabel>
          <DateField id={field('date')} className={inputClass()} value={values.date} disabled={locked} onChange={(iso) => set('date', iso)} />
          {!editing && values.date !== '' && values.date < today && (
            <p role="status" className="mt-1 text-sm text-amber-700 dark:text-amber-300">
              {t('appointments.pastDateWarning')}
            </p>
          )}
        </div>
        <div>
          <FieldLabel htmlFor={field('start')} required>
            {t('appointments.startTime')}
          </FieldLabel>
          <TimeField id={field('start')} className={inputClass()} value={values.start_time} disabled={locked} onChange={moveStart} />
        </div>
        <div>
          <FieldLabel htmlFor={field('end')} required>
            {t('appointments.endTime')}
          </FieldLabel>
          <TimeField
            id={field('end')}
            className={inputClass()}
            value={values.end_time}
            disabled={locked}
            onChange={(time) => {
              setEndTyped(true);
              set('end_time', time);
            }}
          />
        </div>

        {editing && (
          <div className="sm:col-span-2">
            <FieldLabel htmlFor={field('status')}>{t('appointments.status')}</FieldLabel>
            <select id={field('status')} className={inputClass()} value={values.status} disabled={locked} onChange={(e) => set('status', e.target.value)}>
              {statusChoices.map((s) => (
                <option key={s} value={s}>
                  {appointmentStatusLabel(t, s)}
                </option>
              ))}
            </select>
            {locked && <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t(LOCK_NOTE[editing.status])}</p>}
            {!locked && values.status === 'no-show' && editing.status !== 'no-show' && (
              <p role="status" className="mt-1 text-sm text-amber-700 dark:text-amber-300">
                {t('appointments.noShowSaveWarning')}
              </p>
            )}
          </div>
        )}
        {editing && <TreatmentPlansSection appointmentId={editing.id} onLinks={setPlans} />}
        {editing && <PrescriptionsSection appointmentId={editing.id} onLinks={setPrescriptions} />}

        {!editing && (
          <div className="sm:col-span-2 grid gap-4 sm:grid-cols-3">
            <div>
              <FieldLabel htmlFor={field('repeat')}>{t('appointments.repeat')}</FieldLabel>
              <select id={field('repeat')} className={inputClass()} value={values.recurrence_pattern} onChange={(e) => set('recurrence_pattern', e.target.value)}>
                {RECURRENCE_PATTERNS.map((p) => (
                  <option key={p} value={p}>
                    {t(PATTERN_KEYS[p])}
                  </option>
                ))}
              </select>
            </div>
            {values.recurrence_pattern !== 'none' && (
              <>
                <div>
                  <FieldLabel htmlFor={field('until')}>{t('appointments.repeatEndDate')}</FieldLabel>
                  <DateField id={field('until')} className={inputClass()} min={values.date || undefined} value={values.recurrence_end_date} onChange={(iso) => set('recurrence_end_date', iso)} />
                </div>
                <div>
                  <FieldLabel htmlFor={field('count')}>{t('appointments.repeatCount')}</FieldLabel>
                  <input
                    id={field('count')}
                    type="number"
                    min={2}
                    max={52}
                    className={inputClass()}
                    value={countText}
                    aria-describedby={field('count-hint')}
                    onChange={(e) => {
                      setCountText(e.target.value);
                      const n = Number.parseInt(e.target.value, 10);
                      set('recurrence_count', Number.isFinite(n) && n > 0 ? n : DEFAULT_OCCURRENCES);
                    }}
                  />
                  <p id={field('count-hint')} className="mt-1 text-xs text-gray-500">
                    {t('appointments.repeatCountHint')}
                  </p>
                </div>
              </>
            )}
          </div>
        )}

        <div>
          <FieldLabel htmlFor={field('reminder')}>{t('appointments.reminder')}</FieldLabel>
          <select id={field('reminder')} className={inputClass()} value={values.reminder_minutes_before} onChange={(e) => set('reminder_minutes_before', Number(e.target.value))}>
            {REMINDER_CHOICES.map((r) => (
              <option key={r.minutes} value={r.minutes}>
                {t(r.key)}
              </option>
            ))}
          </select>
          <p className="mt-1 text-xs text-gray-500">{t('appointments.reminderHint')}</p>
        </div>

        <div>
          <FieldLabel htmlFor={field('member')}>{t('appointments.assignMember')}</FieldLabel>
          {members.length === 0 ? (
            <p id={field('member')} className="text-sm text-gray-600 dark:text-gray-400">
              {t('appointments.memberListMissing')}
            </p>
          ) : (
            <>
              <select id={field('member')} className={inputClass()} value={values.staff_id} onChange={(e) => set('staff_id', e.target.value)}>
                <option value="">{t('appointments.noAssignment')}</option>
                {members.map((m) => (
                  <option key={m.id} value={m.id}>
                    {m.name}
                  </option>
                ))}
              </select>
              <p className="mt-1 text-xs text-gray-500">{t('appointments.assignmentNote')}</p>
              <p className="mt-1 text-xs text-gray-500">{updatedText}</p>
            </>
          )}
        </div>

        {!editing && <PlannedMaterialRows rows={plannedRows} onChange={setPlannedRows} items={items} />}

        <div className="sm:col-span-2">
          <FieldLabel htmlFor={field('notes')}>{t('appointments.notes')}</FieldLabel>
          <textarea id={field('notes')} rows={3} className={inputClass()} placeholder={t('appointments.notesPlaceholder')} value={values.notes} onChange={(e) => set('notes', e.target.value)} />
        </div>

        {checkFailed && (
          <p role="alert" className="sm:col-span-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
            {t('appointments.conflictCheckFailed')}
          </p>
        )}
        {!checkFailed && conflicts && conflicts.conflicts.length > 0 && (
          <div role="alert" className="sm:col-span-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
            <p className="font-semibold">{conflictTitle()}</p>
            <ul className="my-2 list-disc pl-5">
              {conflicts.conflicts.slice(0, SHOWN_CONFLICTS).map((c) => (
                <li key={`${c.id}-${c.checkedDate}`}>
                  {conflicts.dates > 1 && `${c.checkedDate} `}
                  {formatClockTime(c.start_time, t)}-{formatClockTime(c.end_time, t)} {nameOf(c.patient_id) ?? t('common.unknown')}
                </li>
              ))}
              {conflicts.conflicts.length > SHOWN_CONFLICTS && <li>{fillPlaceholders(t('common.andMore'), { count: conflicts.conflicts.length - SHOWN_CONFLICTS })}</li>}
            </ul>
            <p>{t('appointments.conflictBannerHint')}</p>
          </div>
        )}
      </form>

      {seriesQuestion && editing && (
        <Modal title={t('appointments.seriesTitle')} onClose={() => setSeriesQuestion(false)}>
          <p className="text-sm">{t('appointments.seriesQuestion')}</p>
          <div className="flex flex-wrap justify-end gap-2">
            <button type="button" className="btn-outline" onClick={() => setSeriesQuestion(false)}>
              {t('common.cancel')}
            </button>
            <button
              type="button"
              className="btn-outline"
              onClick={() => {
                setSeriesQuestion(false);
                void submit('one');
              }}
            >
              {t('appointments.seriesOne')}
            </button>
            <button
              type="button"
              className="btn-primary"
              onClick={() => {
                setSeriesQuestion(false);
                void submit('series');
              }}
            >
              {t('appointments.seriesAll')}
            </button>
          </div>
        </Modal>
      )}

      {quickService && (
        <QuickServiceDialog
          onClose={() => setQuickService(false)}
          onCreated={async (service) => {
            await onServiceCreated();
            if (editing) set('service_id', service.id);
            else {
              setSelected((current) => withService(current, service) ?? current);
              set('service_id', '');
            }
            setQuickService(false);
            toast.success(t('appointments.serviceCreated'));
          }}
        />
      )}

      {quickPatient && (
        <QuickPatientDialog
          onClose={() => setQuickPatient(false)}
          onCreated={async (patient) => {
            notePatientName(patient);
            activeRead.setData(() => true);
            set('patient_id', patient.id);
            setQuickPatient(false);
            toast.success(t('appointments.patientCreated'));
          }}
        />
      )}
    </Modal>
  );
}

function QuickPatientDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (patient: Patient) => Promise<void> }) {
  const { t } = useLanguage();
  const toast = useToast();
  const ids = useId();
  const [first, setFirst] = useState('');
  const [last, setLast] = useState('');
  const [phone, setPhone] = useState('');
  const [busy, setBusy] = useState(false);
  const ready = first.trim() !== '' && last.trim() !== '';
  const create = async () => {
    if (busy) return;
    if (!ready) {
      toast.error(t('common.error'), t('appointments.namesRequired'));
      return;
    }
    setBusy(true);
    try {
      const patient = await invokeCommand<Patient>('create_patient', {
        input: { first_name: first.trim(), last_name: last.trim(), phone: phone.trim() || null },
      });
      await onCreated(patient);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title={t('appointments.newPatient')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={!ready || busy} onClick={() => void create()}>
            {t('appointments.create')}
          </button>
        </>
      }
    >
      <p className="text-sm text-gray-600 dark:text-gray-400">{t('appointments.quickPatientHint')}</p>
      <div>
        <FieldLabel htmlFor={`${ids}-first`} required>
          {t('appointments.firstName')}
        </FieldLabel>
        <input id={`${ids}-first`} className={inputClass()} value={first} onChange={(e) => setFirst(e.target.value)} />
      </div>
      <div>
        <FieldLabel htmlFor={`${ids}-last`} required>
          {t('appointments.lastName')}
        </FieldLabel>
        <input id={`${ids}-last`} className={inputClass()} value={last} onChange={(e) => setLast(e.target.value)} />
      </div>
      <div>
        <FieldLabel htmlFor={`${ids}-phone`}>{t('appointments.phone')}</FieldLabel>
        <input id={`${ids}-phone`} type="tel" className={inputClass()} value={phone} onChange={(e) => setPhone(e.target.value)} />
      </div>
    </Modal>
  );
}
