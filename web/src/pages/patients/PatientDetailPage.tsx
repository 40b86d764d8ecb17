import { useCallback, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Link, useNavigate, useParams, useSearchParams } from 'react-router';
import { AlertTriangle, ArrowLeft, Pencil } from 'lucide-react';
import { formatClockTime } from '../../components/clockTime';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { Spinner } from '../../components/Spinner';
import { useLatestOnly } from '../../components/useLatestOnly';
import { ageInYears, formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatMoney, formatMoneyIn } from '../../i18n/money';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { useRemoteReload } from '../../state/SyncedData';
import { hasPage } from '../../shell/pages';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { PatientDocumentsTab } from './PatientDocumentsTab';
import { PatientRecordsTab, type PatientRecord } from './PatientRecordsTab';
import { PatientAppointmentsTab, VisitTotals } from './PatientAppointments';
import type { Appointment } from '../../lib/types/appointments';
import { BillingTab } from './BillingTab';
import { FollowupsTab } from './FollowupsTab';
import { TreatmentProgress } from './TreatmentProgress';
import { identifierLabel, identifiersOfPatient } from './patientIdentifierTypes';
import { formatSince, quickLinks, tabFromParam, visibleQuickLinks, type DetailTab } from './patientDetail';
import { genderLabel } from '../../i18n/personLabels';
import { patientName } from './patientForm';
import type { HistoryVisit, Patient, PatientFollowup } from '../../lib/types/patients';
import { quantityWithUnit } from '../../lib/quantity';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export const HISTORY_PAGE_SIZE = 10;

/** The chart's sections whose data the core serves in this build. The
 *  appointments, records, billing and documents tabs, the totals and the
 *  treatment progress join once their commands exist. */
const SHOWN_TABS: readonly DetailTab[] = ['overview', 'history', 'appointments', 'records', 'billing', 'documents', 'followups'];

/** The tables the chart is read from. */
const CHART_TABLES = ['patient', 'appointment', 'visit_completion', 'appointment_service', 'patient_followup', 'record'] as const;


type ChartData = { history: HistoryVisit[]; followups: PatientFollowup[]; records: PatientRecord[]; appointments?: Appointment[] };

