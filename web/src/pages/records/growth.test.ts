import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { DAY_ZERO, importTables } from '../../../../scripts/who-lms-import.mjs';
import { ageInDays, erf, formatPercentile, growthPercentile, percentileOfZ, sexOf, zScore, type LmsTable, type LmsTables } from './lms';
import { pointsFor } from './trends';
import { WHO_LMS } from './whoLms';

// The published day-0 rows, written out here independently of both the
// module and the importer.
const PUBLISHED_DAY_ZERO: [keyof LmsTables, 'male' | 'female', number[]][] = [
  ['weight', 'male', [0.3487, 3.3464, 0.14602]],
  ['weight', 'female', [0.3809, 3.2322, 0.14171]],
  ['height', 'male', [1, 49.8842, 0.03795]],
  ['height', 'female', [1, 49.1477, 0.0379]],
  ['headCircumference', 'male', [1, 34.4618, 0.03686]],
  ['headCircumference', 'female', [1, 33.8787, 0.03496]],
];

/** What is wrong with a reference module: a table that does not start at day 0
 *  with the published row, a partial table, or an impossible triple. */
function tableProblems(tables: LmsTables): string[] {
  const problems: string[] = [];
  for (const [measurement, sex, first] of PUBLISHED_DAY_ZERO) {
    const name = `${measurement}/${sex}`;
    const table: LmsTable | undefined = tables[measurement]?.[sex];
    if (!table) {
      problems.push(`${name}: missing`);
      continue;
    }
    if (table.firstAgeDays !== 0) problems.push(`${name}: starts at day ${table.firstAgeDays}`);
    if (table.triples.length % 3 !== 0) problems.push(`${name}: ${table.triples.length} numbers is not whole rows`);
    if (table.triples.slice(0, 3).join() !== first.join()) problems.push(`${name}: day 0 is ${table.triples.slice(0, 3).join(', ')}`);
    const rows = table.triples.length / 3;
    if (rows > 1 && rows !== 1827) problems.push(`${name}: ${rows} rows, a complete table has 1827`);
    for (let i = 0; i + 2 < table.triples.length; i += 3) {
      const [l, m, s] = table.triples.slice(i, i + 3);
      if (!Number.isFinite(l) || !(m > 0) || !(s > 0)) problems.push(`${name}: row ${i / 3} is ${l}, ${m}, ${s}`);
    }
  }
  return problems;
}

/** A synthetic table file: the published day-0 row, then made-up rows to day
 *  `last`; `edit` changes the rows before they are written. */
function syntheticFile(measurement: keyof LmsTables, sex: 'male' | 'female', last = 1856, edit?: (rows: string[][]) => void): string {
  const [l, m, s] = DAY_ZERO[measurement][sex];
  const rows: string[][] = [];
  for (let day = 0; day <= last; day += 1) {
    rows.push(day === 0 ? ['0', String(l), String(m), String(s)] : [String(day), String(l), (m + day / 100).toFixed(4), String(s)]);
  }
  edit?.(rows);
  return ['Day\tL\tM\tS', ...rows.map((r) => r.join('\t'))].join('\n');
}

const FLAGS: [string, keyof LmsTables, 'male' | 'female'][] = [
  ['--weight-male', 'weight', 'male'],
  ['--weight-female', 'weight', 'female'],
  ['--height-male', 'height', 'male'],
  ['--height-female', 'height', 'female'],
  ['--head-male', 'headCircumference', 'male'],
  ['--head-female', 'headCircumference', 'female'],
];

/** Runs the importer on six synthetic files, the boys' weight file edited. */
function runImport(edit?: (rows: string[][]) => void) {
  const files = new Map(FLAGS.map(([flag, measurement, sex]) => [flag, syntheticFile(measurement, sex, 1856, flag === '--weight-male' ? edit : undefined)]));
  return importTables(FLAGS.flatMap(([flag]) => [flag, flag]), (path) => files.get(path)!);
}

/** A full synthetic table set for age limits: M grows by 0.01 a day. */
function syntheticTables(): LmsTables {
  const table = (first: readonly number[]): LmsTable => {
    const triples: number[] = [];
    for (let day = 0; day < 1827; day += 1) triples.push(first[0], first[1] + day / 100, first[2]);
    return { firstAgeDays: 0, triples };
  };
  const out = {} as Record<keyof LmsTables, Record<'male' | 'female', LmsTable>>;
  for (const [measurement, sex, first] of PUBLISHED_DAY_ZERO) (out[measurement] ??= {} as never)[sex] = table(first);
  return out;
}

const boy = { gender: 'male', date_of_birth: '2026-12-15' };
const girl = { gender: 'female', date_of_birth: '2026-12-15' };
const birthDay = '2026-12-15T10:30:00Z';

describe('the shipped reference module', () => {
  it('starts every table at day 0 with the published row and is whole or day 0 only', () => {
    expect(tableProblems(WHO_LMS)).toEqual([]);
  });

  it('catches a partial or altered table', () => {
    const partial = { ...WHO_LMS, weight: { ...WHO_LMS.weight, male: { firstAgeDays: 0, triples: [0.3487, 3.3464, 0.14602, 0.3, 3.4, 0.146] } } };
    expect(tableProblems(partial)).toEqual(['weight/male: 2 rows, a complete table has 1827']);
    const shifted = { ...WHO_LMS, height: { ...WHO_LMS.height, female: { firstAgeDays: 1, triples: [1, 49.1478, 0.0379] } } };
    expect(tableProblems(shifted)).toEqual(['height/female: starts at day 1', 'height/female: day 0 is 1, 49.1478, 0.0379']);
  });
});

