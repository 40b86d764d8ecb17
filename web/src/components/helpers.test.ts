import { describe, expect, it } from 'vitest';
import { paginate, pageWindow } from './pagination';
import { changedFields, sameFieldValue } from './changedFields';
import { formatClockTime } from './clockTime';
import { validateValue } from './useFormValidation';
import { amountInPracticeCurrency, ratesByCurrency, revenueInPracticeCurrency, sumByCurrency, totalsBy } from './CurrencyTotals';
import { pickPatients } from './PatientSelect';
import { isChunkLoadError } from './ErrorBoundary';
import { translatorFor } from '../i18n/lookup';

describe('paginate', () => {
  it.each([
    ['no items', 0, 10, 0, { page: 0, pageCount: 1, start: 0, end: 0, hasPages: false }],
    ['a page past the end', 25, 10, 7, { page: 2, pageCount: 3, start: 20, end: 25, hasPages: true }],
    ['a negative page', 25, 10, -3, { page: 0, pageCount: 3, start: 0, end: 10, hasPages: true }],
    ['a fractional size and page', 25, 10.9, 1.7, { page: 1, pageCount: 3, start: 10, end: 20, hasPages: true }],
    ['a size below one', 3, 0, 0, { page: 0, pageCount: 3, start: 0, end: 1, hasPages: true }],
    ['a size that is not a number', 3, 'x', 'y', { page: 0, pageCount: 3, start: 0, end: 1, hasPages: true }],
  ])('handles %s', (_name, total, size, page, expected) => {
    expect(pageWindow(total as number, size, page)).toEqual(expected);
  });

  it('slices the items of the page', () => {
    expect(paginate(['a', 'b', 'c', 'd', 'e'], 2, 2).items).toEqual(['e']);
  });
});

describe('changedFields', () => {
  it('finds no change between empties or between equal lists, and sees a number become text', () => {
    expect(changedFields({ notes: null, tags: ['a', 'b'] }, { notes: '', tags: ['a', 'b'] })).toEqual({});
    expect(changedFields({ price: 10 }, { price: '10' })).toEqual({ price: '10' });
    expect(changedFields({ name: 'Ana', phone: '1' }, { name: 'Ana', phone: '' })).toEqual({ phone: '' });
    expect(changedFields(null, { name: 'Ana' })).toEqual({ name: 'Ana' });
    expect(sameFieldValue({ a: 1 }, { a: 1 })).toBe(true);
    expect(sameFieldValue({ a: 1 }, '{"a":1}')).toBe(false);
    expect(sameFieldValue(undefined, null)).toBe(true);
  });
});

describe('formatClockTime', () => {
  const en = translatorFor('en');
  const es = translatorFor('es');
  it.each([
    ['00:05', en, '12:05 AM'],
    ['12:30', en, '12:30 PM'],
    ['23:59', en, '11:59 PM'],
    ['09:00', es, '9:00 a.m.'],
    ['0930', en, '0930'],
    ['', en, ''],
    ['ab:cd', en, 'ab:cd'],
  ])('%s', (input, t, expected) => {
    expect(formatClockTime(input, t)).toBe(expected);
  });
});

describe('validateValue', () => {
  it.each([
    ['a blank required text', '   ', { required: true }, 'This field is required'],
    ['an empty optional text', '', { minLength: 3 }, null],
    ['a short text', 'ab', { minLength: 3 }, 'Minimum length is 3'],
    ['a long text', 'abcd', { maxLength: 3 }, 'Maximum length is 3'],
    ['a small number', 2, { min: 5 }, 'Minimum value is 5'],
    ['a large number as text', '12', { max: 10 }, 'Maximum value is 10'],
    ['a pattern mismatch', 'x1', { pattern: /^[a-z]+$/ }, 'Invalid format'],
    ['a custom message after the others pass', 'abc', { minLength: 2, custom: () => 'Taken' }, 'Taken'],
    ['length before pattern', 'a', { minLength: 2, pattern: /^\d+$/ }, 'Minimum length is 2'],
    ['a valid value', 'abc', { required: true, pattern: /^[a-z]+$/g }, null],
  ] as const)('%s', (_name, value, rule, expected) => {
    expect(validateValue(value, rule)).toBe(expected);
  });

  it('speaks the given language', () => {
    expect(validateValue('', { required: true }, translatorFor('es'))).toBe('Este campo es obligatorio');
  });
});