export function PatientDetailPage() {
  const { id = '' } = useParams();
  const { t, language } = useLanguage();
  const navigate = useNavigate();
  const { specialties } = useSpecialty();
  const [searchParams, setSearchParams] = useSearchParams();
  const begin = useLatestOnly();
  const [patient, setPatient] = useState<Patient | null>(null);
  const [data, setData] = useState<ChartData>({ history: [], followups: [], records: [] });
  const [state, setState] = useState<'loading' | 'ready' | 'failed'>('loading');
  const [pageError, setPageError] = useState<string | null>(null);
  const [failed, setFailed] = useState<string[]>([]);
  const [historyPage, setHistoryPage] = useState(0);

  const readChart = useCallback(async () => {
    const isLatest = begin();
    const [p, history, followups, records, appointments] = await Promise.allSettled([
      invokeCommand<Patient | null>('get_patient', { id }),
      invokeCommand<HistoryVisit[]>('get_patient_history', { patientId: id }),
      invokeCommand<PatientFollowup[]>('list_patient_followups', { patientId: id, includeCompleted: true }),
      invokeCommand<PatientRecord[]>('get_records_by_patient', { patientId: id }),
      invokeCommand<Appointment[]>('get_appointments_by_patient', { patientId: id }),
    ]);
    if (!isLatest()) return;
    const failures: string[] = [];
    if (history.status === 'rejected') failures.push('history');
    if (followups.status === 'rejected') failures.push('followups');
    if (records.status === 'rejected') failures.push('records');
    if (appointments.status === 'rejected') failures.push('appointments');
    setData({
      history: history.status === 'fulfilled' ? (history.value ?? []) : [],
      followups: followups.status === 'fulfilled' ? (followups.value ?? []) : [],
      records: records.status === 'fulfilled' ? (records.value ?? []) : [],
      appointments: appointments.status === 'fulfilled' ? (appointments.value ?? []) : [],
    });
    setFailed(failures);
    if (p.status === 'fulfilled' && p.value) {
      setPatient(p.value);
      setState('ready');
    } else {
      setPatient(null);
      setPageError(p.status === 'rejected' ? errorText(p.reason) : null);
      setState('failed');
    }
  }, [begin, id]);
  const chartRead = useRead(readChart);
  const busy = chartRead.loading || chartRead.reloading;
  const load = () => {
    setPageError(null);
    setFailed([]);
    return chartRead.reload();
  };

  // The chart follows what other computers change: the patient, their visits,
  // follow-ups and notes. Another patient's edit leaves it alone.
  useRemoteReload(CHART_TABLES, (changes) => {
    if (changes.some((c) => c.entityType !== 'patient' || c.entityId === id)) void load();
  });

  useOnChange([id], () => {
    setState('loading');
    setHistoryPage(0);
    setPageError(null);
    setFailed([]);
  });

  const tab = tabFromParam(searchParams.get('tab'), SHOWN_TABS);
  const chooseTab = (next: DetailTab) => {
    const params = new URLSearchParams(searchParams);
    if (next === 'overview') params.delete('tab');
    else params.set('tab', next);
    setSearchParams(params, { replace: true });
  };

  if (state === 'loading') {
    return (
      <div role="status" className="flex flex-col items-center justify-center gap-3 py-16 text-gray-600 dark:text-gray-400">
        <Spinner size="lg" />
        <p>{t('patients.loadingDetails')}</p>
      </div>
    );
  }

  if (state === 'failed' || !patient) {
    return (
      <div className="flex flex-col items-center justify-center gap-4 py-16 text-center" role="alert">
        <p className="text-lg font-semibold">{pageError ?? t('patients.notFound')}</p>
        <div className="flex gap-3">
          {pageError !== null && (
            <button type="button" className="btn-primary" onClick={() => void load()}>
              {t('common.retry')}
            </button>
          )}
          <Link to="/patients" className="btn-secondary">
            {t('patients.backToPatients')}
          </Link>
        </div>
      </div>
    );
  }

  const name = patientName(patient);
  const age = patient.date_of_birth ? ageInYears(patient.date_of_birth) : null;
  const links = visibleQuickLinks(quickLinks(patient.id), specialties, (path) => hasPage(path));
  const visits = paginate(data.history, HISTORY_PAGE_SIZE, historyPage);

  return (
    <div className="space-y-6" aria-busy={busy}>
      {failed.length > 0 && (
        <LoadFailedNotice
          message={fillPlaceholders(t('errors.subFetchFailed'), { items: failed.join(', ') })}
          onRetry={() => void load()}
        />
      )}

      <div className="flex flex-wrap items-start justify-between gap-4">
        <div className="flex items-start gap-3">
          <button
            type="button"
            className="mt-1 rounded-md p-2 text-gray-600 hover:bg-gray-100 dark:text-gray-300 dark:hover:bg-gray-800"
            aria-label={t('patients.backToPatients')}
            title={t('patients.backToPatients')}
            onClick={() => navigate('/patients')}
          >
            <ArrowLeft aria-hidden="true" className="h-5 w-5" />
          </button>
          <div>
            <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{name}</h1>
            <p className="text-sm text-gray-600 dark:text-gray-400">
              {t('patients.patientSince')} {formatSince(patient.created_at, language)}
              {age !== null && ` | ${age} ${t('patients.yearsOld')}`}
            </p>
          </div>
        </div>
        <div className="flex items-center gap-3">
          <Link to={`/patients?edit=${encodeURIComponent(patient.id)}`} className="btn-primary">
            <Pencil aria-hidden="true" className="h-4 w-4" />
            {t('patients.editPatient')}
          </Link>
          <span
            className={`rounded-full px-3 py-1 text-xs font-medium ${
              patient.is_active === 0
                ? 'bg-gray-200 text-gray-700 dark:bg-gray-700 dark:text-gray-200'
                : 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100'
            }`}
          >
            {patient.is_active === 0 ? t('patients.inactive') : t('patients.active')}
          </span>
        </div>
      </div>

      {patient.allergies && patient.allergies.trim() !== '' && (
        <div role="alert" className="flex gap-3 rounded-md border border-red-300 bg-red-50 p-4 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
          <AlertTriangle aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0" />
          <div>
            <p className="font-semibold">{t('patients.allergyAlert')}</p>
            <p className="whitespace-pre-line text-sm">{patient.allergies}</p>
          </div>
        </div>
      )}

      {links.length > 0 && (
        <nav aria-label={t('patients.quickActions')} className="flex flex-wrap items-center gap-2 text-sm">
          <span className="font-medium text-gray-700 dark:text-gray-300">{t('patients.quickActions')}:</span>
          {links.map((link) => (
            <Link key={link.href} to={link.href} className="btn-outline px-3 py-1">
              {t(link.labelKey)}
            </Link>
          ))}
        </nav>
      )}

      <VisitTotals appointments={data.appointments ?? []} />

      <Tabs tabs={SHOWN_TABS} current={tab} onChoose={chooseTab}>
        {tab === 'overview' && <OverviewTab patient={patient} />}
        {tab === 'history' && (
          <section className="space-y-4">
            <TreatmentProgress patientId={patient.id} />
            <h2 className="text-lg font-semibold">{t('patients.historyVisitsHeading')}</h2>
            {data.history.length === 0 ? (
              <p className="text-sm text-gray-500">{t('patients.noVisits')}</p>
            ) : (
              <ul className="space-y-3">
                {visits.items.map((visit) => (
                  <VisitCard key={visit.appointment_id} visit={visit} />
                ))}
              </ul>
            )}
            <Pager page={visits.page} pageCount={visits.pageCount} onPageChange={setHistoryPage} label={t('patients.visitPages')} />
          </section>
        )}
        {tab === 'appointments' && <PatientAppointmentsTab patientId={patient.id} appointments={data.appointments ?? []} />}
        {tab === 'records' && <PatientRecordsTab patientId={patient.id} records={data.records} />}
        {tab === 'billing' && <BillingTab patientId={patient.id} />}
        {tab === 'documents' && <PatientDocumentsTab patientId={patient.id} patientName={name} />}
        {tab === 'followups' && <FollowupsTab patientId={patient.id} followups={data.followups} onChanged={() => void load()} />}
      </Tabs>
    </div>
  );
}

