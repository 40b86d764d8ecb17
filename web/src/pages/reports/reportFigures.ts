// The figures the reports page shows, worked out from the loaded rows. Money
// stays per currency; profit and margin are stated only for months whose
// revenue is all in the practice currency, since cost has no currency.
import { sumByCurrency, totalsBy, type CurrencyTotal } from '../../components/CurrencyTotals';
import { ageInYears } from '../../i18n/dates';
import type { Invoice } from '../../lib/types/billing';
import type { ReportRange } from './reportsLogic';

export type CurrencyAmount = { currency?: string | null; amount?: number | null };
export type MonthlyTrend = {
  month: string;
  revenue_by_currency: CurrencyAmount[];
  cost: number;
  appointments_count: number;
  completed_count: number;
  cancelled_count: number;
  no_show_count: number;
};
export type DerivedMonth = {
  month: string;
  totals: CurrencyTotal[];
  activeRevenue: number;
  otherTotals: CurrencyTotal[];
  cost: number;
  profit: number | null;
  margin: number | null;
};
export type ReportAppointment = { date: string; status: string; appointment_type: string };
export type ReportPatient = { created_at: string; gender?: string | null; date_of_birth?: string | null; city?: string | null };

export function deriveMonth(trend: MonthlyTrend, active: string): DerivedMonth {
  const totals = sumByCurrency(trend.revenue_by_currency ?? [], active);
  const activeRevenue = totals.find((x) => x.currency === active)?.amount ?? 0;
  const otherTotals = totals.filter((x) => x.currency !== active && x.amount !== 0);
  const cost = Number.isFinite(trend.cost) ? trend.cost : 0;
  if (otherTotals.length > 0) return { month: trend.month, totals, activeRevenue, otherTotals, cost, profit: null, margin: null };
  const profit = activeRevenue - cost;
  const margin = activeRevenue > 0 ? (profit / activeRevenue) * 100 : 0;
  return { month: trend.month, totals, activeRevenue, otherTotals, cost, profit, margin };
}

const inRange = (value: string | null | undefined, range: ReportRange | null) =>
  !range || (value != null && value >= range.start && value <= range.end);

const localDateOf = (text: string) => {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text.slice(0, 10);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

/** The rows of the period; without both dates, all of them. */
export function periodRows<I extends Pick<Invoice, 'issue_date'>, A extends ReportAppointment, P extends ReportPatient>(
  range: ReportRange | null,
  rows: { invoices: I[]; deletedInvoices: I[]; appointments: A[]; patients: P[] },
) {
  return {
    invoices: rows.invoices.filter((i) => inRange(i.issue_date, range)),
    deletedInvoices: rows.deletedInvoices.filter((i) => inRange(i.issue_date, range)),
    appointments: rows.appointments.filter((a) => inRange(a.date, range)),
    patients: rows.patients.filter((p) => inRange(p.created_at ? localDateOf(p.created_at) : null, range)),
  };
}

export type Overview = {
  billed: CurrencyTotal[];
  collected: CurrencyTotal[];
  outstanding: CurrencyTotal[];
  credit: CurrencyTotal[];
  appointments: number;
  completed: number;
  cancelled: number;
  newPatients: number;
  completionRate: number;
};

/** The overview figures of the period's rows; `collectedOf` gives an invoice's
 *  collected amount by its id. */
export function overviewFigures(
  period: { invoices: Invoice[]; deletedInvoices: Invoice[]; appointments: ReportAppointment[]; patients: unknown[] },
  collectedOf: (id: string) => number,
  active: string,
): Overview {
  const open = period.invoices.filter((i) => i.status !== 'cancelled');
  const paid = (i: Invoice) => i.amount_paid ?? 0;
  const completed = period.appointments.filter((a) => a.status === 'completed').length;
  const cancelled = period.appointments.filter((a) => a.status === 'cancelled').length;
  const base = period.appointments.filter((a) => a.status !== 'cancelled' && a.status !== 'no-show').length;
  return {
    billed: totalsBy(open, (i) => i.currency, (i) => i.total, active),
    collected: totalsBy([...period.invoices, ...period.deletedInvoices], (i) => i.currency, (i) => collectedOf(i.id), active),
    outstanding: totalsBy(open, (i) => i.currency, (i) => Math.max(0, i.total - paid(i)), active),
    credit: totalsBy(open, (i) => i.currency, (i) => Math.max(0, paid(i) - i.total), active),
    appointments: period.appointments.length,
    completed,
    cancelled,
    newPatients: period.patients.length,
    completionRate: base > 0 ? (completed / base) * 100 : 0,
  };
}

/** Counts per key, most frequent first, ties by key. */
export function countBy<T>(items: readonly T[], keyOf: (item: T) => string): { key: string; count: number }[] {
  const map = new Map<string, number>();
  for (const item of items) map.set(keyOf(item), (map.get(keyOf(item)) ?? 0) + 1);
  return [...map.entries()].map(([key, count]) => ({ key, count })).sort((a, b) => b.count - a.count || a.key.localeCompare(b.key));
}

export const AGE_GROUPS = ['0-17', '18-35', '36-50', '51-65', '65+'] as const;

/** Patients per age group; an "Unknown" group only when someone has no date of birth. */
export function ageGroups(patients: readonly ReportPatient[], today: Date): { key: string; count: number }[] {
  const counts = new Map<string, number>(AGE_GROUPS.map((g) => [g, 0]));
  let unknown = 0;
  for (const p of patients) {
    if (!p.date_of_birth) {
      unknown += 1;
      continue;
    }
    const age = ageInYears(p.date_of_birth, today);
    const group = age <= 17 ? '0-17' : age <= 35 ? '18-35' : age <= 50 ? '36-50' : age <= 65 ? '51-65' : '65+';
    counts.set(group, counts.get(group)! + 1);
  }
  const out = [...counts.entries()].map(([key, count]) => ({ key, count }));
  if (unknown > 0) out.push({ key: 'Unknown', count: unknown });
  return out;
}

/** Per-currency rows of a money figure; one row of 0 in the practice currency when empty. */
export function moneyRows(totals: readonly CurrencyTotal[], active: string): CurrencyTotal[] {
  return totals.length > 0 ? [...totals] : [{ currency: active, amount: 0 }];
}

export const percent1 = (value: number, whole: number) => (whole > 0 ? ((value / whole) * 100).toFixed(1) : '0.0');
