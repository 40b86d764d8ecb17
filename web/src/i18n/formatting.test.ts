import { afterEach, describe, expect, it } from 'vitest';
import { formatAmountWithoutCurrency, formatCount, formatCurrencyCode, formatMoney, formatMoneyIn, normalizeCurrencyCode, practiceCurrency, setPracticeCurrency } from './money';
import { addMonthsToDateKey, ageInYears, formatListDate, formatMediumDate, formatMonthLabel, parseDateKey, parseDateOrDateTime, toDateKey } from './dates';
import { languageFromBrowser } from './language';
import { pluralize, translatorFor } from './lookup';
import { appointmentStatusLabel, appointmentTypeLabel, invoiceStatusLabel, paymentMethodLabel, recordTypeLabel, stockStatusLabel } from './statusLabels';

// Intl separates currency symbols with narrow no-break spaces in some locales.
const plain = (s: string) => s.replace(/[\u00a0\u202f]/g, ' ');

afterEach(() => setPracticeCurrency('USD'));

describe('money', () => {
  it.each([
    [-7451.65, 'es', 'USD', '-7,451.65'],
    [5620, 'en', 'USD', '5,620.00'],
    [-12000.5, 'en', 'JPY', '-12,001'],
    [0, 'es', 'MXN', '0.00'],
    [1234.5, 'en', 'not a code', '1,234.50'],
  ] as const)('shows %d in %s without its currency %s', (amount, language, code, expected) => {
    expect(formatAmountWithoutCurrency(amount, language, code)).toBe(expected);
  });

  it.each([
    [' mxn ', 'MXN'],
    ['usd', 'USD'],
    ['EURO', null],
    ['U5D', null],
    ['', null],
    [null, null],
  ])('normalises %j to %j', (input, expected) => {
    expect(normalizeCurrencyCode(input)).toBe(expected);
  });

  it('keeps USD until a valid practice currency is set', () => {
    expect(practiceCurrency()).toBe('USD');
    setPracticeCurrency('mxn');
    expect(practiceCurrency()).toBe('MXN');
    setPracticeCurrency('not a code');
    expect(practiceCurrency()).toBe('USD');
  });

  it('formats in the locale of the language', () => {
    expect(plain(formatMoneyIn(1234.5, 'en', 'USD'))).toBe('$1,234.50');
    expect(plain(formatMoneyIn(1234.5, 'es', 'MXN'))).toBe('$1,234.50');
    expect(plain(formatMoneyIn(1234.5, 'en', 'MXN'))).toBe('MX$1,234.50');
  });

  it('formats in a lower-case code followed by a blank, and in the practice currency for a bad code', () => {
    setPracticeCurrency('EUR');
    expect(plain(formatMoneyIn(10, 'en', 'mxn '))).toBe('MX$10.00');
    expect(plain(formatMoneyIn(10, 'en', 'MXNN'))).toBe('€10.00');
    expect(plain(formatMoneyIn(10, 'en', null))).toBe('€10.00');
    expect(plain(formatMoney(10, 'en'))).toBe('€10.00');
  });

  it('counts a non-finite amount as 0', () => {
    expect(plain(formatMoney(Number.NaN, 'en'))).toBe('$0.00');
    expect(plain(formatMoney(Number.POSITIVE_INFINITY, 'en'))).toBe('$0.00');
    expect(plain(formatMoney('12' as unknown as number, 'en'))).toBe('$0.00');
  });

  it('shows the code instead of a symbol, and writes code and amount when the formatter refuses', () => {
    expect(plain(formatCurrencyCode(5, 'en', 'MXN'))).toBe('MXN 5.00');
    expect(formatCurrencyCode(5, 'en', 'not-a-code')).toBe('not-a-code 5.00');
  });
});

describe('counts', () => {
  // Counts carry the thousands separator money carries, in both languages.
  it.each([
    ['en', 5000, '5,000'],
    ['es', 5000, '5,000'],
    ['es', 20000, '20,000'],
    ['en', 999, '999'],
    ['en', 1234567, '1,234,567'],
  ] as const)('in %s writes %d as %s, grouped as the same amount of money is', (language, n, count) => {
    expect(formatCount(n, language)).toBe(count);
    expect(formatMoney(n, language)).toContain(`${count}.00`);
  });

  it('counts what is not a finite number as 0', () => {
    expect(formatCount(Number.NaN, 'en')).toBe('0');
    expect(formatCount(null, 'es')).toBe('0');
  });

  it('fills a plural text with the grouped count', () => {
    const t = (_key: string, fallback?: string) => fallback ?? '';
    expect(pluralize(t, 'dashboard.activeN', 20000, '{n} active')).toBe('20,000 active');
  });
});

