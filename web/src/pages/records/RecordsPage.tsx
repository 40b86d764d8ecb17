// The records page: the practice's visit history, one expandable card per
// appointment with what was done, billed and written, and the clinical notes
// written and edited here.

import { useCallback, useId, useState, type ReactNode } from 'react';
import { Link, useSearchParams } from 'react-router';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { CurrencyTotals } from '../../components/CurrencyTotals';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, pageWindow } from '../../components/pagination';
import { PatientSelect } from '../../components/PatientSelect';
import { SearchInput } from '../../components/SearchInput';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { formatMoney, formatMoneyIn } from '../../i18n/money';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel, recordTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { hasPage } from '../../shell/pages';
import { usePatientNames } from '../../state/patientNames';
import { RECORD_TYPE_TONE } from '../../components/recordTypeTone';
import { shownNoteContent, shownNoteTitle } from '../../lib/records/recordTemplate.service';
import { ClinicalNoteForm, type NoteVisit } from './ClinicalNoteForm';
import { quantityWithUnit } from '../../lib/quantity';
import { VISIT_PAGE_SIZE, invoicedTotals, isEmptyVisit, type HistoryPage, type Visit, type VisitNote } from './timeline';
import { errorText } from '../../lib/errorText';
import { DateField } from '../../components/DateField';
import { useRead } from '../../lib/useRead';

const STATUSES = ['scheduled', 'confirmed', 'completed', 'cancelled', 'no-show'] as const;
const STATUS_TONE: Record<string, string> = {
  scheduled: 'bg-blue-100 text-blue-800',
  confirmed: 'bg-blue-100 text-blue-800',
  completed: 'bg-green-100 text-green-800',
  cancelled: 'bg-red-100 text-red-800',
  'no-show': 'bg-amber-100 text-amber-800',
};

type Filters = { patient: string; from: string; to: string };

