// The CSV file of each report tab: its rows, its period row and its file name.
import type { CurrencyTotal } from '../../components/CurrencyTotals';
import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import { moneyRows, type DerivedMonth, type Overview } from './reportFigures';
import { csvText, plainCell, quotedCell, type ReportRange } from './reportsLogic';

export type PatientCostRow = {
  patient_id: string;
  patient_name: string;
  total_appointments: number;
  revenue_by_currency: { currency?: string | null; amount?: number | null }[];
  avg_cost_per_visit: number;
};
export type TopService = { appointment_type: string; service_name: string; count: number };
export type DentalReport = {
  completed_value: number;
  billed_totals: { currency?: string | null; amount?: number | null }[];
  acceptance_rate: number;
  planned_value: number;
  approved_value: number;
  planned_count: number;
  approved_count: number;
  completed_count: number;
  cancelled_count: number;
};

export type CsvInput =
  | { tab: 'overview'; overview: Overview }
  | { tab: 'revenue'; months: DerivedMonth[] }
  | { tab: 'appointments'; byType: { label: string; count: number }[] }
  | { tab: 'patients'; rows: { name: string; visits: number; revenue: number; avgCost: number }[] }
  | { tab: 'services'; rows: { service: string; type: string; count: number }[] }
  | { tab: 'dental'; report: DentalReport; billed: CurrencyTotal[] };

const FILE: Record<CsvInput['tab'], string> = {
  overview: 'overview_report.csv',
  revenue: 'revenue_report.csv',
  appointments: 'appointments_report.csv',
  patients: 'patients_report.csv',
  services: 'services_report.csv',
  dental: 'dental_report.csv',
};

/** The file name and text of a tab's export. */
export function reportCsv(input: CsvInput, t: Translate, active: string, range: ReportRange | null): { fileName: string; text: string } {
  const h = (key: string, fallback: string) => plainCell(t(key, fallback));
  const note = t('reports.csv.notThePicker', 'not the selected date range');
  const rangeText = range
    ? fillPlaceholders(t('reports.csv.range', '{start} to {end}'), { start: range.start, end: range.end })
    : t('reports.csv.allDates', 'All dates');
  const allTime = fillPlaceholders(t('reports.csv.allTime', 'All time ({note})'), { note });
  const rows: (string | number)[][] = [];
  let period = rangeText;
  switch (input.tab) {
    case 'overview': {
      rows.push([h('reports.csv.metric', 'Metric'), h('reports.csv.currency', 'Currency'), h('reports.csv.value', 'Value')]);
      const money: [string, string, CurrencyTotal[]][] = [
        ['reports.csv.totalRevenue', 'Total Revenue', input.overview.billed],
        ['reports.csv.totalPaid', 'Total Paid', input.overview.collected],
        ['reports.csv.outstanding', 'Outstanding', input.overview.outstanding],
        ['reports.csv.credit', 'Credit', input.overview.credit],
      ];
      for (const [key, fallback, totals] of money) {
        for (const total of moneyRows(totals, active)) rows.push([h(key, fallback), quotedCell(total.currency), total.amount]);
      }
      const counts: [string, string, number][] = [
        ['reports.csv.totalAppointments', 'Total Appointments', input.overview.appointments],
        ['reports.csv.appointmentsCompleted', 'Completed', input.overview.completed],
        ['reports.csv.appointmentsCancelled', 'Cancelled', input.overview.cancelled],
        ['reports.csv.newPatients', 'New Patients', input.overview.newPatients],
      ];
      for (const [key, fallback, count] of counts) rows.push([h(key, fallback), '', count]);
      break;
    }
    case 'revenue': {
      rows.push([
        h('reports.csv.month', 'Month'),
        h('reports.csv.currency', 'Currency'),
        h('reports.csv.revenue', 'Revenue'),
        h('reports.csv.cost', 'Cost'),
        h('reports.csv.profit', 'Profit'),
      ]);
      for (const m of input.months) {
        rows.push([quotedCell(m.month), quotedCell(active), m.activeRevenue, m.cost, m.profit ?? '']);
        for (const other of m.otherTotals) rows.push([quotedCell(m.month), quotedCell(other.currency), other.amount, '', '']);
      }
      const first = input.months[0]?.month;
      const last = input.months[input.months.length - 1]?.month;
      period =
        first && last
          ? fillPlaceholders(t('reports.csv.lastSixMonthsRange', '{from} to {to} (last 6 calendar months, {note})'), { from: first, to: last, note })
          : fillPlaceholders(t('reports.csv.lastSixMonths', 'Last 6 calendar months ({note})'), { note });
      break;
    }
    case 'appointments':
      rows.push([h('reports.csv.type', 'Type'), h('reports.csv.count', 'Count')]);
      for (const r of input.byType) rows.push([quotedCell(r.label), r.count]);
      break;
    case 'patients':
      rows.push([
        h('reports.csv.patient', 'Patient'),
        h('reports.csv.visits', 'Visits'),
        plainCell(fillPlaceholders(t('reports.csv.revenueIn', 'Revenue ({currency})'), { currency: active })),
        h('reports.csv.avgCost', 'Avg Cost'),
      ]);
      for (const r of input.rows) rows.push([quotedCell(r.name), r.visits, r.revenue, r.avgCost]);
      period = allTime;
      break;
    case 'services':
      rows.push([h('reports.csv.service', 'Service'), h('reports.csv.type', 'Type'), h('reports.csv.count', 'Count')]);
      for (const r of input.rows) rows.push([quotedCell(r.service), quotedCell(r.type), r.count]);
      break;
    case 'dental': {
      const r = input.report;
      rows.push([h('reports.csv.metric', 'Metric'), h('reports.csv.value', 'Value')]);
      rows.push([h('reports.csv.completedProduction', 'Completed production'), r.completed_value]);
      for (const total of moneyRows(input.billed, active)) {
        rows.push([plainCell(fillPlaceholders(t('reports.csv.billedToDate', 'Billed to date ({currency})'), { currency: total.currency })), total.amount]);
      }
      rows.push([h('reports.csv.caseAcceptance', 'Case acceptance'), quotedCell(`${Math.round(r.acceptance_rate * 100)}%`)]);
      rows.push([h('reports.csv.planned', 'Planned'), r.planned_count]);
      rows.push([h('reports.csv.approved', 'Approved'), r.approved_count]);
      rows.push([h('reports.csv.planCompleted', 'Completed'), r.completed_count]);
      rows.push([h('reports.csv.planCancelled', 'Cancelled'), r.cancelled_count]);
      period = allTime;
      break;
    }
  }
  return { fileName: FILE[input.tab], text: csvText(rows, t('reports.csv.period', 'Period'), period) };
}
