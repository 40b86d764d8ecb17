#!/usr/bin/env node
// Writes the growth page's reference module, web/src/pages/records/whoLms.ts,
// from the WHO Child Growth Standards (2006) expanded tables by day kept beside
// this script (see README.md there for their origin and columns).
//
// Every value is kept exactly. A column is written as whole numbers at the
// column's decimal places ("4:3487,-360,…" is 0.3487, 0.3127, …), each after
// the first as its difference from the previous day; `decodeLmsColumn` in
// lms.ts reads it back by summing and dividing by the power of ten, which
// gives the same number as reading the file's decimal text. The module is
// written only when all six tables pass every check and decode back to the
// file's values.
//
//   node tools/who-growth/generate.mjs [--data DIR] [--out FILE]

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const LAST_DAY = 1826;
export const ROWS = LAST_DAY + 1;

/** The files, in the module's order, with the measurement each holds. */
export const FILES = [
  ['weight', 'weianthro.tsv'],
  ['height', 'lenanthro.tsv'],
  ['headCircumference', 'hcanthro.tsv'],
];

/** The file's sex codes: 1 boys, 2 girls. */
export const SEXES = [
  ['male', '1'],
  ['female', '2'],
];

/** The published day-0 rows (L, M, S): the check that each file is the table it claims to be. */
export const DAY_ZERO = {
  weight: { male: [0.3487, 3.3464, 0.14602], female: [0.3809, 3.2322, 0.14171] },
  height: { male: [1, 49.8842, 0.03795], female: [1, 49.1477, 0.0379] },
  headCircumference: { male: [1, 34.4618, 0.03686], female: [1, 33.8787, 0.03496] },
};

const DECIMAL = /^-?\d+(\.\d+)?$/;

/** Reads one file into { male, female }, each L, M and S as decimal texts
 *  for days 0 to 1826; throws with the file's name and the line at fault. */
export function parseTable(text, name = 'table') {
  const lines = text.replace(/^\uFEFF/, '').split(/\r?\n/);
  const header = lines[0].split('\t').map((cell) => cell.trim().toLowerCase());
  const column = (label) => {
    const i = header.indexOf(label);
    if (i < 0) throw new Error(`${name}: no "${label}" column in the header line`);
    return i;
  };
  const [sexCol, ageCol, lCol, mCol, sCol] = ['sex', 'age', 'l', 'm', 's'].map(column);
  const out = { male: new Array(ROWS), female: new Array(ROWS) };
  for (let at = 1; at < lines.length; at += 1) {
    if (lines[at].trim() === '') continue;
    const cells = lines[at].split('\t').map((cell) => cell.trim());
    const where = `${name}, line ${at + 1}`;
    const sex = SEXES.find(([, code]) => code === cells[sexCol])?.[0];
    if (!sex) throw new Error(`${where}: "${cells[sexCol] ?? ''}" is not a sex code (1 or 2)`);
    const day = Number(cells[ageCol]);
    if (!/^\d+$/.test(cells[ageCol] ?? '')) throw new Error(`${where}: "${cells[ageCol] ?? ''}" is not a day`);
    if (day > LAST_DAY) continue;
    const triple = [lCol, mCol, sCol].map((i) => cells[i] ?? '');
    if (!triple.every((v) => DECIMAL.test(v))) throw new Error(`${where}: L, M and S must be decimal numbers`);
    if (!(Number(triple[1]) > 0) || !(Number(triple[2]) > 0)) throw new Error(`${where}: M and S must be above 0`);
    if (out[sex][day]) throw new Error(`${where}: day ${day} appears twice for ${sex}`);
    out[sex][day] = triple;
  }
  for (const [sex] of SEXES) {
    for (let day = 0; day < ROWS; day += 1) {
      if (!out[sex][day]) throw new Error(`${name}: day ${day} is missing for ${sex} (days 0 to ${LAST_DAY} are needed)`);
    }
  }
  return out;
}

