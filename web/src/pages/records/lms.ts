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

/** Whole days from the birth to the measurement, rounded down; null when
 *  either date is unreadable or the measurement comes before the birth. */
export function ageInDays(dateOfBirth: string, measuredAt: string): number | null {
  const birth = birthInstant(dateOfBirth);
  const at = Date.parse(measuredAt);
  if (birth === null || Number.isNaN(at)) return null;
  const days = Math.floor((at - birth) / DAY_MS);
  return days < 0 ? null : days;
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

/** The percentile of one measurement, or null when the child's sex, age or
 *  the value does not place it on a table. */
export function growthPercentile(
  tables: LmsTables,
  measurement: GrowthMeasurement,
  patient: { gender?: string | null; date_of_birth?: string | null },
  point: { date: string; value: number },
): number | null {
  const sex = sexOf(patient.gender);
  if (!sex || !patient.date_of_birth) return null;
  if (!Number.isFinite(point.value) || point.value <= 0) return null;
  const age = ageInDays(patient.date_of_birth, point.date);
  if (age === null) return null;
  const lms = lmsAt(tables[measurement][sex], age);
  if (!lms) return null;
  const p = percentileOfZ(zScore(point.value, lms));
  return Number.isFinite(p) ? p : null;
}

/** A percentile as the badge shows it: "<1", ">99" or a whole number. */
export function formatPercentile(p: number): string {
  if (p < 1) return '<1';
  if (p > 99) return '>99';
  return String(Math.round(p));
}
