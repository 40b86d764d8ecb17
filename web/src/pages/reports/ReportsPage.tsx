import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Download } from 'lucide-react';
import { CurrencyTotals, formatTotal, sumByCurrency, type CurrencyTotal } from '../../components/CurrencyTotals';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { PatientSelect } from '../../components/PatientSelect';
import { SkeletonCards, SkeletonRegion } from '../../components/Skeleton';
import { useToast } from '../../components/Toast';
import { formatMonthLabel } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatCount, formatMoney, formatMoneyIn, practiceCurrency } from '../../i18n/money';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel } from '../../i18n/statusLabels';
import { commandExists, invokeCommand, isMissingCommand, rawErrorText } from '../../lib/commands';
import { pickSavePath } from '../../lib/dialogs';
import { writeTextFile } from '../../lib/files';
import { useSpecialty } from '../../state/SpecialtyProvider';
import {
  ageGroups,
  appointmentCounts,
  deriveMonth,
  invoiceStatusRows,
  NO_FIGURES,
  overviewFigures,
  percent1,
  rankCounts,
  type MonthlyTrend,
  type ReportFigures,
} from './reportFigures';
import { reportCsv, type CsvInput, type DentalReport, type PatientCostRow, type TopService } from './reportCsv';
import { computeDmft, resolveReportRange, type ChartFinding, type PeriodKind } from './reportsLogic';
import { DateField } from '../../components/DateField';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export { resolveReportRange } from './reportsLogic';

type Tab = 'overview' | 'revenue' | 'appointments' | 'patients' | 'services' | 'dental';

const PERIODS: [PeriodKind, string, string][] = [
  ['week', 'reports.last7Days', 'Last 7 Days'],
  ['month', 'reports.thisMonth', 'This Month'],
  ['quarter', 'reports.thisQuarter', 'This Quarter'],
  ['year', 'reports.thisYear', 'This Year'],
  ['custom', 'reports.custom', 'Custom'],
];
const APPOINTMENT_BAR: Record<string, string> = {
  completed: 'bg-green-500',
  scheduled: 'bg-blue-500',
  confirmed: 'bg-indigo-500',
  cancelled: 'bg-red-500',
  'no-show': 'bg-yellow-500',
};
const INVOICE_BAR: Record<string, string> = { sent: 'bg-blue-500', partial: 'bg-yellow-500', paid: 'bg-green-500', overdue: 'bg-red-500' };
const GENDER_BAR: Record<string, string> = { male: 'bg-blue-500', female: 'bg-pink-500', other: 'bg-purple-500' };


function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="card min-w-0 p-4">
      <p className="text-sm text-gray-500 dark:text-gray-400">{title}</p>
      {/* A four-card row on a window up to 1,535 px wide leaves an amount
          such as "USD 11,580.00" too little room at the larger size; a figure
          is broken only at its space, never inside. */}
      <div className="mt-1 text-xl font-semibold tabular-nums [overflow-wrap:break-word] 2xl:text-2xl">{children}</div>
    </div>
  );
}

function Panel({ title, note, children }: { title: string; note?: string; children: ReactNode }) {
  return (
    <section className="card p-4">
      <h2 className="font-semibold">{title}</h2>
      {note && <p className="text-xs text-gray-500 dark:text-gray-400">{note}</p>}
      <div className="mt-3 space-y-2">{children}</div>
    </section>
  );
}

function Bar({ label, value, width, color, opacity = 1 }: { label: ReactNode; value: ReactNode; width: number; color: string; opacity?: number }) {
  return (
    <div>
      <div className="flex justify-between text-sm">
        <span>{label}</span>
        <span>{value}</span>
      </div>
      <div className="h-2 rounded bg-gray-200 dark:bg-gray-700">
        <div className={`h-2 rounded ${color}`} style={{ width: `${Math.min(100, width)}%`, opacity }} />
      </div>
    </div>
  );
}

