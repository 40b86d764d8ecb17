import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { generate } from '../../../../tools/who-growth/generate.mjs';
import { erf, formatPercentile, growthAssessment, percentileOfZ, sexOf, zScore, type LmsTables } from './lms';
import { pointsFor } from './trends';
import { WHO_LMS } from './whoLms';
import { DICTIONARIES } from '../../i18n/lookup';

const DATA = join(__dirname, '../../../../tools/who-growth');
const MODULE = join(__dirname, 'whoLms.ts');

type Measurement = keyof LmsTables;
type Sex = 'male' | 'female';
const MEASUREMENTS: [Measurement, string][] = [
  ['weight', 'weianthro.tsv'],
  ['height', 'lenanthro.tsv'],
  ['headCircumference', 'hcanthro.tsv'],
];
const SEXES: [Sex, string][] = [
  ['male', '1'],
  ['female', '2'],
];

/** The published files read here on their own: per measurement and sex, the
 *  rows of (age, L, M, S) as the file's decimal texts read as numbers. */
function publishedRows(file: string, sexCode: string): number[][] {
  const [header, ...lines] = readFileSync(join(DATA, file), 'utf8').trim().split('\n');
  const cols = header.split('\t');
  const at = (name: string) => cols.indexOf(name);
  return lines
    .map((line) => line.split('\t'))
    .filter((cells) => cells[at('sex')] === sexCode)
    .map((cells) => ['age', 'l', 'm', 's'].map((name) => Number(cells[at(name)])));
}

/** The standard normal distribution by the series of erf, independent of the
 *  page's approximation. */
function normalPercentile(z: number): number {
  const x = Math.abs(z) / Math.SQRT2;
  let term = x;
  let sum = x;
  for (let n = 1; n < 200; n += 1) {
    term *= (-x * x) / n;
    sum += term / (2 * n + 1);
  }
  return 50 * (1 + Math.sign(z) * ((2 / Math.sqrt(Math.PI)) * sum));
}

const boy = { gender: 'male', date_of_birth: '2026-12-15' };
const girl = { gender: 'female', date_of_birth: '2026-12-15' };
const birthDay = '2026-12-15T10:30:00Z';

describe('the shipped reference module', () => {
  it.each(MEASUREMENTS.flatMap(([measurement, file]) => SEXES.map(([sex, code]) => [measurement, sex, file, code] as const)))(
    'holds the published %s table for %s row for row',
    (measurement, sex, file, code) => {
      const rows = publishedRows(file, code);
      const table = WHO_LMS[measurement][sex];
      expect(rows.length).toBe(1827);
      expect(rows.map((r) => r[0])).toEqual(Array.from({ length: 1827 }, (_, day) => day));
      expect(table.firstAgeDays).toBe(0);
      expect(table.triples).toEqual(rows.flatMap((r) => r.slice(1)));
    },
  );

  it('is exactly what the generator writes from the published files', () => {
    expect(generate(DATA)).toBe(readFileSync(MODULE, 'utf8'));
  });
});

/** The percentile the page gives, or its reason for none. */
const assess = (measurement: Measurement, patient: Parameters<typeof growthAssessment>[2], date: string, value: number) =>
  growthAssessment(WHO_LMS, measurement, patient, { date, value });
const shown = (result: ReturnType<typeof growthAssessment>) => ('percentile' in result ? formatPercentile(result.percentile) : result.reason);