describe('growth percentiles', () => {
  it.each([
    ['a boy of 3.3464 kg on his birth day', 'weight', boy, birthDay, 3.3464, '50'],
    ['a girl of 49.1477 cm on her birth day', 'height', girl, birthDay, 49.1477, '50'],
    ['a boy whose head is 34.4618 cm on his birth day', 'headCircumference', boy, birthDay, 34.4618, '50'],
    ['a heavy newborn boy', 'weight', boy, birthDay, 4.5, '98'],
    ['a light newborn girl', 'weight', girl, birthDay, 2.0, '<1'],
    ['an upper-case M', 'weight', { ...boy, gender: 'M' }, birthDay, 3.3464, '50'],
    ['a padded " f "', 'height', { ...girl, gender: ' f ' }, birthDay, 49.1477, '50'],
    ['a date-time birth 23 hours earlier is still day 0', 'weight', { ...boy, date_of_birth: '2026-12-14T12:00:00Z' }, '2026-12-15T11:00:00Z', 3.3464, '50'],
  ] as const)('%s', (_name, measurement, patient, date, value, shown) => {
    const p = growthPercentile(WHO_LMS, measurement, patient, { date, value });
    expect(p).not.toBeNull();
    expect(formatPercentile(p!)).toBe(shown);
  });

  it.each([
    ['a measurement before the birth date', boy, '2026-12-14T23:59:00Z', 3.3],
    ['day 1 while only day-0 rows are shipped', boy, '2026-12-16T00:00:00Z', 3.3],
    ['an empty gender', { ...boy, gender: '' }, birthDay, 3.3464],
    ['the gender "other"', { ...boy, gender: 'other' }, birthDay, 3.3464],
    ['no date of birth', { ...boy, date_of_birth: null }, birthDay, 3.3464],
    ['an unreadable date of birth', { ...boy, date_of_birth: '15/12/2026' }, birthDay, 3.3464],
    ['a date of birth the calendar lacks', { ...boy, date_of_birth: '2026-02-30' }, '2026-03-02T00:00:00Z', 3.3464],
    ['a value of 0', boy, birthDay, 0],
    ['a negative value', boy, birthDay, -3],
  ] as const)('gives none for %s', (_name, patient, date, value) => {
    expect(growthPercentile(WHO_LMS, 'weight', patient, { date, value })).toBeNull();
  });

  it('reads the table by whole days up to day 1826 and no further', () => {
    const tables = syntheticTables();
    const at = (date: string) => growthPercentile(tables, 'weight', boy, { date, value: 3.3464 + 1826 / 100 });
    expect(ageInDays('2026-12-15', '2031-12-15T23:59:59Z')).toBe(1826);
    expect(at('2031-12-15T23:59:59Z')).toBeCloseTo(50, 6);
    expect(at('2031-12-16T00:00:00Z')).toBeNull();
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

describe('the reference-table importer', () => {
  const dir = mkdtempSync(join(tmpdir(), 'who-lms-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  it('writes a module the check accepts, keeping days 0 to 1826', async () => {
    const { text } = runImport();
    const file = join(dir, 'whoLms.ts');
    writeFileSync(file, text);
    const module = (await import(/* @vite-ignore */ file)) as { WHO_LMS: LmsTables };
    expect(tableProblems(module.WHO_LMS)).toEqual([]);
    expect(module.WHO_LMS.weight.male.triples.length).toBe(1827 * 3);
    expect(module.WHO_LMS.weight.male.triples.slice(-3)).toEqual([0.3487, 21.6064, 0.14602]);
  });

  it.each([
    ['a missing day', (rows: string[][]) => rows.splice(400, 1), /day 400 is missing/],
    ['a repeated day', (rows: string[][]) => (rows[401][0] = '400'), /day 400 appears twice/],
    ['NaN', (rows: string[][]) => (rows[12][2] = 'NaN'), /line 14: L, M and S must be finite/],
    ['an M of 0', (rows: string[][]) => (rows[5][2] = '0'), /line 7: M and S must be above 0/],
    ['a negative S', (rows: string[][]) => (rows[5][3] = '-0.1'), /M and S must be above 0/],
    ['a wrong day-0 row', (rows: string[][]) => (rows[0][2] = '3.3465'), /day 0 reads 0.3487, 3.3465, 0.14602/],
    ['a table that stops early', (rows: string[][]) => rows.splice(1000), /day 1000 is missing/],
  ])('refuses %s', (_name, edit, message) => {
    expect(() => runImport(edit)).toThrow(message);
  });

  it('refuses an incomplete set of tables and a file without the columns', () => {
    expect(() => importTables(['--weight-male', 'x'], () => syntheticFile('weight', 'male'))).toThrow(/--weight-female is required/);
    const files = new Map(FLAGS.map(([flag, m, s]) => [flag, flag === '--head-female' ? 'Age\tP50\n0\t33.8' : syntheticFile(m, s)]));
    expect(() => importTables(FLAGS.flatMap(([flag]) => [flag, flag]), (path) => files.get(path)!)).toThrow(/no "day" column/);
  });
});
