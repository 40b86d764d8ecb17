import { describe, expect, it } from 'vitest';
import { datePattern, formatDateText, parseDateText, shiftIsoDate } from './dateText';

describe('typed dates', () => {
  it.each([
    // text, language, ISO date (null: no real day)
    ['31/12/2026', 'es', '2026-12-31'],
    ['12/31/2026', 'en', '2026-12-31'],
    ['3/4/2026', 'es', '2026-04-03'],
    ['3/4/2026', 'en', '2026-03-04'],
    ['03-04-2026', 'es', '2026-04-03'],
    ['03.04.2026', 'es', '2026-04-03'],
    [' 2026-04-03 ', 'es', '2026-04-03'],
    ['2026-04-03', 'en', '2026-04-03'],
    ['29/02/2024', 'es', '2024-02-29'],
    ['', 'es', ''],
    ['   ', 'en', ''],
    ['12/31/2026', 'es', null],
    ['31/12/2026', 'en', null],
    ['29/02/2026', 'es', null],
    ['31/04/2026', 'es', null],
    ['00/01/2026', 'es', null],
    ['13/01/2026', 'en', null],
    ['1/1/26', 'es', null],
    ['2026-02-30', 'en', null],
    ['0999-01-01', 'en', null],
    ['mañana', 'es', null],
    ['12/31/2026x', 'en', null],
  ] as const)('%j in %s is %j', (text, language, iso) => {
    expect(parseDateText(text, language)).toBe(iso);
  });

  it.each([
    ['2026-04-03', 'es', '03/04/2026'],
    ['2026-04-03', 'en', '04/03/2026'],
    ['2026-4-3', 'es', '03/04/2026'],
    ['', 'es', ''],
    ['2026-02-30', 'en', ''],
    ['2026-04-03T10:00:00Z', 'es', ''],
  ] as const)('%j is written %s as %j', (iso, language, text) => {
    expect(formatDateText(iso, language)).toBe(text);
  });

  it('reads back what it writes, in both languages', () => {
    for (const language of ['en', 'es'] as const) {
      for (const iso of ['2026-01-09', '2026-12-31', '2024-02-29']) expect(parseDateText(formatDateText(iso, language), language)).toBe(iso);
    }
    expect([datePattern('es'), datePattern('en')]).toEqual(['dd/mm/aaaa', 'mm/dd/yyyy']);
  });

  it.each([
    ['2026-12-31', 1, '2027-01-01'],
    ['2024-03-01', -1, '2024-02-29'],
    ['2026-03-29', 1, '2026-03-30'],
  ])('%s moved %i day is %s', (iso, days, next) => {
    expect(shiftIsoDate(iso, days)).toBe(next);
  });
});