describe('growth percentiles', () => {
  // Every measurement and sex at 0, 40, 400 and 1826 days, against the
  // file's own row: a value at M gives the 50th percentile, and values at
  // about z = -2.3 and z = +1.3 give what the LMS method and the normal
  // distribution computed here give.
  const AGES = [0, 40, 400, 1826];
  const cases = MEASUREMENTS.flatMap(([measurement, file]) =>
    SEXES.flatMap(([sex, code]) => {
      const rows = publishedRows(file, code);
      return AGES.map((age) => [measurement, sex, age, rows[age]] as const);
    }),
  );
  it.each(cases)('places %s for a %s of %i days on the published row', (measurement, sex, age, [day, l, m, s]) => {
    expect(day).toBe(age);
    const patient = { gender: sex, date_of_birth: '2020-02-28' };
    const measured = new Date(Date.UTC(2020, 1, 28) + age * 86_400_000 + 15 * 3_600_000).toISOString();
    const at = (value: number) => assess(measurement, patient, measured, value);
    expect(at(m)).toEqual({ percentile: expect.closeTo(50, 9) });
    for (const value of [m * (1 - 2.3 * s), m * (1 + 1.3 * s)].map((v) => Number(v.toFixed(3)))) {
      const z = l === 0 ? Math.log(value / m) / s : (Math.pow(value / m, l) - 1) / (l * s);
      expect(at(value)).toEqual({ percentile: expect.closeTo(normalPercentile(z), 4) });
    }
  });

  it.each([
    ['a boy of 3.3464 kg on his birth day', 'weight', boy, birthDay, 3.3464, '50'],
    ['a girl of 49.1477 cm on her birth day', 'height', girl, birthDay, 49.1477, '50'],
    ['a boy whose head is 34.4618 cm on his birth day', 'headCircumference', boy, birthDay, 34.4618, '50'],
    ['a heavy newborn boy', 'weight', boy, birthDay, 4.5, '98'],
    ['a light newborn girl', 'weight', girl, birthDay, 2.0, '<1'],
    ['an upper-case M', 'weight', { ...boy, gender: 'M' }, birthDay, 3.3464, '50'],
    ['a padded " f "', 'height', { ...girl, gender: ' f ' }, birthDay, 49.1477, '50'],
    ['a date-time birth 23 hours earlier is still day 0', 'weight', { ...boy, date_of_birth: '2026-12-14T12:00:00Z' }, '2026-12-15T11:00:00Z', 3.3464, '50'],
    ['a boy of 40 days at his median', 'weight', boy, '2027-01-24T09:00:00Z', WHO_LMS.weight.male.triples[40 * 3 + 1], '50'],
    ['the last second of day 1826', 'height', girl, '2031-12-15T23:59:59Z', WHO_LMS.height.female.triples[1826 * 3 + 1], '50'],
    ['a measurement before the birth date', 'weight', boy, '2026-12-14T23:59:00Z', 3.3, 'beforeBirth'],
    ['the first moment of day 1827', 'height', girl, '2031-12-16T00:00:00Z', 110, 'afterFiveYears'],
    ['an empty gender', 'weight', { ...boy, gender: '' }, birthDay, 3.3464, 'sex'],
    ['the gender "other"', 'weight', { ...boy, gender: 'other' }, birthDay, 3.3464, 'sex'],
    ['no date of birth', 'weight', { ...boy, date_of_birth: null }, birthDay, 3.3464, 'noBirthDate'],
    ['a blank date of birth', 'weight', { ...boy, date_of_birth: '  ' }, birthDay, 3.3464, 'noBirthDate'],
    ['an unreadable date of birth', 'weight', { ...boy, date_of_birth: '15/12/2026' }, birthDay, 3.3464, 'badBirthDate'],
    ['a date of birth the calendar lacks', 'weight', { ...boy, date_of_birth: '2026-02-30' }, '2026-03-02T00:00:00Z', 3.3464, 'badBirthDate'],
    ['an unreadable measurement date', 'weight', boy, 'yesterday', 3.3464, 'badDate'],
    ['a value of 0', 'weight', boy, birthDay, 0, 'value'],
    ['a negative value', 'weight', boy, birthDay, -3, 'value'],
  ] as const)('gives %s: %s', (_name, measurement, patient, date, value, expected) => {
    expect(shown(assess(measurement, patient, date, value))).toBe(expected);
  });

  it('says why a card has no badge, in both languages', () => {
    const reasons = ['noBirthDate', 'badBirthDate', 'sex', 'badDate', 'beforeBirth', 'afterFiveYears', 'value', 'tables'];
    for (const reason of reasons) {
      expect(DICTIONARIES.en[`growth.noPercentile.${reason}`]).toMatch(/^No WHO percentile: /);
      expect(DICTIONARIES.es[`growth.noPercentile.${reason}`]).toMatch(/^Sin percentil OMS: /);
    }
    expect(DICTIONARIES.en['growth.noPercentile.noBirthDate']).toBe('No WHO percentile: the date of birth is missing');
    expect(DICTIONARIES.en['growth.noPercentile.afterFiveYears']).toBe('No WHO percentile: the measurement is after 5 years of age');
  });

  it('uses the logarithm when L is 0', () => {
    const triple = [0, 10, 0.1] as const;
    expect(zScore(10 * Math.exp(0.1), triple)).toBeCloseTo(1, 12);
    expect(percentileOfZ(zScore(10 * Math.exp(-0.2), triple))).toBeCloseTo(2.275, 3);
  });

  it.each([
    [0.5, 0.5204998778],
    [1, 0.8427007929],
    [2, 0.995322265],
    [-1, -0.8427007929],
    [0, 0],
  ])('approximates erf(%s) within 1.5e-7', (a, expected) => {
    expect(Math.abs(erf(a) - expected)).toBeLessThan(1.5e-7);
  });

  it.each([
    [0.4, '<1'],
    [0.999, '<1'],
    [1, '1'],
    [50.5, '51'],
    [99, '99'],
    [99.6, '>99'],
  ])('shows %s as %s', (p, shown) => {
    expect(formatPercentile(p)).toBe(shown);
  });

  it('maps genders to the tables', () => {
    expect(['M', 'male', ' Male ', 'f', ' f ', 'FEMALE', '', 'other', null].map(sexOf)).toEqual([
      'male', 'male', 'male', 'female', 'female', 'female', null, null, null,
    ]);
  });

  it('counts a height with a decimal point and skips one with a decimal comma', () => {
    const records = [
      { id: 'a', created_at: '2026-12-15T09:00:00Z', content: '', field_values: '{"height":"52.5"}' },
      { id: 'b', created_at: '2026-12-15T10:00:00Z', content: '', field_values: '{"height":"52,5"}' },
    ];
    expect(pointsFor(records, 'height')).toEqual([{ date: '2026-12-15T09:00:00Z', value: 52.5 }]);
  });
});