/** Tabs in the keyboard pattern of a tab list: arrows, Home and End move between tabs. */
function Tabs({
  tabs,
  current,
  onChoose,
  children,
}: {
  tabs: readonly DetailTab[];
  current: DetailTab;
  onChoose: (tab: DetailTab) => void;
  children: ReactNode;
}) {
  const { t } = useLanguage();
  const base = useId();
  const refs = useRef<Record<string, HTMLButtonElement | null>>({});
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const index = tabs.indexOf(current);
    let next: number | null = null;
    if (e.key === 'ArrowRight') next = (index + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (index - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next === null) return;
    e.preventDefault();
    onChoose(tabs[next]);
    refs.current[tabs[next]]?.focus();
  };
  return (
    <div>
      <div role="tablist" aria-label={t('patients.tabsLabel')} className="flex flex-wrap gap-x-1 overflow-x-auto border-b border-gray-200 dark:border-gray-800">
        {tabs.map((tab) => (
          <button
            key={tab}
            ref={(el) => {
              refs.current[tab] = el;
            }}
            type="button"
            role="tab"
            id={`${base}-tab-${tab}`}
            aria-selected={tab === current}
            aria-controls={`${base}-panel`}
            tabIndex={tab === current ? 0 : -1}
            onClick={() => onChoose(tab)}
            onKeyDown={onKeyDown}
            className={`whitespace-nowrap border-b-2 px-3 py-2 text-sm font-medium xl:px-4 ${
              tab === current
                ? 'border-primary-600 text-primary-700 dark:text-primary-300'
                : 'border-transparent text-gray-600 hover:text-gray-900 dark:text-gray-400 dark:hover:text-gray-100'
            }`}
          >
            {t(`patients.${tab}`)}
          </button>
        ))}
      </div>
      <div role="tabpanel" id={`${base}-panel`} aria-labelledby={`${base}-tab-${current}`} tabIndex={0} className="pt-6 focus:outline-none">
        {children}
      </div>
    </div>
  );
}