/** Reports over a chosen period, per tab, with the CSV export of the shown tab. */
/** A report that could not be read: the figures shown are incomplete. */
function BulkRetryNotice({ onRetry }: { onRetry: () => void }) {
  const { t } = useLanguage();
  return <LoadFailedNotice message={t('reports.bulkLoadFailedBanner', 'This report could not be loaded, so the figures below are incomplete.')} onRetry={onRetry} />;
}

const readDentalReportExists = () => commandExists('get_dental_report');

export function ReportsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { hasSpecialty } = useSpecialty();
  const active = practiceCurrency();
  const initial = resolveReportRange('month', new Date())!;
  const [tab, setTab] = useState<Tab>('overview');
  // The dental report is offered only once this build of the core can make it.
  const dentalReport = useRead(readDentalReportExists);
  const dentalReportExists = dentalReport.data ?? true;
  const [kind, setKind] = useState<PeriodKind>('month');
  const [start, setStart] = useState(initial.start);
  const [end, setEnd] = useState(initial.end);
  const [trends, setTrends] = useState<MonthlyTrend[]>([]);
  const [costRows, setCostRows] = useState<PatientCostRow[]>([]);
  const [figures, setFigures] = useState<ReportFigures>(NO_FIGURES);
  const [topServices, setTopServices] = useState<TopService[]>([]);
  const [servicesFailed, setServicesFailed] = useState(false);
  const [bulkFailed, setBulkFailed] = useState(false);
  const [exporting, setExporting] = useState(false);
  const servicesGeneration = useRef(0);

  const readBulk = useCallback(async () => {
    try {
      const [tr, pc] = await Promise.all([
        invokeCommand<MonthlyTrend[]>('get_monthly_trends'),
        invokeCommand<PatientCostRow[]>('get_patient_cost_analysis'),
      ]);
      setTrends(tr);
      setCostRows(pc);
      setBulkFailed(false);
    } catch (error) {
      setBulkFailed(true);
      toast.error(t('reports.loadFailed', 'Failed to load report data'), rawErrorText(error));
    }
  }, [t, toast]);
  // Read once; a change of language keeps what was read.
  const readBulkRef = useLatest(readBulk);
  const bulkRead = useRead(useCallback(() => readBulkRef.current(), [readBulkRef]));
  const loading = bulkRead.loading || bulkRead.reloading;
  const load = bulkRead.reload;

  // The period's figures, counted and summed by the core: no invoice,
  // appointment or patient row is sent to the page to be counted here.
  const figuresGeneration = useRef(0);
  const [figuresLoaded, setFiguresLoaded] = useState(false);
  const loadFigures = useCallback(() => {
    const generation = ++figuresGeneration.current;
    const args = start && end ? { dateFrom: start, dateTo: end } : {};
    invokeCommand<ReportFigures>('get_report_figures', args)
      .then((answer) => {
        if (generation !== figuresGeneration.current) return;
        setFigures(answer ?? NO_FIGURES);
        setFiguresLoaded(true);
      })
      .catch((error) => {
        if (generation !== figuresGeneration.current) return;
        setFiguresLoaded(true);
        setBulkFailed(true);
        toast.error(t('reports.loadFailed', 'Failed to load report data'), rawErrorText(error));
      });
  }, [start, end, t, toast]);
  useEffect(loadFigures, [loadFigures]);

  const loadServices = useCallback(() => {
    if (!start || !end) return;
    const generation = ++servicesGeneration.current;
    invokeCommand<TopService[]>('get_top_services', { dateFrom: start, dateTo: end })
      .then((rows) => {
        if (generation !== servicesGeneration.current) return;
        setTopServices(rows);
        setServicesFailed(false);
      })
      .catch(() => {
        if (generation !== servicesGeneration.current) return;
        setTopServices([]);
        setServicesFailed(true);
      });
  }, [start, end]);
  useEffect(loadServices, [loadServices]);

  const chooseKind = (next: PeriodKind) => {
    setKind(next);
    const range = resolveReportRange(next, new Date());
    if (range) {
      setStart(range.start);
      setEnd(range.end);
    }
  };

  const range = start && end ? { start, end } : null;
  const overview = useMemo(() => overviewFigures(figures, active), [figures, active]);
  const months = useMemo(() => trends.map((m) => deriveMonth(m, active)), [trends, active]);
  const byType = appointmentCounts(figures, 'appointment_type');
  const byStatus = appointmentCounts(figures, 'status');
  const dentalTab = hasSpecialty('dental') && dentalReportExists;
  if (!dentalTab && tab === 'dental') setTab('overview');
  const tabs: [Tab, string, string][] = [
    ['overview', 'reports.overview', 'Overview'],
    ['revenue', 'reports.revenue', 'Revenue'],
    ['appointments', 'reports.appointments', 'Appointments'],
    ['patients', 'reports.patients', 'Patients'],
    ['services', 'reports.services', 'Services'],
    ...(dentalTab ? [['dental', 'reports.dental', 'Dental'] as [Tab, string, string]] : []),
  ];
  const patientRevenue = (row: PatientCostRow) => sumByCurrency(row.revenue_by_currency ?? [], active).find((x) => x.currency === active)?.amount ?? 0;

  const exportCsv = async () => {
    if (exporting) return;
    const blocked = (tab === 'services' && servicesFailed) || (bulkFailed && ['overview', 'revenue', 'appointments', 'patients'].includes(tab));
    if (blocked) {
      toast.error(
        t('reports.exportFailed', 'Failed to export report'),
        t('reports.exportBlockedByLoadError', 'This report could not be loaded, so exporting it now would produce an empty file. Retry loading it first.'),
      );
      return;
    }
    setExporting(true);
    try {
      let input: CsvInput;
      if (tab === 'dental') {
        const report = await invokeCommand<DentalReport>('get_dental_report');
        input = { tab, report, billed: sumByCurrency(report.billed_totals ?? [], active) };
      } else if (tab === 'overview') input = { tab, overview };
      else if (tab === 'revenue') input = { tab, months };
      else if (tab === 'appointments') input = { tab, byType: byType.map((r) => ({ label: appointmentTypeLabel(t, r.key), count: r.count })) };
      else if (tab === 'patients')
        input = {
          tab,
          rows: costRows.map((r) => ({ name: r.patient_name, visits: r.total_appointments, revenue: patientRevenue(r), avgCost: r.avg_cost_per_visit })),
        };
      else input = { tab, rows: topServices.map((r) => ({ service: r.service_name, type: appointmentTypeLabel(t, r.appointment_type), count: r.count })) };
      const { fileName, text } = reportCsv(input, t, active, range);
      const path = await pickSavePath({ defaultPath: fileName, filters: [{ name: t('reports.csv.fileType', 'CSV Files'), extensions: ['csv'] }] });
      if (!path) return;
      await writeTextFile(path, text);
      toast.success(t('reports.exportSuccess', 'Report exported'), fileName);
    } catch (error) {
      toast.error(t('reports.exportFailed', 'Failed to export report'), rawErrorText(error));
    } finally {
      setExporting(false);
    }
  };

  const noData = <p className="text-sm text-gray-500 dark:text-gray-400">{t('reports.noData', 'No data available for this period')}</p>;
  const outstandingCard = (
    <Card title={t('reports.outstanding', 'Outstanding')}>
      <CurrencyTotals totals={overview.outstanding} />
      <p className="text-xs font-normal text-gray-500 dark:text-gray-400">{t('reports.pendingPayments', 'pending payments')}</p>
      {overview.credit.some((c) => c.amount > 0) && (
        <p className="text-xs font-normal text-gray-500 dark:text-gray-400">
          <CurrencyTotals totals={overview.credit} /> {t('billing.summaryCredit', 'in credit')}
        </p>
      )}
    </Card>
  );
  const statusPanel = (title: string) => (
    <Panel title={title}>
      {byStatus.length === 0
        ? noData
        : byStatus.map((r) => (
            <Bar
              key={r.key}
              label={appointmentStatusLabel(t, r.key)}
              value={`${formatCount(r.count, language)} (${percent1(r.count, overview.appointments)}%)`}
              width={(r.count / overview.appointments) * 100}
              color={APPOINTMENT_BAR[r.key] ?? 'bg-gray-400'}
            />
          ))}
    </Panel>
  );

  let body: ReactNode;
  if (tab === 'overview') {
    const invoiceStatus = invoiceStatusRows(figures, active);
    const invoiceCount = invoiceStatus.reduce((n, r) => n + r.count, 0);
    body = (
      <>
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-4">
          <Card title={t('reports.totalRevenue', 'Total Billed')}>
            <CurrencyTotals totals={overview.billed} />
            <p className="text-xs font-normal text-gray-500 dark:text-gray-400">
              <CurrencyTotals totals={overview.collected} /> {t('reports.collected', 'collected')}
            </p>
          </Card>
          <Card title={t('reports.appointments', 'Appointments')}>
            {overview.appointments}
            <p className="text-xs font-normal text-gray-500 dark:text-gray-400">
              {overview.completionRate.toFixed(1)}% {t('reports.completionRate', 'completion rate')}
            </p>
          </Card>
          <Card title={t('reports.newPatients', 'New Patients')}>
            {overview.newPatients}
            <p className="text-xs font-normal text-gray-500 dark:text-gray-400">{t('reports.inSelectedPeriod', 'in selected period')}</p>
          </Card>
          {outstandingCard}
        </div>
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          {statusPanel(t('reports.appointmentsByStatus', 'Appointments by Status'))}
          <Panel title={t('reports.invoiceStatus', 'Invoice Status')}>
            {invoiceStatus.length === 0
              ? noData
              : invoiceStatus.map(({ totals, ...r }) => {
                  return (
                    <Bar
                      key={r.key}
                      label={invoiceStatusLabel(t, r.key)}
                      value={`${formatCount(r.count, language)} (${totals.map((x) => formatTotal(x, totals.length, language)).join(', ')})`}
                      width={(r.count / invoiceCount) * 100}
                      color={INVOICE_BAR[r.key] ?? 'bg-gray-400'}
                    />
                  );
                })}
          </Panel>
        </div>
      </>
    );
  } else if (tab === 'revenue') {
    const anyRevenue = months.some((m) => m.totals.some((x) => x.amount > 0));
    const largest = Math.max(1, ...months.map((m) => m.activeRevenue));
    const scoped = months.some((m) => m.otherTotals.length > 0);
    const notStated = t(
      'reports.profitNotStated',
      'Profit is not stated for a month with revenue outside the clinic currency, because cost is recorded without a currency.',
    );
    const monthTotals = (totals: CurrencyTotal[]) => totals.map((x) => formatTotal(x, totals.length, language)).join(', ');
    body = (
      <>
        <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
          <Card title={t('reports.totalRevenue', 'Total Billed')}>
            <CurrencyTotals totals={overview.billed} />
          </Card>
          <Card title={t('reports.tableRevenue', 'Collected')}>
            <CurrencyTotals totals={overview.collected} />
          </Card>
          {outstandingCard}
        </div>
        <Panel title={t('reports.revenueTrends', 'Revenue Trends')} note={t('reports.last6moCollected', 'Payments collected, last 6 months')}>
          {!anyRevenue ? (
            noData
          ) : (
            <div className="flex h-40 items-end gap-2" data-testid="revenue-bars">
              {months.map((m) => {
                const height = m.activeRevenue > 0 ? Math.max(2, (m.activeRevenue / largest) * 100) : 0;
                const tip = `${formatMonthLabel(m.month, language)}: ${m.otherTotals.length > 0 ? monthTotals(m.totals) : formatMoney(m.activeRevenue, language)}`;
                return (
                  <div key={m.month} className="flex h-full flex-1 flex-col items-center justify-end" title={tip}>
                    <div className="w-full rounded-t bg-blue-500" style={{ height: `${height}%` }} />
                    <span className="mt-1 text-xs">{formatMonthLabel(m.month, language, true)}</span>
                  </div>
                );
              })}
            </div>
          )}
          <table className="w-full text-sm">
            <thead>
              <tr className="text-left">
                <th>{t('reports.tableMonth', 'Month')}</th>
                <th>{t('reports.tableRevenue', 'Collected')}</th>
                <th>{t('reports.tableCost', 'Cost')}</th>
                <th>{t('reports.tableProfit', 'Profit')}</th>
                <th>{t('reports.tableMargin', 'Margin')}</th>
              </tr>
            </thead>
            <tbody>
              {months.map((m) => (
                <tr key={m.month}>
                  <td>{formatMonthLabel(m.month, language)}</td>
                  <td>{m.otherTotals.length > 0 ? <CurrencyTotals totals={m.totals} /> : formatMoney(m.activeRevenue, language)}</td>
                  <td>{formatMoney(m.cost, language)}</td>
                  <td className={m.profit === null ? '' : m.profit >= 0 ? 'text-green-700 dark:text-green-400' : 'text-red-700 dark:text-red-400'} title={m.profit === null ? notStated : undefined}>
                    {m.profit === null ? '-' : formatMoney(m.profit, language)}
                  </td>
                  <td title={m.margin === null ? notStated : undefined}>{m.margin === null ? '-' : `${m.margin.toFixed(1)}%`}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {scoped && (
            <p className="text-xs text-gray-500 dark:text-gray-400">
              {t(
                'reports.revenueScopedNote',
                'Cost is recorded without a currency, so profit and margin are stated only for months billed entirely in the clinic currency. Other months list their revenue by currency and leave profit blank.',
              )}
            </p>
          )}
        </Panel>
      </>
    );
  } else if (tab === 'appointments') {
    body = (
      <>
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          <Panel title={t('reports.byType', 'By Type')}>
            {byType.length === 0
              ? noData
              : byType.map((r, i) => (
                  <Bar key={r.key} label={appointmentTypeLabel(t, r.key)} value={formatCount(r.count, language)} width={(r.count / byType[0].count) * 100} color="bg-blue-500" opacity={Math.max(0.1, 1 - i * 0.15)} />
                ))}
          </Panel>
          {statusPanel(t('reports.byStatus', 'By Status'))}
        </div>
        <Panel title={t('reports.monthlyAppointments', 'Monthly Appointments')} note={t('reports.fixedSixMonthWindow', 'Last 6 months, not the selected period')}>
          <table className="w-full text-sm">
            <thead>
              <tr className="text-left">
                <th>{t('reports.tableMonth', 'Month')}</th>
                <th>{t('reports.tableTotal', 'Total')}</th>
                <th>{t('reports.tableCompleted', 'Completed')}</th>
                <th>{t('reports.tableCancelled', 'Cancelled')}</th>
                <th>{t('reports.tableNoShow', 'No-show')}</th>
                <th>{t('reports.tableCompletionRate', 'Completion Rate')}</th>
              </tr>
            </thead>
            <tbody>
              {trends.map((m) => {
                const base = m.appointments_count - m.cancelled_count - m.no_show_count;
                return (
                  <tr key={m.month}>
                    <td>{formatMonthLabel(m.month, language)}</td>
                    <td>{formatCount(m.appointments_count, language)}</td>
                    <td>{formatCount(m.completed_count, language)}</td>
                    <td>{formatCount(m.cancelled_count, language)}</td>
                    <td>{formatCount(m.no_show_count, language)}</td>
                    <td>{base > 0 ? ((m.completed_count / base) * 100).toFixed(1) : '0.0'}%</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </Panel>
      </>
    );
  } else if (tab === 'patients') {
    const total = figures.new_patients.count;
    const genders = rankCounts(figures.new_patients.genders);
    const ages = ageGroups(figures.new_patients.age_groups);
    const cities = rankCounts(figures.new_patients.cities).slice(0, 8);
    const unknown = t('common.unknown', 'Unknown');
    body = (
      <>
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-3">
          <Panel title={t('reports.byGender', 'By Gender')}>
            {genders.length === 0
              ? noData
              : genders.map((r) => (
                  <Bar
                    key={r.key}
                    label={r.key === '' ? unknown : t(`patients.${r.key.toLowerCase()}`, r.key)}
                    value={`${formatCount(r.count, language)} (${percent1(r.count, total)}%)`}
                    width={(r.count / total) * 100}
                    color={GENDER_BAR[r.key.toLowerCase()] ?? 'bg-gray-400'}
                  />
                ))}
          </Panel>
          <Panel title={t('reports.byAgeGroup', 'By Age Group')}>
            {total === 0
              ? noData
              : ages.map((r) => (
                  <Bar key={r.key} label={r.key === 'Unknown' ? unknown : r.key} value={`${formatCount(r.count, language)} (${percent1(r.count, total)}%)`} width={(r.count / total) * 100} color="bg-blue-500" />
                ))}
          </Panel>
          <Panel title={t('reports.topCities', 'Top Cities')}>
            {cities.length === 0 ? (
              noData
            ) : (
              <ol className="space-y-1 text-sm">
                {cities.map((r, i) => (
                  <li key={r.key} className="flex justify-between">
                    <span>
                      {i + 1}. {r.key === '' ? unknown : r.key}
                    </span>
                    <span>{formatCount(r.count, language)}</span>
                  </li>
                ))}
              </ol>
            )}
          </Panel>
        </div>
        <Panel title={`${t('reports.topPatientsByRevenue', 'Top Patients by Revenue')} (${t('reports.allTimeHint', 'all time')})`}>
          {costRows.length === 0 ? (
            noData
          ) : (
            <table className="w-full text-sm">
              <thead>
                <tr className="text-left">
                  <th>#</th>
                  <th>{t('reports.tablePatient', 'Patient')}</th>
                  <th>{t('reports.tableVisits', 'Visits')}</th>
                  <th>{t('reports.tableTotalRevenue', 'Total Revenue')}</th>
                  <th>{t('reports.tableAvgVisit', 'Avg Cost/Visit')}</th>
                </tr>
              </thead>
              <tbody>
                {costRows.slice(0, 10).map((r, i) => (
                  <tr key={r.patient_id}>
                    <td>{i + 1}</td>
                    <td>{r.patient_name}</td>
                    <td>{r.total_appointments}</td>
                    <td>{formatMoney(patientRevenue(r), language)}</td>
                    <td>{formatMoney(r.avg_cost_per_visit, language)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </Panel>
      </>
    );
  } else if (tab === 'services') {
    body = (
      <Panel title={t('reports.topServices', 'Top Services')}>
        {servicesFailed
          ? <BulkRetryNotice onRetry={loadServices} />
          : topServices.length === 0
            ? <p className="text-sm text-gray-500 dark:text-gray-400">{t('reports.noServicesData', 'No services data available')}</p>
            : topServices.map((r, i) => (
                <Bar
                  key={`${r.appointment_type}-${r.service_name}`}
                  label={`${i + 1}. ${appointmentTypeLabel(t, r.appointment_type)}${r.service_name === 'N/A' ? '' : ` (${r.service_name})`}`}
                  value={formatCount(r.count, language)}
                  width={(r.count / topServices[0].count) * 100}
                  color="bg-blue-500"
                />
              ))}
      </Panel>
    );
  } else {
    body = <DentalTab active={active} onMissing={() => dentalReport.setData(() => false)} />;
  }

  return (
    <div className="space-y-4 p-6">
      <header className="flex flex-wrap items-start justify-between gap-3">
        <div>
          <h1 className="text-2xl font-bold">{t('reports.title', 'Reports & Analytics')}</h1>
          <p className="text-sm text-gray-500 dark:text-gray-400">{t('reports.subtitle', 'View business insights and analytics')}</p>
        </div>
        <button type="button" className="btn-primary inline-flex items-center gap-2" disabled={exporting} onClick={() => void exportCsv()}>
          <Download aria-hidden="true" className="h-4 w-4" />
          {t('reports.exportCsv', 'Export CSV')}
        </button>
      </header>
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div role="tablist" className="flex flex-wrap gap-1">
          {tabs.map(([id, key, fallback]) => (
            <button key={id} type="button" role="tab" aria-selected={tab === id} className={tab === id ? 'btn-primary' : 'btn-outline'} onClick={() => setTab(id)}>
              {t(key, fallback)}
            </button>
          ))}
        </div>
        <div className="flex flex-wrap items-end gap-2">
          <label className="label">
            {t('reports.dateRange', 'Date Range')}
            <select className="input" value={kind} onChange={(e) => chooseKind(e.target.value as PeriodKind)}>
              {PERIODS.map(([id, key, fallback]) => (
                <option key={id} value={id}>
                  {t(key, fallback)}
                </option>
              ))}
            </select>
          </label>
          {kind === 'custom' && (
            <>
              <DateField aria-label={t('reports.from', 'From')} value={start} max={end || undefined} onChange={setStart} />
              <span className="pb-2 text-sm">{t('reports.to', 'To')}</span>
              <DateField aria-label={t('reports.to', 'To')} value={end} min={start || undefined} onChange={setEnd} />
            </>
          )}
        </div>
      </div>
      {bulkFailed && tab !== 'services' && tab !== 'dental' && (
        <BulkRetryNotice
          onRetry={() => {
            void load();
            loadFigures();
          }}
        />
      )}
      {(loading || !figuresLoaded) && tab !== 'dental' ? (
        <SkeletonRegion label={t('reports.loading', 'Loading report data...')}>
          <SkeletonCards count={4} />
        </SkeletonRegion>
      ) : (
        body
      )}
    </div>
  );
}

/** The dental report of all time and the DMFT index of one patient, chosen
 *  from the patient list the card reads itself. `onMissing` is told when the
 *  core has no dental report at all. */
function DentalTab({ active, onMissing }: { active: string; onMissing: () => void }) {
  const { t, language } = useLanguage();
  const [report, setReport] = useState<DentalReport | null>(null);
  const [reportFailed, setReportFailed] = useState(false);
  const missing = useLatest(onMissing);
  const [patientId, setPatientId] = useState('');
  const [findings, setFindings] = useState<ChartFinding[] | null>(null);
  const [findingsFailed, setFindingsFailed] = useState(false);
  const findingsGeneration = useRef(0);

  const reportRead = useRead(
    useCallback(
      () =>
        invokeCommand<DentalReport>('get_dental_report')
          .then(setReport)
          .catch((error: unknown) => (isMissingCommand(error) ? missing.current() : setReportFailed(true))),
      [missing],
    ),
  );
  const loadReport = () => {
    setReportFailed(false);
    void reportRead.reload();
  };

  // Another patient's findings are read afresh, nothing of the last one's shown.
  useOnChange([patientId], () => {
    setFindings(null);
    setFindingsFailed(false);
  });
  const findingsRead = useRead(
    useCallback(async () => {
      const generation = ++findingsGeneration.current;
      if (!patientId) return;
      await invokeCommand<ChartFinding[]>('get_dental_conditions', { patientId })
        .then((rows) => generation === findingsGeneration.current && setFindings(rows))
        .catch(() => generation === findingsGeneration.current && setFindingsFailed(true));
    }, [patientId]),
  );
  const loadFindings = () => {
    setFindings(null);
    setFindingsFailed(false);
    void findingsRead.reload();
  };

  if (reportFailed) return <LoadFailedNotice onRetry={loadReport} />;
  if (!report) return <p className="text-sm">{t('common.loading', 'Loading...')}</p>;
  const billed = sumByCurrency(report.billed_totals ?? [], active);
  const dmft = findings ? computeDmft(findings) : null;
  const statusRows: [string, number, number | null][] = [
    ['planned', report.planned_count, report.planned_value],
    ['approved', report.approved_count, report.approved_value],
    ['completed', report.completed_count, report.completed_value],
    ['cancelled', report.cancelled_count, null],
  ];
  return (
    <div className="space-y-4">
      <p className="text-sm text-gray-500 dark:text-gray-400">{t('reports.dentalAllTime', 'Treatment plan, all time')}</p>
      <div className="grid grid-cols-1 gap-4 md:grid-cols-3">
        <Card title={t('reports.dentalProduction', 'Completed production')}>{formatMoneyIn(report.completed_value, language, active)}</Card>
        <Card title={t('reports.dentalBilled', 'Billed to date')}>
          <CurrencyTotals totals={billed} />
        </Card>
        <Card title={t('reports.dentalAcceptance', 'Case acceptance')}>
          {Math.round(report.acceptance_rate * 100)}%
          <p className="text-xs font-normal text-gray-500 dark:text-gray-400">
            {report.approved_count + report.completed_count} / {report.planned_count + report.approved_count + report.completed_count}
          </p>
        </Card>
      </div>
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <Panel title={t('reports.dentalStatusBreakdown', 'Plan items by status')}>
          <table className="w-full text-sm">
            <tbody>
              {statusRows.map(([status, count, value]) => (
                <tr key={status}>
                  <td>{t(`dental.status.${status}`, status)}</td>
                  <td>{count}</td>
                  <td>{value === null ? '' : formatMoneyIn(value, language, active)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </Panel>
        <Panel title={t('dental.dmft', 'DMFT')}>
          <PatientSelect value={patientId} onChange={setPatientId} label={t('dental.selectPatient', 'Select a patient')} />
          {!patientId ? (
            <p className="text-sm text-gray-500 dark:text-gray-400">{t('dental.dmftSelectHint', 'Select a patient to see their DMFT.')}</p>
          ) : findingsFailed ? (
            <LoadFailedNotice onRetry={loadFindings} />
          ) : !dmft ? (
            <p className="text-sm">{t('common.loading', 'Loading...')}</p>
          ) : (
            <>
              <dl className="grid grid-cols-4 gap-2 text-center" data-testid="dmft">
                {(
                  [
                    ['dental.dmftTotal', 'DMFT total', dmft.total],
                    ['dental.dmftDecayed', 'Decayed', dmft.decayed],
                    ['dental.dmftMissing', 'Missing', dmft.missing],
                    ['dental.dmftFilled', 'Filled', dmft.filled],
                  ] as const
                ).map(([key, fallback, value]) => (
                  <div key={key}>
                    <dt className="text-xs text-gray-500 dark:text-gray-400">{t(key, fallback)}</dt>
                    <dd className="text-xl font-semibold">{value}</dd>
                  </div>
                ))}
              </dl>
              <p className="text-xs text-gray-500 dark:text-gray-400">{t('dental.dmftHint', 'Permanent teeth only')}</p>
              <p className="text-xs text-gray-500 dark:text-gray-400">
                {t(
                  'dental.dmftExtractNote',
                  'Missing and to-extract teeth count under Missing unless the chart records another reason for the loss. Teeth charted before this was recorded still count.',
                )}
              </p>
            </>
          )}
        </Panel>
      </div>
    </div>
  );
}