/** A decimal text as a whole number at `places` decimal places ("-0.0555", 4 → -555). */
function scaled(text, places) {
  const negative = text.startsWith('-');
  const [whole, fraction = ''] = text.replace('-', '').split('.');
  const n = Number(whole + fraction.padEnd(places, '0'));
  if (!Number.isSafeInteger(n)) throw new Error(`${text} is too long to keep exactly`);
  return negative ? -n : n;
}

/** One column of decimal texts in the compact form. */
export function encodeColumn(texts) {
  const places = Math.max(...texts.map((t) => (t.split('.')[1] ?? '').length));
  let previous = 0;
  const deltas = texts.map((t) => {
    const n = scaled(t, places);
    const d = n - previous;
    previous = n;
    return d;
  });
  return `${places}:${deltas.join(',')}`;
}

/** Reads a compact column back; the same arithmetic as `decodeLmsColumn`. */
export function decodeColumn(text) {
  const colon = text.indexOf(':');
  const scale = 10 ** Number(text.slice(0, colon));
  let n = 0;
  return text.slice(colon + 1).split(',').map((d) => (n += Number(d)) / scale);
}

/** The module text for the three parsed files keyed by measurement; throws
 *  when a day-0 row is not the published one or a column does not decode back. */
export function renderModule(tables) {
  const out = [
    '// WHO Child Growth Standards (2006), expanded LMS tables by day for',
    '// weight-for-age, length/height-for-age and head circumference-for-age,',
    '// boys and girls, days 0 to 1826: the World Health Organization\'s',
    '// published values, unchanged. Written by tools/who-growth/generate.mjs',
    '// from the files in tools/who-growth/ (their origin is stated there); do',
    '// not edit by hand. Each column is whole numbers at its decimal places,',
    '// each after the first as the difference from the previous day.',
    '',
    "import { decodeLmsTable, type LmsTables } from './lms';",
    '',
    'export const WHO_LMS: LmsTables = {',
  ];
  for (const [measurement, file] of FILES) {
    out.push(`  ${measurement}: {`);
    for (const [sex] of SEXES) {
      const rows = tables[measurement][sex];
      const expected = DAY_ZERO[measurement][sex];
      if (rows[0].some((v, i) => Number(v) !== expected[i])) {
        throw new Error(`${file}: day 0 for ${sex} reads ${rows[0].join(', ')}, the published table starts ${expected.join(', ')}`);
      }
      const columns = [0, 1, 2].map((c) => {
        const texts = rows.map((row) => row[c]);
        const encoded = encodeColumn(texts);
        const back = decodeColumn(encoded);
        const wrong = texts.findIndex((t, day) => back[day] !== Number(t));
        if (wrong >= 0) throw new Error(`${file}: ${sex} day ${wrong} would read ${back[wrong]} instead of ${texts[wrong]}`);
        return encoded;
      });
      out.push(`    ${sex}: decodeLmsTable(0, [`);
      for (const column of columns) out.push(`      '${column}',`);
      out.push('    ]),');
    }
    out.push('  },');
  }
  out.push('};', '', 'export default WHO_LMS;', '');
  return out.join('\n');
}

/** Reads the three files from `dir` and returns the module text. */
export function generate(dir, read = (path) => readFileSync(path, 'utf8')) {
  const tables = {};
  for (const [measurement, file] of FILES) tables[measurement] = parseTable(read(join(dir, file)), file);
  return renderModule(tables);
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const here = dirname(fileURLToPath(import.meta.url));
  const args = process.argv.slice(2);
  const option = (flag, fallback) => {
    const i = args.indexOf(flag);
    return i >= 0 && args[i + 1] ? args[i + 1] : fallback;
  };
  try {
    const target = option('--out', join(here, '..', '..', 'web', 'src', 'pages', 'records', 'whoLms.ts'));
    writeFileSync(target, generate(option('--data', here)));
    process.stdout.write(`wrote ${target}\n`);
  } catch (error) {
    process.stderr.write(`who-growth: ${error.message}\n`);
    process.exit(1);
  }
}
