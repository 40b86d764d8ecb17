// The dashboard's derived figures: revenue per currency, growth, trend,
// projection and margins, and the key-stat card colours.

import type { CurrencyTotal } from '../../components/CurrencyTotals';
import { normalizeCurrencyCode } from '../../i18n/money';
import { DEFAULT_CARD_COLORS, textColorOn, type Branding, type CardColors } from '../../lib/branding';

export type CurrencyAmount = { currency: string | null; amount: number | null };

/** Revenue grouped by currency: a code that is not three letters counts as
 *  the active currency; the active currency first, the others alphabetically. */
export function revenueGroups(list: readonly CurrencyAmount[] | null | undefined, active: string): CurrencyTotal[] {
  const sums = new Map<string, number>();
  for (const entry of list ?? []) {
    const code = normalizeCurrencyCode(entry?.currency) ?? active;
    const amount = typeof entry?.amount === 'number' && Number.isFinite(entry.amount) ? entry.amount : 0;
    sums.set(code, (sums.get(code) ?? 0) + amount);
  }
  return [...sums.entries()]
    .map(([currency, amount]) => ({ currency, amount }))
    .sort((a, b) => (a.currency === active ? -1 : b.currency === active ? 1 : a.currency < b.currency ? -1 : a.currency > b.currency ? 1 : 0));
}

export const amountIn = (groups: readonly CurrencyTotal[], code: string): number => groups.find((g) => g.currency === code)?.amount ?? 0;

export function growthRate(current: number, previous: number): number {
  if (previous === 0) return current > 0 ? 100 : 0;
  return ((current - previous) / Math.abs(previous)) * 100;
}

export type Trend = 'up' | 'down' | 'stable';

export function trendOf(current: number, previous: number): Trend {
  if (previous === 0) return current > 0 ? 'up' : 'stable';
  const change = growthRate(current, previous);
  return change > 5 ? 'up' : change < -5 ? 'down' : 'stable';
}

/** The least-squares line through the series evaluated one step past its end,
 *  never below 0. */
export function projectNext(values: readonly number[]): number {
  const n = values.length;
  if (n === 0) return 0;
  if (n === 1) return values[0];
  let sx = 0;
  let sy = 0;
  let sxy = 0;
  let sxx = 0;
  values.forEach((y, x) => {
    sx += x;
    sy += y;
    sxy += x * y;
    sxx += x * x;
  });
  const denominator = n * sxx - sx * sx;
  if (denominator === 0) return Math.max(0, sy / n);
  const slope = (n * sxy - sx * sy) / denominator;
  const intercept = (sy - slope * sx) / n;
  return Math.max(0, intercept + slope * n);
}

export type MonthPoint = { month: string; revenue_by_currency?: CurrencyAmount[] | null; cost?: number | null };

export type Insights = {
  revenue: number;
  lastRevenue: number;
  profit: number;
  lastProfit: number;
  revenueGrowth: number;
  profitGrowth: number;
  revenueTrend: Trend;
  profitTrend: Trend;
  projectedRevenue: number;
  projectedProfit: number;
  margin: number;
  averageMargin: number;
  /** Some month holds money in another currency: the figures cover the active one only. */
  activeCurrencyOnly: boolean;
};

const finite = (n: unknown): number => (typeof n === 'number' && Number.isFinite(n) ? n : 0);

/** The financial insights of a month series, oldest first, the last being this month. */
export function financialInsights(series: readonly MonthPoint[], active: string): Insights {
  const months = series.map((m) => {
    const groups = revenueGroups(m.revenue_by_currency, active);
    const revenue = amountIn(groups, active);
    return { revenue, profit: revenue - finite(m.cost), foreign: groups.some((g) => g.currency !== active && g.amount !== 0) };
  });
  const at = (k: number) => months[months.length - k];
  const revenue = at(1)?.revenue ?? 0;
  const lastRevenue = at(2)?.revenue ?? 0;
  const profit = at(1)?.profit ?? 0;
  const lastProfit = at(2)?.profit ?? 0;
  const margins = months.filter((m) => m.revenue > 0).map((m) => (m.profit / m.revenue) * 100);
  return {
    revenue,
    lastRevenue,
    profit,
    lastProfit,
    revenueGrowth: growthRate(revenue, lastRevenue),
    profitGrowth: growthRate(profit, lastProfit),
    revenueTrend: trendOf(revenue, lastRevenue),
    profitTrend: trendOf(profit, lastProfit),
    projectedRevenue: projectNext(months.map((m) => m.revenue)),
    projectedProfit: projectNext(months.map((m) => m.profit)),
    margin: revenue > 0 ? (profit / revenue) * 100 : 0,
    averageMargin: margins.length > 0 ? margins.reduce((a, b) => a + b, 0) / margins.length : 0,
    activeCurrencyOnly: months.some((m) => m.foreign),
  };
}

/** A rate with a leading "+" from 0 up; "-" when it is not a number. */
export function signedRate(rate: unknown, decimals: number): string {
  if (typeof rate !== 'number' || !Number.isFinite(rate)) return '-';
  return `${rate >= 0 ? '+' : ''}${rate.toFixed(decimals)}%`;
}

export function oneDecimal(value: unknown): string {
  return typeof value === 'number' && Number.isFinite(value) ? value.toFixed(1) : '-';
}

export type CardColor = { background: string; text: string; border: string };

/** A key-stat card's colours from the branding, each falling back to its default. */
export function kpiCardColor(branding: Branding, key: keyof CardColors): CardColor {
  const chosen = branding.card_colors?.[key];
  const background = typeof chosen === 'string' && /^#[0-9a-fA-F]{6}$/.test(chosen) ? chosen : DEFAULT_CARD_COLORS[key];
  return colorsFor(branding, background);
}

export function colorsFor(branding: Branding, background: string): CardColor {
  return { background, text: textColorOn(branding, background), border: `${background}4D` };
}
