// Percentiles against the WHO Child Growth Standards by the LMS method: the
// child's age in whole days picks the day's (L, M, S) triple, the measured
// value becomes a z-score, and the z-score a percentile of the normal
// distribution. Anything that cannot be placed on a table gives no percentile
// rather than a guess.

export type Sex = 'male' | 'female';
export type GrowthMeasurement = 'weight' | 'height' | 'headCircumference';

/** One reference table: the age in days of its first row, then L, M, S per row. */
export type LmsTable = { firstAgeDays: number; triples: readonly number[] };
export type LmsTables = Readonly<Record<GrowthMeasurement, Readonly<Record<Sex, LmsTable>>>>;

const DAY_MS = 86_400_000;

/** One column of a reference table in the generated module's compact form:
 *  "<decimal places>:<first value>,<difference from the previous day>,…", the
 *  values as whole numbers at those places. Dividing the running sum by the
 *  power of ten gives exactly the number the published decimal text reads as. */
export function decodeLmsColumn(text: string): number[] {
  const colon = text.indexOf(':');
  const scale = 10 ** Number(text.slice(0, colon));
  let n = 0;
  return text
    .slice(colon + 1)
    .split(',')
    .map((d) => (n += Number(d)) / scale);
}

/** A reference table from its first age and its L, M and S columns in compact form. */
export function decodeLmsTable(firstAgeDays: number, [l, m, s]: readonly [string, string, string]): LmsTable {
  const [ls, ms, ss] = [decodeLmsColumn(l), decodeLmsColumn(m), decodeLmsColumn(s)];
  const triples = new Array<number>(ls.length * 3);
  for (let i = 0; i < ls.length; i += 1) {
    triples[i * 3] = ls[i];
    triples[i * 3 + 1] = ms[i];
    triples[i * 3 + 2] = ss[i];
  }
  return { firstAgeDays, triples };
}

/** The tables' sex for a patient's gender: "male"/"m" or "female"/"f" in any case. */
export function sexOf(gender: string | null | undefined): Sex | null {
  const g = (gender ?? '').trim().toLowerCase();
  if (g === 'male' || g === 'm') return 'male';
  if (g === 'female' || g === 'f') return 'female';
  return null;
}

/** A date of birth: up to 10 characters is a calendar date at 00:00 UTC,
 *  anything longer a date-time. Unreadable gives null. */
function birthInstant(dateOfBirth: string): number | null {
  if (dateOfBirth.length <= 10) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(dateOfBirth);
    if (!m) return null;
    const [year, month, day] = [Number(m[1]), Number(m[2]), Number(m[3])];
    const at = Date.UTC(year, month - 1, day);
    const back = new Date(at);
    // Refuse dates the calendar rolls over ("2026-02-30").
    if (back.getUTCFullYear() !== year || back.getUTCMonth() !== month - 1 || back.getUTCDate() !== day) return null;
    return at;
  }
  const at = Date.parse(dateOfBirth);
  return Number.isNaN(at) ? null : at;
}

/** The (L, M, S) triple for an age, or null outside the table. */
export function lmsAt(table: LmsTable, ageDays: number): [number, number, number] | null {
  const index = ageDays - table.firstAgeDays;
  if (!Number.isInteger(index) || index < 0 || (index + 1) * 3 > table.triples.length) return null;
  return [table.triples[index * 3], table.triples[index * 3 + 1], table.triples[index * 3 + 2]];
}

/** The LMS z-score of a measured value; extreme values are not clipped. */
export function zScore(x: number, [l, m, s]: readonly [number, number, number]): number {
  if (l === 0) return Math.log(x / m) / s;
  return (Math.pow(x / m, l) - 1) / (l * s);
}

/** erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7). */
export function erf(a: number): number {
  const sign = a < 0 ? -1 : 1;
  const x = Math.abs(a);
  const t = 1 / (1 + 0.3275911 * x);
  const poly = ((((1.061405429 * t - 1.453152027) * t + 1.421413741) * t - 0.284496736) * t + 0.254829592) * t;
  return sign * (1 - poly * Math.exp(-x * x));
}

/** The percentile of a z-score on the standard normal distribution. */
export function percentileOfZ(z: number): number {
  return 50 * (1 + Math.sign(z) * erf(Math.abs(z) / Math.SQRT2));
}

/** Why a measurement has no percentile, for the line under its card. */
export type NoPercentileReason = 'sex' | 'noBirthDate' | 'badBirthDate' | 'badDate' | 'beforeBirth' | 'afterFiveYears' | 'value';

/** The percentile of one measurement, or the reason the child's sex, age or
 *  the value does not place it on a table. */
export function growthAssessment(
  tables: LmsTables,
  measurement: GrowthMeasurement,
  patient: { gender?: string | null; date_of_birth?: string | null },
  point: { date: string; value: number },
): { percentile: number } | { reason: NoPercentileReason } {
  const dateOfBirth = patient.date_of_birth ?? '';
  if (!dateOfBirth.trim()) return { reason: 'noBirthDate' };
  const birth = birthInstant(dateOfBirth);
  if (birth === null) return { reason: 'badBirthDate' };
  const sex = sexOf(patient.gender);
  if (!sex) return { reason: 'sex' };
  const at = Date.parse(point.date);
  if (Number.isNaN(at)) return { reason: 'badDate' };
  if (!Number.isFinite(point.value) || point.value <= 0) return { reason: 'value' };
  const age = Math.floor((at - birth) / DAY_MS);
  if (age < 0) return { reason: 'beforeBirth' };
  const table = tables[measurement][sex];
  const lms = lmsAt(table, age);
  if (!lms) return { reason: age < table.firstAgeDays ? 'beforeBirth' : 'afterFiveYears' };
  const p = percentileOfZ(zScore(point.value, lms));
  return Number.isFinite(p) ? { percentile: p } : { reason: 'value' };
}

/** A percentile as the badge shows it: "<1", ">99" or a whole number. */
export function formatPercentile(p: number): string {
  if (p < 1) return '<1';
  if (p > 99) return '>99';
  return String(Math.round(p));
}