describe('currency totals', () => {
  it('adds per normalised code with the practice currency first', () => {
    expect(
      sumByCurrency([{ currency: 'mxn', amount: 10 }, { currency: 'MXN', amount: 5 }, { amount: 7 }, { currency: 'EUR', amount: 1 }], 'USD'),
    ).toEqual([
      { currency: 'USD', amount: 7 },
      { currency: 'EUR', amount: 1 },
      { currency: 'MXN', amount: 15 },
    ]);
    expect(sumByCurrency([{ currency: 'MXN', amount: Number.NaN }], 'USD')).toEqual([{ currency: 'MXN', amount: 0 }]);
  });

  it('derives totals, practice amounts and rates', () => {
    const totals = totalsBy([{ c: 'usd', a: 3 }, { c: 'EUR', a: 2 }], (i) => i.c, (i) => i.a, 'USD');
    expect(amountInPracticeCurrency(totals, 'USD')).toBe(3);
    expect(amountInPracticeCurrency(totals, 'MXN')).toBe(0);
    expect(revenueInPracticeCurrency({ revenue_by_currency: [{ currency: 'USD', amount: 40 }] }, 'USD')).toBe(40);
    expect(revenueInPracticeCurrency(null, 'USD')).toBe(0);
    expect(
      ratesByCurrency([{ currency: 'USD', amount: 25 }], [{ currency: 'USD', amount: 100 }, { currency: 'MXN', amount: 0 }], 'USD'),
    ).toEqual([
      { currency: 'USD', percent: 25 },
      { currency: 'MXN', percent: 0 },
    ]);
  });
});

describe('pickPatients', () => {
  const patients = Array.from({ length: 60 }, (_, i) => ({ id: `p${i}`, first_name: `Name${String(i).padStart(2, '0')}`, last_name: i % 2 ? 'Odd' : 'Even' }));

  it('filters by name ignoring case and shows at most 50', () => {
    const all = pickPatients(patients, '');
    expect(all.shown).toHaveLength(50);
    expect(all.matching).toBe(60);
    const odd = pickPatients(patients, 'ODD');
    expect(odd.matching).toBe(30);
    expect(odd.shown[0].first_name).toBe('Name01');
  });

  it('sorts by group position, unknown groups last, then by name', () => {
    const people = [
      { id: 'a', first_name: 'Zoe', last_name: '', group: 'recent' },
      { id: 'b', first_name: 'Ana', last_name: '', group: 'other' },
      { id: 'c', first_name: 'Bea', last_name: '', group: 'recent' },
      { id: 'd', first_name: 'Al', last_name: '', group: 'today' },
    ];
    const { shown } = pickPatients(people, '', { groupOf: (p) => p.group, groupOrder: ['today', 'recent'] });
    expect(shown.map((p) => p.id)).toEqual(['d', 'c', 'a', 'b']);
  });
});

describe('isChunkLoadError', () => {
  it.each([
    [Object.assign(new Error('x'), { name: 'ChunkLoadError' }), true],
    [new TypeError('Failed to fetch dynamically imported module: /assets/PatientsPage-abc.js'), true],
    [new Error('Loading chunk 42 failed.'), true],
    [new Error('Unable to preload CSS for /assets/index.css'), true],
    [new Error('importing a module script failed.'), true],
    [new Error('Cannot read properties of undefined'), false],
    ['Failed to fetch dynamically imported module', false],
  ])('%s', (error, expected) => {
    expect(isChunkLoadError(error)).toBe(expected);
  });
});