function Card({ title, children, wide }: { title: string; children: ReactNode; wide?: boolean }) {
  return (
    <section className={`card p-4 ${wide ? 'md:col-span-2' : ''}`}>
      <h2 className="mb-3 text-base font-semibold">{title}</h2>
      <dl className="space-y-2 text-sm">{children}</dl>
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="grid grid-cols-3 gap-2">
      <dt className="text-gray-500 dark:text-gray-400">{label}</dt>
      <dd className="col-span-2 break-words">{children}</dd>
    </div>
  );
}

function OverviewTab({ patient }: { patient: Patient }) {
  const { t, language } = useLanguage();
  const identifiers = identifiersOfPatient(patient);
  const cityLine = [patient.city, patient.postal_code].filter((part) => part && part.trim()).join(', ');
  const country = patient.country?.trim() ?? '';
  return (
    <div className="grid grid-cols-1 gap-4 md:grid-cols-2">
      <Card title={t('patients.contactInformation')}>
        {patient.email && <Row label={t('patients.email')}>{patient.email}</Row>}
        {patient.phone && <Row label={t('patients.phone')}>{patient.phone}</Row>}
        {(patient.address || cityLine || country) && (
          <Row label={t('patients.address')}>
            {patient.address && <span className="block">{patient.address}</span>}
            {cityLine && <span className="block">{cityLine}</span>}
            {country && <span className="block">{country}</span>}
          </Row>
        )}
      </Card>
      <Card title={t('patients.medicalInformation')}>
        <Row label={t('patients.dateOfBirth')}>{patient.date_of_birth ? formatListDate(patient.date_of_birth, language) : '-'}</Row>
        <Row label={t('patients.gender')}>{genderLabel(t, patient.gender) || '-'}</Row>
        <Row label={t('patients.bloodTypeLabel')}>{patient.blood_type || '-'}</Row>
        <Row label={t('patients.allergies')}>
          {patient.allergies ? (
            <span className="whitespace-pre-line font-medium text-red-700 dark:text-red-300">{patient.allergies}</span>
          ) : (
            '-'
          )}
        </Row>
      </Card>
      {(patient.emergency_contact_name || patient.emergency_contact_phone) && (
        <Card title={t('patients.emergencyContactCard')}>
          {patient.emergency_contact_name && <Row label={t('patients.emergencyName')}>{patient.emergency_contact_name}</Row>}
          {patient.emergency_contact_phone && <Row label={t('patients.phone')}>{patient.emergency_contact_phone}</Row>}
        </Card>
      )}
      {identifiers.length > 0 && (
        <Card title={t('patients.identification')}>
          {identifiers.map((entry, index) => (
            <Row key={index} label={identifierLabel(entry.type, language)}>
              <span className="font-mono">{entry.value}</span>
            </Row>
          ))}
        </Card>
      )}
      {(patient.insurance_provider || patient.insurance_number) && (
        <Card title={t('patients.insurance')}>
          {patient.insurance_provider && <Row label={t('patients.provider')}>{patient.insurance_provider}</Row>}
          {patient.insurance_number && <Row label={t('patients.policyNumber')}>{patient.insurance_number}</Row>}
        </Card>
      )}
      {patient.notes && (
        <section className="card p-4 md:col-span-2">
          <h2 className="mb-3 text-base font-semibold">{t('patients.notes')}</h2>
          <p className="whitespace-pre-line text-sm">{patient.notes}</p>
        </section>
      )}
    </div>
  );
}

