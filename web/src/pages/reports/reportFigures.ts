// The figures the reports page shows, from the sums and counts the core made
// over the period's rows. Money
// stays per currency; profit and margin are stated only for months whose
// revenue is all in the practice currency, since cost has no currency.
import { sumByCurrency, totalsBy, type CurrencyTotal } from '../../components/CurrencyTotals';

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

/** What the core counts and sums over the period's rows (get_report_figures):
 *  money per status and stored currency, appointments per status and type,
 *  and the new patients' groups. */
export type InvoiceFigure = {
  status: string;
  currency: string | null;
  count: number;
  total: number | null;
  outstanding: number | null;
  credit: number | null;
  collected: number | null;
};
export type KeyCount = { key: string; count: number };
export type ReportFigures = {
  invoices: InvoiceFigure[];
  removed_collected: { currency: string | null; amount: number | null }[];
  appointments: { status: string; appointment_type: string; count: number }[];
  new_patients: { count: number; genders: KeyCount[]; age_groups: KeyCount[]; cities: KeyCount[] };
};

export const NO_FIGURES: ReportFigures = {
  invoices: [],
  removed_collected: [],
  appointments: [],
  new_patients: { count: 0, genders: [], age_groups: [], cities: [] },
};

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

/** The overview of the period: cancelled invoices count only in what was
 *  collected, as do removed patients' invoices. */
export function overviewFigures(figures: ReportFigures, active: string): Overview {
  const open = figures.invoices.filter((i) => i.status !== 'cancelled');
  const appointmentsWith = (keep: (status: string) => boolean) =>
    figures.appointments.filter((a) => keep(a.status)).reduce((n, a) => n + a.count, 0);
  const completed = appointmentsWith((s) => s === 'completed');
  const base = appointmentsWith((s) => s !== 'cancelled' && s !== 'no-show');
  return {
    billed: totalsBy(open, (i) => i.currency, (i) => i.total, active),
    collected: sumByCurrency(
      [...figures.invoices.map((i) => ({ currency: i.currency, amount: i.collected })), ...figures.removed_collected],
      active,
    ),
    outstanding: totalsBy(open, (i) => i.currency, (i) => i.outstanding, active),
    credit: totalsBy(open, (i) => i.currency, (i) => i.credit, active),
    appointments: appointmentsWith(() => true),
    completed,
    cancelled: appointmentsWith((s) => s === 'cancelled'),
    newPatients: figures.new_patients.count,
    completionRate: base > 0 ? (completed / base) * 100 : 0,
  };
}

/** Invoices per status, most frequent first (ties by status), each with its
 *  totals per currency. */
export function invoiceStatusRows(figures: ReportFigures, active: string): (KeyCount & { totals: CurrencyTotal[] })[] {
  return rankCounts(sumCounts(figures.invoices.map((i) => ({ key: i.status, count: i.count })))).map((r) => ({
    ...r,
    totals: totalsBy(figures.invoices.filter((i) => i.status === r.key), (i) => i.currency, (i) => i.total, active),
  }));
}

/** Appointments per status or per type, most frequent first, ties by key. */
export function appointmentCounts(figures: ReportFigures, by: 'status' | 'appointment_type'): KeyCount[] {
  return rankCounts(sumCounts(figures.appointments.map((a) => ({ key: a[by], count: a.count }))));
}

function sumCounts(rows: readonly KeyCount[]): KeyCount[] {
  const map = new Map<string, number>();
  for (const r of rows) map.set(r.key, (map.get(r.key) ?? 0) + r.count);
  return [...map.entries()].map(([key, count]) => ({ key, count }));
}

/** Most frequent first, ties by key. */
export function rankCounts(rows: readonly KeyCount[]): KeyCount[] {
  return [...rows].sort((a, b) => b.count - a.count || a.key.localeCompare(b.key));
}

export const AGE_GROUPS = ['0-17', '18-35', '36-50', '51-65', '65+'] as const;

/** Every age group in order with its count, and an "Unknown" group only
 *  when someone has no date of birth. */
export function ageGroups(counts: readonly KeyCount[]): KeyCount[] {
  const of = (key: string) => counts.find((c) => c.key === key)?.count ?? 0;
  const out = AGE_GROUPS.map((key) => ({ key, count: of(key) }));
  return of('Unknown') > 0 ? [...out, { key: 'Unknown', count: of('Unknown') }] : out;
}

/** Per-currency rows of a money figure; one row of 0 in the practice currency when empty. */
export function moneyRows(totals: readonly CurrencyTotal[], active: string): CurrencyTotal[] {
  return totals.length > 0 ? [...totals] : [{ currency: active, amount: 0 }];
}

export const percent1 = (value: number, whole: number) => (whole > 0 ? ((value / whole) * 100).toFixed(1) : '0.0');
