// Money formatting in the interface language and the practice currency.

import { currentLanguage, localeOf, type Language } from './language';

/** Trims and upper-cases; accepts only three letters A to Z. */
export function normalizeCurrencyCode(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  const code = text.trim().toUpperCase();
  return /^[A-Z]{3}$/.test(code) ? code : null;
}

let practice = 'USD';

/** The practice currency: "USD" until branding sets it. */
export function practiceCurrency(): string {
  return practice;
}

export function setPracticeCurrency(code: unknown): void {
  practice = normalizeCurrencyCode(code) ?? 'USD';
}

function finite(amount: unknown): number {
  return typeof amount === 'number' && Number.isFinite(amount) ? amount : 0;
}

function currencyFormatter(locale: string, code: string, display: 'symbol' | 'code'): Intl.NumberFormat | null {
  try {
    return new Intl.NumberFormat(locale, { style: 'currency', currency: code, currencyDisplay: display });
  } catch {
    return null;
  }
}

/** Formats an amount in the given currency; a missing or invalid code means
 *  the practice currency, and a code the formatter refuses falls back to USD. */
export function formatMoneyIn(amount: unknown, language: Language = currentLanguage(), code?: string | null): string {
  const locale = localeOf(language);
  const wanted = normalizeCurrencyCode(code) ?? practice;
  const formatter = currencyFormatter(locale, wanted, 'symbol') ?? currencyFormatter(locale, 'USD', 'symbol')!;
  return formatter.format(finite(amount));
}

/** Formats an amount in the practice currency. */
export function formatMoney(amount: unknown, language: Language = currentLanguage()): string {
  return formatMoneyIn(amount, language, practice);
}

/** Formats with the currency code instead of a symbol; when the formatter
 *  refuses the code: the code, a blank and the amount with two decimals. */
export function formatCurrencyCode(amount: unknown, language: Language, code: string): string {
  const value = finite(amount);
  const formatter = currencyFormatter(localeOf(language), code, 'code');
  if (!formatter) return `${code} ${value.toFixed(2)}`;
  return formatter.format(value);
}

/** An amount in the interface language with the decimals and separators of
 *  its currency but without the currency itself ("-7,451.65"), for a table
 *  whose column heading names the currency once; a missing or invalid code
 *  means the practice currency. */
export function formatAmountWithoutCurrency(amount: unknown, language: Language = currentLanguage(), code?: string | null): string {
  const locale = localeOf(language);
  const wanted = normalizeCurrencyCode(code) ?? practice;
  const formatter = currencyFormatter(locale, wanted, 'code') ?? currencyFormatter(locale, 'USD', 'code')!;
  const text = formatter
    .formatToParts(finite(amount))
    .filter((part) => part.type !== 'currency')
    .map((part) => part.value)
    .join('');
  // The space that stood between the code and the figure goes with the code.
  return text.replace(/^([-\u2212]?)\s+/u, '$1').trim();
}

/** A count in the interface language with the same thousands separator
 *  money has ("5,000" in both languages); what is not a finite number shows as 0. */
export function formatCount(count: unknown, language: Language = currentLanguage()): string {
  return new Intl.NumberFormat(localeOf(language), { maximumFractionDigits: 0 }).format(finite(count));
}