describe('the reference-table generator', () => {
  const original = new Map(MEASUREMENTS.map(([, file]) => [file, readFileSync(join(DATA, file), 'utf8')]));
  /** Runs the generator with the boys' weight file's line `line` (1 is the header) edited. */
  const withEdit = (line: number, edit: (cells: string[]) => string[] | null) => () =>
    generate(DATA, (path) => {
      const text = original.get(path.slice(DATA.length + 1))!;
      if (!path.endsWith('weianthro.tsv')) return text;
      const lines = text.split('\n');
      const cells = edit(lines[line - 1].split('\t'));
      if (cells === null) lines.splice(line - 1, 1);
      else lines[line - 1] = cells.join('\t');
      return lines.join('\n');
    });

  it.each([
    ['a missing day', 402, () => null, /day 400 is missing for male/],
    ['a repeated day', 403, (c: string[]) => ['1', '400', ...c.slice(2)], /line 403: day 400 appears twice for male/],
    ['a value that is not a number', 14, (c: string[]) => [c[0], c[1], c[2], 'NaN', c[4]], /line 14: L, M and S must be decimal numbers/],
    ['an M of 0', 7, (c: string[]) => [c[0], c[1], c[2], '0', c[4]], /line 7: M and S must be above 0/],
    ['a negative S', 7, (c: string[]) => [c[0], c[1], c[2], c[3], '-0.1'], /line 7: M and S must be above 0/],
    ['an unknown sex code', 9, (c: string[]) => ['3', ...c.slice(1)], /line 9: "3" is not a sex code/],
    ['a day-0 row unlike the published one', 2, (c: string[]) => [c[0], c[1], c[2], '3.3465', c[4]], /day 0 for male reads 0.3487, 3.3465, 0.14602/],
  ] as const)('refuses %s', (_name, line, edit, message) => {
    expect(withEdit(line, edit)).toThrow(message);
  });
});