describe('dates', () => {
  it.each([
    ['2024-01-31', 1, '2024-02-29'],
    ['2024-01-31', 13, '2025-02-28'],
    ['2023-03-31', -1, '2023-02-28'],
    ['2024-12-15', 1, '2025-01-15'],
    ['2024-05-10', 0, '2024-05-10'],
  ])('%s plus %i months is %s', (key, months, expected) => {
    expect(addMonthsToDateKey(key, months)).toBe(expected);
  });

  it('round-trips date keys through local midnight, with missing parts counting as 1', () => {
    expect(toDateKey(new Date(2024, 0, 5, 23, 59))).toBe('2024-01-05');
    const d = parseDateKey('2024-07');
    expect([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()]).toEqual([2024, 6, 1, 0]);
    expect(toDateKey(parseDateKey('2030-11-09'))).toBe('2030-11-09');
  });

  it('reads a text with a T as a timestamp and anything else as a date key', () => {
    expect(parseDateOrDateTime('2024-03-05T10:00:00Z').toISOString()).toBe('2024-03-05T10:00:00.000Z');
    expect(toDateKey(parseDateOrDateTime('2024-03-05'))).toBe('2024-03-05');
  });

  it.each([
    ['2000-06-15', new Date(2024, 5, 14), 23],
    ['2000-06-15', new Date(2024, 5, 15), 24],
    ['2030-01-01', new Date(2024, 0, 1), 0],
    ['2024-02-29', new Date(2025, 1, 28), 0],
  ])('born %s is %i years old on the reference day', (birth, reference, expected) => {
    expect(ageInYears(birth, reference)).toBe(expected);
  });

  it('labels months in the language and leaves incomplete texts alone', () => {
    expect(formatMonthLabel('2024-03', 'en')).toBe('Mar 2024');
    expect(formatMonthLabel('2024-03', 'en', true)).toBe('Mar');
    expect(formatMonthLabel('2024-03', 'es').toLowerCase()).toContain('mar');
    expect(formatMonthLabel('2024', 'en')).toBe('2024');
    expect(formatMonthLabel('', 'en')).toBe('');
  });

  it('shows list dates with two-digit day and month', () => {
    expect(formatListDate('2024-03-05', 'en')).toBe('03/05/2024');
    expect(formatListDate('2024-03-05', 'es')).toBe('05/03/2024');
  });

  it.each([
    ['2026-12-15', 'en', 'Dec 15, 2026'],
    ['2026-12-15', 'es', '15 dic 2026'],
    ['2026-01-01', 'en', 'Jan 1, 2026'],
    ['not a date', 'en', 'not a date'],
  ] as const)('shows %s as a medium date in %s', (text, language, shown) => {
    expect(formatMediumDate(text, language)).toBe(shown);
  });
});

describe('language choice', () => {
  it.each([
    [{ language: 'es-AR' }, 'es'],
    [{ language: 'ES' }, 'es'],
    [{ language: 'pt-BR' }, 'en'],
    [{ language: '', languages: ['es-MX', 'en'] }, 'es'],
    [undefined, 'en'],
  ])('a browser language of %j starts in %s', (nav, expected) => {
    expect(languageFromBrowser(nav)).toBe(expected);
  });
});

describe('counted texts', () => {
  const en = translatorFor('en');
  const es = translatorFor('es');
  it.each([
    [es, 'inventory.lowCount', 1, '1 bajo'],
    [es, 'inventory.lowCount', 15, '15 bajos'],
    [en, 'inventory.itemCount', 1, '1 item'],
    [es, 'inventory.itemCount', 1, '1 artículo'],
    [es, 'inventory.itemCount', 1200, '1,200 artículos'],
    [en, 'dashboard.visitCount', 1, '1 visit'],
    [es, 'dashboard.visitCount', 2, '2 visitas'],
    [es, 'dashboard.appointmentCount', 1, '1 cita'],
  ] as const)('agree with their count (%#)', (t, key, count, expected) => {
    expect(pluralize(t, key, count)).toBe(expected);
  });
});

describe('status labels', () => {
  const en = translatorFor('en');
  const es = translatorFor('es');
  it.each([
    [appointmentStatusLabel, en, 'no-show', 'No Show'],
    [appointmentStatusLabel, es, 'scheduled', 'Programada'],
    [appointmentTypeLabel, en, 'follow-up', 'Follow-up'],
    // The sample data's spellings read like the rest, in both languages.
    [appointmentTypeLabel, es, 'therapy', 'Terapia'],
    [appointmentTypeLabel, es, 'follow_up', 'Seguimiento'],
    [appointmentTypeLabel, es, 'check_up', 'Revisión'],
    [recordTypeLabel, es, 'clinical_note', 'Nota clínica'],
    [recordTypeLabel, en, 'clinical_note', 'Clinical note'],
    [invoiceStatusLabel, en, 'paid', 'Paid'],
    [invoiceStatusLabel, es, 'pending', 'Pendiente'],
    [stockStatusLabel, en, 'OUT', 'Out of stock'],
    [paymentMethodLabel, en, 'card', 'Credit/Debit Card'],
    [appointmentStatusLabel, en, 'rescheduled', 'rescheduled'],
    [invoiceStatusLabel, en, 'constructor', 'constructor'],
  ] as const)('labels a stored value (%#)', (label, t, value, expected) => {
    expect(label(t, value)).toBe(expected);
  });
});