function Badge({ children, tone = 'gray' }: { children: ReactNode; tone?: 'gray' | 'green' | 'blue' | 'red' | 'amber' }) {
  const tones = {
    gray: 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-200',
    green: 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100',
    blue: 'bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100',
    red: 'bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-100',
    amber: 'bg-amber-100 text-amber-800 dark:bg-amber-900 dark:text-amber-100',
  } as const;
  return <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${tones[tone]}`}>{children}</span>;
}

const STATUS_TONE: Record<string, 'gray' | 'green' | 'blue' | 'red' | 'amber'> = {
  completed: 'green',
  confirmed: 'blue',
  scheduled: 'blue',
  cancelled: 'red',
  'no-show': 'amber',
  paid: 'green',
  overdue: 'red',
  partial: 'amber',
};

function VisitSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div>
      <h4 className="text-xs font-semibold uppercase tracking-wide text-gray-500">{title}</h4>
      <ul className="mt-1 space-y-0.5 text-sm">{children}</ul>
    </div>
  );
}

function VisitCard({ visit }: { visit: HistoryVisit }) {
  const { t, language } = useLanguage();
  return (
    <li className="card space-y-3 p-4">
      <div className="flex flex-wrap items-center gap-2">
        <span className="font-medium">
          {formatListDate(visit.appointment_date, language)}
          {visit.appointment_time && ` · ${formatClockTime(visit.appointment_time, t)}`}
        </span>
        <span className="text-sm text-gray-600 dark:text-gray-400">{appointmentTypeLabel(t, visit.appointment_type)}</span>
        <Badge tone={STATUS_TONE[visit.status] ?? 'gray'}>{appointmentStatusLabel(t, visit.status)}</Badge>
      </div>
      {visit.services.length > 0 && (
        <VisitSection title={t('patients.servicesPerformed')}>
          {visit.services.map((s) => (
            <li key={s.id}>
              {s.service_name}
              {s.quantity > 1 && ` × ${s.quantity}`} — {formatMoney((s.price_at_time ?? 0) * s.quantity, language)}
            </li>
          ))}
        </VisitSection>
      )}
      {visit.treatment_plans.length > 0 && (
        <VisitSection title={t('patients.treatmentPlanProgress')}>
          {visit.treatment_plans.map((p) => (
            <li key={p.id}>
              {p.template_name} ({fillPlaceholders(t('patients.historySessionN'), { n: p.session_number, total: p.expected_sessions })})
              {p.is_final_session === 1 && (
                <>
                  {' '}
                  <Badge tone="green">{t('patients.completed')}</Badge>
                </>
              )}
            </li>
          ))}
        </VisitSection>
      )}
      {visit.prescriptions.length > 0 && (
        <VisitSection title={t('patients.prescriptionsIssued')}>
          {visit.prescriptions.map((p) => (
            <li key={p.id}>
              {p.template_name}
              {p.dosage_override && ` · ${p.dosage_override}`}
              {p.dispensed_quantity !== null && ` · ${t('patients.historyDispensed')} ${p.dispensed_quantity}`}
            </li>
          ))}
        </VisitSection>
      )}
      {visit.materials_used.length > 0 && (
        <VisitSection title={t('patients.materialsUsed')}>
          {visit.materials_used.map((m) => (
            <li key={m.id}>
              {m.item_name}: {quantityWithUnit(t, m.quantity_used, m.item_unit)}
            </li>
          ))}
        </VisitSection>
      )}
      {visit.invoices.length > 0 && (
        <VisitSection title={t('patients.invoices')}>
          {visit.invoices.map((i) => (
            <li key={i.id} className="flex flex-wrap items-center gap-2">
              <span>{i.invoice_number}</span>
              <Badge tone={STATUS_TONE[i.status] ?? 'gray'}>{invoiceStatusLabel(t, i.status)}</Badge>
              <span>{formatMoneyIn(i.total_amount, language, i.currency)}</span>
              {i.status !== 'cancelled' && (i.balance_due ?? 0) > 0 && (
                <span className="text-red-600 dark:text-red-400">
                  ({t('patients.historyBalance')}: {formatMoneyIn(i.balance_due, language, i.currency)})
                </span>
              )}
            </li>
          ))}
        </VisitSection>
      )}
    </li>
  );
}
