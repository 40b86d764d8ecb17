#!/usr/bin/env node
// Writes the growth page's reference module from the WHO Child Growth
// Standards (2006) expanded daily tables. Each input is one published table
// (a header naming the columns Day, L, M and S, then one row per day,
// separated by tabs, commas or spaces). Rows for days 0 to 1826 are kept;
// later days are dropped. The module is written only when all six tables
// pass every check: no missing or repeated day, finite numbers, M and S
// above 0, and each table's day-0 row equal to the published one.
//
//   node scripts/who-lms-import.mjs \
//     --weight-male wfa_boys.txt --weight-female wfa_girls.txt \
//     --height-male lhfa_boys.txt --height-female lhfa_girls.txt \
//     --head-male hcfa_boys.txt --head-female hcfa_girls.txt \
//     [--out web/src/pages/records/whoLms.ts]

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const LAST_DAY = 1826;
export const ROWS = LAST_DAY + 1;

/** The published day-0 rows (L, M, S), the check that the right file was given. */
export const DAY_ZERO = {
  weight: { male: [0.3487, 3.3464, 0.14602], female: [0.3809, 3.2322, 0.14171] },
  height: { male: [1, 49.8842, 0.03795], female: [1, 49.1477, 0.0379] },
  headCircumference: { male: [1, 34.4618, 0.03686], female: [1, 33.8787, 0.03496] },
};

export const OPTIONS = {
  '--weight-male': ['weight', 'male'],
  '--weight-female': ['weight', 'female'],
  '--height-male': ['height', 'male'],
  '--height-female': ['height', 'female'],
  '--head-male': ['headCircumference', 'male'],
  '--head-female': ['headCircumference', 'female'],
};

/** Reads one table's text into L, M, S per day from 0 to 1826; throws with the
 *  file's name and the line at fault. */
export function parseTable(text, name = 'table') {
  const lines = text.replace(/^\uFEFF/, '').split(/\r?\n/);
  const split = (line) => line.trim().split(/[\t,;]\s*|\s+/).filter((cell) => cell !== '');
  let at = lines.findIndex((line) => line.trim() !== '');
  if (at < 0) throw new Error(`${name}: the file is empty`);
  const header = split(lines[at]).map((cell) => cell.replace(/^"|"$/g, '').toLowerCase());
  const column = (label) => {
    const i = header.indexOf(label);
    if (i < 0) throw new Error(`${name}: no "${label}" column in the header line`);
    return i;
  };
  const [dayCol, lCol, mCol, sCol] = ['day', 'l', 'm', 's'].map(column);
  const rows = new Array(ROWS);
  for (at += 1; at < lines.length; at += 1) {
    if (lines[at].trim() === '') continue;
    const cells = split(lines[at]);
    const where = `${name}, line ${at + 1}`;
    const day = Number(cells[dayCol]);
    if (!Number.isInteger(day) || day < 0) throw new Error(`${where}: "${cells[dayCol] ?? ''}" is not a day`);
    if (day > LAST_DAY) continue;
    const triple = [lCol, mCol, sCol].map((i) => (cells[i] === undefined ? NaN : Number(cells[i])));
    if (!triple.every(Number.isFinite)) throw new Error(`${where}: L, M and S must be finite numbers`);
    if (triple[1] <= 0 || triple[2] <= 0) throw new Error(`${where}: M and S must be above 0`);
    if (rows[day]) throw new Error(`${where}: day ${day} appears twice`);
    rows[day] = triple;
  }
  for (let day = 0; day < ROWS; day += 1) {
    if (!rows[day]) throw new Error(`${name}: day ${day} is missing (days 0 to ${LAST_DAY} are needed)`);
  }
  return rows;
}

/** Checks a parsed table's day-0 row against the published one. */
export function checkDayZero(rows, measurement, sex, name = 'table') {
  const expected = DAY_ZERO[measurement][sex];
  if (rows[0].some((v, i) => v !== expected[i])) {
    throw new Error(`${name}: day 0 reads ${rows[0].join(', ')}, the published ${measurement} table for ${sex} starts ${expected.join(', ')}`);
  }
}

/** The module text for six parsed tables keyed by measurement and sex. */
export function renderModule(tables) {
  const out = [
    '// WHO Child Growth Standards (2006), expanded daily LMS tables for',
    '// weight-for-age, length/height-for-age and head circumference-for-age,',
    '// days 0 to 1826. Written by scripts/who-lms-import.mjs from the WHO\'s',
    '// published files; do not edit by hand.',
    '',
    "import type { LmsTables } from './lms';",
    '',
    'export const WHO_LMS: LmsTables = {',
  ];
  for (const measurement of Object.keys(DAY_ZERO)) {
    out.push(`  ${measurement}: {`);
    for (const sex of ['male', 'female']) {
      const numbers = tables[measurement][sex].map((triple) => triple.map(String).join(', '));
      out.push(`    ${sex}: {`, '      firstAgeDays: 0,', '      triples: [');
      for (const row of numbers) out.push(`        ${row},`);
      out.push('      ],', '    },');
    }
    out.push('  },');
  }
  out.push('};', '', 'export default WHO_LMS;', '');
  return out.join('\n');
}

/** Reads the six files named on the command line and returns the module text. */
export function importTables(argv, read = (path) => readFileSync(path, 'utf8')) {
  const files = {};
  let out = null;
  for (let i = 0; i < argv.length; i += 2) {
    const flag = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`${flag} needs a file name`);
    if (flag === '--out') out = value;
    else if (OPTIONS[flag]) files[flag] = value;
    else throw new Error(`unknown option ${flag}`);
  }
  const tables = { weight: {}, height: {}, headCircumference: {} };
  for (const [flag, [measurement, sex]] of Object.entries(OPTIONS)) {
    const path = files[flag];
    if (!path) throw new Error(`${flag} is required: all six tables are imported together`);
    const rows = parseTable(read(path), path);
    checkDayZero(rows, measurement, sex, path);
    tables[measurement][sex] = rows;
  }
  return { text: renderModule(tables), out };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const here = dirname(fileURLToPath(import.meta.url));
  try {
    const { text, out } = importTables(process.argv.slice(2));
    const target = out ?? join(here, '..', 'web', 'src', 'pages', 'records', 'whoLms.ts');
    writeFileSync(target, text);
    process.stdout.write(`wrote ${target}\n`);
  } catch (error) {
    process.stderr.write(`who-lms-import: ${error.message}\n`);
    process.exit(1);
  }
}