export function RecordsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const [params] = useSearchParams();
  const begin = useLatestOnly();
  const ids = useId();
  const [filters, setFilters] = useState<Filters>(() => ({ patient: params.get('patient') ?? '', from: '', to: '' }));
  const [history, setHistory] = useState<HistoryPage | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [expanded, setExpanded] = useState<string | null>(null);
  const [note, setNote] = useState<{ visit: NoteVisit; recordId?: string } | null>(null);

  // The core reads one page of the history and counts the rest, so that a
  // practice with years of visits costs what one page costs.
  const readHistory = useCallback(async () => {
    const isLatest = begin();
    try {
      const answer = await invokeCommand<HistoryPage | null>('list_appointment_history_page', {
        patientId: filters.patient || null,
        treatmentTemplateId: null,
        prescriptionTemplateId: null,
        dateFrom: filters.from || null,
        dateTo: filters.to || null,
        search: search === '' ? null : search,
        limit: VISIT_PAGE_SIZE,
        offset: page * VISIT_PAGE_SIZE,
      });
      if (!isLatest()) return;
      // A page that emptied meanwhile (its last visit removed) gives way to the last page there is.
      if (answer && answer.visits.length === 0 && answer.total > 0 && page > 0) {
        setPage(pageWindow(answer.total, VISIT_PAGE_SIZE, page).page);
        return;
      }
      setHistory(answer);
      setLoaded(true);
      setLoadFailed(false);
    } catch (error) {
      if (!isLatest()) return;
      setLoadFailed(true);
      toast.error(t('common.error'), errorText(error));
    }
  }, [begin, filters, search, page, t, toast]);
  const historyRead = useRead(readHistory);
  const loading = historyRead.loading || historyRead.reloading;
  const load = historyRead.reload;

  // A patient filter from the address that names nobody (removed, or never there).
  const chosenName = usePatientNames(filters.patient ? [filters.patient] : []);
  const unknownPatient = filters.patient !== '' && chosenName.loaded && chosenName.fullName(filters.patient) === null;
  const visits = history?.visits ?? [];
  const counts = history?.counts;
  const total = history?.total ?? 0;
  const pages = pageWindow(total, VISIT_PAGE_SIZE, page);
  const changeFilters = (change: (f: Filters) => Filters) => {
    setFilters(change);
    setPage(0);
  };
  const anyFilter = filters.patient !== '' || filters.from !== '' || filters.to !== '';
  const dateText = (date: string) => {
    const d = new Date(`${date}T00:00:00`);
    return Number.isNaN(d.getTime())
      ? date
      : new Intl.DateTimeFormat(localeOf(language), { month: 'short', day: 'numeric', year: 'numeric' }).format(d);
  };

  const deleteNote = (visit: Visit, record: VisitNote) => {
    confirm({
      title: t('records.deleteNote'),
      message: fillPlaceholders(t('records.deleteNoteConfirm'), {
        title: shownNoteTitle(t, record.title),
        date: dateText(visit.appointment_date),
        patient: visit.patient_name,
      }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_record', { id: record.id });
          await load();
          toast.success(fillPlaceholders(t('records.noteDeleted'), { title: shownNoteTitle(t, record.title) }));
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
      },
    });
  };

  const noteVisit = (v: Visit): NoteVisit => ({
    patient_id: v.patient_id,
    appointment_id: v.appointment_id,
    patient_name: v.patient_name,
    appointment_date: v.appointment_date,
  });
  const newAppointmentHref = filters.patient
    ? `/appointments?patient=${encodeURIComponent(filters.patient)}&action=new`
    : '/appointments?action=new';

  return (
    <div className="space-y-6">
      <header>
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('nav.records')}</h1>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">
          {[
            pluralize(t, 'records.chipVisits', total),
            pluralize(t, 'records.chipServices', counts?.services ?? 0),
            pluralize(t, 'records.chipTreatments', counts?.treatments ?? 0),
            pluralize(t, 'records.chipPrescriptions', counts?.prescriptions ?? 0),
          ].join(' · ')}
        </p>
      </header>

      <div className="grid grid-cols-2 gap-3 sm:grid-cols-4 lg:grid-cols-7">
        <Tile label={t('records.statVisits')} value={total} />
        {STATUSES.map((status) => (
          <Tile
            key={status}
            label={appointmentStatusLabel(t, status)}
            value={counts?.statuses[status] ?? 0}
            tone={STATUS_TONE[status]}
          />
        ))}
        <Tile label={t('records.statNotes')} value={counts?.notes ?? 0} />
      </div>

      {unknownPatient && (
        <div role="status" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900">
          {t('records.unknownPatientFilter')}
        </div>
      )}
      {loadFailed && <LoadFailedNotice message={t('records.historyLoadFailed')} onRetry={() => void load()} />}

      <div className="card grid gap-3 p-4 md:grid-cols-2 lg:grid-cols-4">
        <div className="md:col-span-2 lg:col-span-4">
          <SearchInput
            value={search}
            onChange={(v) => {
              setSearch(v);
              setPage(0);
            }}
            label={t('common.search')}
            placeholder={t('records.searchPlaceholder')}
            resultCount={total}
            totalCount={history?.unsearched ?? 0}
          />
        </div>
        <PatientSelect
          value={filters.patient}
          onChange={(id) => changeFilters((f) => ({ ...f, patient: id }))}
          label={t('records.filterByPatient')}
          emptyOptionLabel={t('records.allPatients')}
        />
        <div>
          <label className="label" htmlFor={`${ids}-from`}>
            {t('records.fromDate')}
          </label>
          <DateField id={`${ids}-from`} value={filters.from} max={filters.to || undefined} onChange={(iso) => changeFilters((f) => ({ ...f, from: iso }))} />
        </div>
        <div>
          <label className="label" htmlFor={`${ids}-to`}>
            {t('records.toDate')}
          </label>
          <DateField id={`${ids}-to`} value={filters.to} min={filters.from || undefined} onChange={(iso) => changeFilters((f) => ({ ...f, to: iso }))} />
        </div>
        {anyFilter && (
          <div className="flex items-end">
            <button type="button" className="btn-outline" onClick={() => changeFilters(() => ({ patient: '', from: '', to: '' }))}>
              {t('records.clearFilters')}
            </button>
          </div>
        )}
      </div>

      {loading && !loaded ? (
        <div role="status" aria-label={t('common.loading')} className="space-y-3">
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-16 animate-pulse rounded-md bg-gray-100 dark:bg-gray-800" />
          ))}
        </div>
      ) : (history?.unsearched ?? 0) === 0 && !loadFailed ? (
        <div className="card p-8 text-center">
          {anyFilter && (filters.from || filters.to || unknownPatient) ? (
            <>
              <p className="text-gray-700 dark:text-gray-300">{t('records.noMatch')}</p>
              <button type="button" className="btn-outline mt-4" onClick={() => changeFilters(() => ({ patient: '', from: '', to: '' }))}>
                {t('records.clearFilters')}
              </button>
            </>
          ) : (
            <>
              <p className="font-medium text-gray-900 dark:text-gray-100">{t('records.noHistory')}</p>
              <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('records.noHistoryHint')}</p>
              {hasPage('/appointments') && (
                <Link to={newAppointmentHref} className="btn-primary mt-4 inline-flex">
                  {t('records.newAppointment')}
                </Link>
              )}
            </>
          )}
        </div>
      ) : (
        <ul className="space-y-3">
          {visits.map((visit) => (
            <VisitCard
              key={visit.appointment_id}
              visit={visit}
              open={expanded === visit.appointment_id}
              onToggle={() => setExpanded((cur) => (cur === visit.appointment_id ? null : visit.appointment_id))}
              dateText={dateText}
              onAddNote={() => setNote({ visit: noteVisit(visit) })}
              onEditNote={(record) => setNote({ visit: noteVisit(visit), recordId: record.id })}
              onDeleteNote={(record) => deleteNote(visit, record)}
            />
          ))}
        </ul>
      )}
      <Pager page={pages.page} pageCount={pages.pageCount} onPageChange={setPage} label={t('records.visitPages')} />

      {note && (
        <ClinicalNoteForm
          visit={note.visit}
          recordId={note.recordId}
          onClose={() => setNote(null)}
          onSaved={() => {
            setNote(null);
            void load();
          }}
        />
      )}
    </div>
  );
}

