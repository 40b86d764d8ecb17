import { useLanguage } from '../i18n/LanguageProvider';
import type { Language } from '../i18n/language';
import { formatCurrencyCode, formatMoney, normalizeCurrencyCode, practiceCurrency } from '../i18n/money';

export { formatCurrencyCode } from '../i18n/money';

export type CurrencyTotal = { currency: string; amount: number };
export type CurrencyRate = { currency: string; percent: number };

function orderTotals(map: Map<string, number>, practice: string): CurrencyTotal[] {
  const codes = [...map.keys()].filter((c) => c !== practice).sort();
  if (map.has(practice)) codes.unshift(practice);
  return codes.map((currency) => ({ currency, amount: map.get(currency)! }));
}

/** Adds amounts per currency; entries without a valid code count in the
 *  practice currency. The practice currency comes first, then the others
 *  alphabetically. */
export function sumByCurrency(
  entries: Iterable<{ currency?: string | null; amount?: number | null }>,
  practice: string = practiceCurrency(),
): CurrencyTotal[] {
  const map = new Map<string, number>();
  for (const entry of entries) {
    const code = normalizeCurrencyCode(entry.currency) ?? practice;
    const amount = typeof entry.amount === 'number' && Number.isFinite(entry.amount) ? entry.amount : 0;
    map.set(code, (map.get(code) ?? 0) + amount);
  }
  return orderTotals(map, practice);
}

export function totalsBy<T>(
  items: Iterable<T>,
  currencyOf: (item: T) => string | null | undefined,
  amountOf: (item: T) => number | null | undefined,
  practice: string = practiceCurrency(),
): CurrencyTotal[] {
  const entries: { currency?: string | null; amount?: number | null }[] = [];
  for (const item of items) entries.push({ currency: currencyOf(item), amount: amountOf(item) });
  return sumByCurrency(entries, practice);
}

export function amountInPracticeCurrency(totals: readonly CurrencyTotal[], practice: string = practiceCurrency()): number {
  return totals.find((t) => t.currency === practice)?.amount ?? 0;
}

export function revenueInPracticeCurrency(
  stats: { revenue_by_currency?: { currency?: string | null; amount?: number | null }[] | null } | null | undefined,
  practice: string = practiceCurrency(),
): number {
  return amountInPracticeCurrency(sumByCurrency(stats?.revenue_by_currency ?? [], practice), practice);
}

/** Per currency of either list: the part as a percentage of the whole, 0
 *  where the whole is not above 0. */
export function ratesByCurrency(
  part: readonly CurrencyTotal[],
  whole: readonly CurrencyTotal[],
  practice: string = practiceCurrency(),
): CurrencyRate[] {
  const codes = new Map<string, number>();
  for (const t of [...part, ...whole]) codes.set(t.currency, 0);
  return orderTotals(codes, practice).map(({ currency }) => {
    const p = part.find((t) => t.currency === currency)?.amount ?? 0;
    const w = whole.find((t) => t.currency === currency)?.amount ?? 0;
    return { currency, percent: w > 0 ? (p / w) * 100 : 0 };
  });
}

/** The text of one total: practice money, or the amount with its code. */
export function formatTotal(total: CurrencyTotal | undefined, totalsCount: number, language: Language): string {
  const practice = practiceCurrency();
  if (!total) return formatMoney(0, language);
  if (totalsCount > 1 || total.currency.toUpperCase() !== practice.toUpperCase()) {
    return formatCurrencyCode(total.amount, language, total.currency);
  }
  return formatMoney(total.amount, language);
}

export function CurrencyTotals({ totals, className = '' }: { totals: readonly CurrencyTotal[]; className?: string }) {
  const { language, t } = useLanguage();
  if (totals.length <= 1) {
    return <span className={className}>{formatTotal(totals[0], totals.length, language)}</span>;
  }
  return (
    <span className={`inline-flex flex-col ${className}`} title={t('common.multiCurrencyHint')}>
      {totals.map((total) => (
        <span key={total.currency}>{formatCurrencyCode(total.amount, language, total.currency)}</span>
      ))}
    </span>
  );
}

export function CurrencyRates({ rates, className = '' }: { rates: readonly CurrencyRate[]; className?: string }) {
  const { t } = useLanguage();
  const pct = (r: CurrencyRate) => `${r.percent.toFixed(1)}%`;
  if (rates.length <= 1) return <span className={className}>{rates[0] ? pct(rates[0]) : pct({ currency: '', percent: 0 })}</span>;
  return (
    <span className={`inline-flex flex-col ${className}`} title={t('common.multiCurrencyHint')}>
      {rates.map((rate) => (
        <span key={rate.currency}>
          {rate.currency} {pct(rate)}
        </span>
      ))}
    </span>
  );
}