function Tile({ label, value, tone }: { label: string; value: number; tone?: string }) {
  return (
    <div className={`card p-3 ${tone ?? ''}`}>
      <p className="text-xs font-medium">{label}</p>
      <p className="text-xl font-bold">{value}</p>
    </div>
  );
}

function VisitCard({
  visit,
  open,
  onToggle,
  dateText,
  onAddNote,
  onEditNote,
  onDeleteNote,
}: {
  visit: Visit;
  open: boolean;
  onToggle: () => void;
  dateText: (date: string) => string;
  onAddNote: () => void;
  onEditNote: (record: VisitNote) => void;
  onDeleteNote: (record: VisitNote) => void;
}) {
  const { t, language } = useLanguage();
  const totals = invoicedTotals(visit).filter((x) => x.amount > 0);
  const records = visit.records ?? [];
  const chips: [string, number][] = [
    ['records.chipServices', visit.services?.length ?? 0],
    ['records.chipTreatments', visit.treatment_plans?.length ?? 0],
    ['records.chipPrescriptions', visit.prescriptions?.length ?? 0],
    ['records.chipMaterials', visit.materials_used?.length ?? 0],
    ['records.chipInvoices', visit.invoices?.length ?? 0],
    ['records.chipNotes', records.length],
  ];
  const upcoming = visit.status === 'scheduled' || visit.status === 'confirmed';
  return (
    <li className="card">
      <button type="button" className="flex w-full items-start justify-between gap-3 p-4 text-left" aria-expanded={open} onClick={onToggle}>
        <span className="space-y-1">
          <span className="flex flex-wrap items-center gap-2">
            <span className="font-semibold text-gray-900 dark:text-gray-100">{visit.patient_name}</span>
            <span className="text-sm text-gray-600 dark:text-gray-400">
              {dateText(visit.appointment_date)}
              {visit.appointment_time ? ` · ${visit.appointment_time.slice(0, 5)}` : ''}
            </span>
            <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${STATUS_TONE[visit.status] ?? 'bg-gray-100 text-gray-700'}`}>
              {appointmentStatusLabel(t, visit.status)}
            </span>
            <span className="text-xs text-gray-500">{appointmentTypeLabel(t, visit.appointment_type)}</span>
          </span>
          <span className="block text-xs text-gray-600 dark:text-gray-400">
            {isEmptyVisit(visit) ? (
              <em>{t(upcoming ? 'records.upcomingNothing' : 'records.nothingRecorded')}</em>
            ) : (
              chips
                .filter(([, n]) => n > 0)
                .map(([key, n]) => pluralize(t, key, n))
                .join(' · ')
            )}
          </span>
        </span>
        <span className="flex items-center gap-2">
          {totals.length > 0 && (
            <span title={t('records.totalInvoiced')} className="text-sm font-medium">
              <CurrencyTotals totals={totals} />
            </span>
          )}
          <span aria-hidden="true">{open ? '▾' : '▸'}</span>
        </span>
      </button>
      {open && (
        <div className="space-y-4 border-t border-gray-200 p-4 dark:border-gray-800">
          <div className="grid gap-4 md:grid-cols-2">
            {visit.services?.length > 0 && (
              <Section title={t('records.sectionServices')}>
                {visit.services.map((s) => (
                  <li key={s.id}>
                    {s.service_name}
                    {s.quantity > 1 ? ` × ${s.quantity}` : ''} — {formatMoney((s.price_at_time ?? 0) * s.quantity, language)}
                  </li>
                ))}
              </Section>
            )}
            {visit.treatment_plans?.length > 0 && (
              <Section title={t('records.sectionTreatments')}>
                {visit.treatment_plans.map((p) => (
                  <li key={p.id}>
                    {p.template_name} ({fillPlaceholders(t('records.sessionOf'), { n: p.session_number, total: p.expected_sessions })})
                    {p.is_final_session === 1 ? ` ${t('records.completed')}` : ''}
                    {p.clinician_notes && <em className="block text-gray-600">{p.clinician_notes}</em>}
                  </li>
                ))}
              </Section>
            )}
            {visit.prescriptions?.length > 0 && (
              <Section title={t('records.sectionPrescriptions')}>
                {visit.prescriptions.map((p) => (
                  <li key={p.id}>
                    {p.template_name}
                    {p.dosage_override ? ` · ${p.dosage_override}` : ''}
                    {p.dispensed_quantity !== null ? ` · ${t('records.dispensed')} ${p.dispensed_quantity}` : ''}
                  </li>
                ))}
              </Section>
            )}
            {visit.materials_used?.length > 0 && (
              <Section title={t('records.sectionMaterials')}>
                {visit.materials_used.map((m) => (
                  <li key={m.id}>
                    {m.item_name}: {quantityWithUnit(t, m.quantity_used, m.item_unit)}
                  </li>
                ))}
              </Section>
            )}
            {visit.invoices?.length > 0 && (
              <Section title={t('records.sectionInvoices')}>
                {visit.invoices.map((i) => (
                  <li key={i.id}>
                    {hasPage('/billing') ? (
                      <Link to={`/billing?invoice=${encodeURIComponent(i.id)}`} className="text-primary-600 hover:underline" aria-label={fillPlaceholders(t('records.viewInvoice'), { number: i.invoice_number })}>
                        {i.invoice_number}
                      </Link>
                    ) : (
                      i.invoice_number
                    )}{' '}
                    {invoiceStatusLabel(t, i.status)} {formatMoneyIn(i.total_amount ?? 0, language, i.currency)}
                    {i.status !== 'cancelled' && (i.balance_due ?? 0) > 0 && (
                      <span className="text-red-700"> ({t('records.balance')} {formatMoneyIn(i.balance_due, language, i.currency)})</span>
                    )}
                  </li>
                ))}
              </Section>
            )}
          </div>
          {records.length > 0 && (
            <Section title={t('records.sectionNotes')}>
              {records.map((r) => (
                <li key={r.id} className="rounded-md border border-gray-200 p-3 dark:border-gray-800">
                  <div className="flex flex-wrap items-center justify-between gap-2">
                    <span className="flex items-center gap-2">
                      <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${RECORD_TYPE_TONE[r.record_type] ?? 'bg-gray-100 text-gray-700'}`}>
                        {recordTypeLabel(t, r.record_type)}
                      </span>
                      <span className="font-medium">{shownNoteTitle(t, r.title)}</span>
                    </span>
                    <span className="flex gap-2">
                      <button type="button" className="btn-outline px-2 py-1 text-xs" aria-label={`${t('common.edit')} ${shownNoteTitle(t, r.title)}`} onClick={() => onEditNote(r)}>
                        {t('common.edit')}
                      </button>
                      <button type="button" className="btn-outline px-2 py-1 text-xs text-red-700" aria-label={`${t('common.delete')} ${shownNoteTitle(t, r.title)}`} onClick={() => onDeleteNote(r)}>
                        {t('common.delete')}
                      </button>
                    </span>
                  </div>
                  <p className="mt-2 whitespace-pre-line text-sm">{shownNoteContent(t, r.content)}</p>
                </li>
              ))}
            </Section>
          )}
          {visit.notes && visit.notes.trim() !== '' && (
            <Section title={t('records.sectionAppointmentNotes')}>
              <li className="whitespace-pre-line">{visit.notes}</li>
            </Section>
          )}
          <button type="button" className="btn-primary" onClick={onAddNote}>
            {t('records.addNote')}
          </button>
        </div>
      )}
    </li>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section>
      <h3 className="text-xs font-semibold uppercase tracking-wide text-gray-500">{title}</h3>
      <ul className="mt-1 space-y-1 text-sm">{children}</ul>
    </section>
  );
}

export default RecordsPage;
