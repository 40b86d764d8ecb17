// What the trend pages compute: the trendable fields of the practice's
// templates, the points of one field in a patient's records, the score band
// of a latest value and the sparkline's geometry.

import { parseFields, type RecordTemplate } from '../../lib/records/recordTemplate.service';
import { parseFieldValues } from './noteForm';

export type TrendRecord = { id: string; created_at: string; content: string; field_values: string | null };
export type TrendField = { key: string; unit: string };
export type Point = { date: string; value: number };

/** Number and scale fields of every template, first definition of each key. */
export function trendableFields(templates: readonly RecordTemplate[]): TrendField[] {
  const out: TrendField[] = [];
  const seen = new Set<string>();
  for (const template of templates) {
    for (const field of parseFields(template.fields)) {
      if ((field.type !== 'number' && field.type !== 'scale') || seen.has(field.key)) continue;
      seen.add(field.key);
      out.push({ key: field.key, unit: typeof field.unit === 'string' ? field.unit : '' });
    }
  }
  return out;
}

/** A finite number, or a non-blank text that reads as one; else nothing. */
export function pointValue(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value.trim());
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

/** The points of one field, oldest first by the date text. */
export function pointsFor(records: readonly TrendRecord[], key: string): Point[] {
  const points: Point[] = [];
  for (const record of records) {
    const value = pointValue(parseFieldValues(record.field_values)[key]);
    if (value !== null) points.push({ date: record.created_at, value });
  }
  return points.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
}

export type Band = 'none' | 'normal' | 'minimal' | 'mild' | 'moderate' | 'moderatelySevere' | 'severe';
type Scale = { min: number; max: number; bands: readonly [number, number, Band][] };

const SCALES: Readonly<Record<string, Scale>> = {
  phq9: { min: 0, max: 27, bands: [[0, 4, 'minimal'], [5, 9, 'mild'], [10, 14, 'moderate'], [15, 19, 'moderatelySevere'], [20, 27, 'severe']] },
  gad7: { min: 0, max: 21, bands: [[0, 4, 'minimal'], [5, 9, 'mild'], [10, 14, 'moderate'], [15, 21, 'severe']] },
  mmse: { min: 0, max: 30, bands: [[24, 30, 'normal'], [18, 23, 'mild'], [10, 17, 'moderate'], [0, 9, 'severe']] },
  pain: { min: 0, max: 10, bands: [[0, 0, 'none'], [1, 3, 'mild'], [4, 6, 'moderate'], [7, 10, 'severe']] },
};

/** Fields whose badge carries a caveat. */
export const BAND_CAVEAT_KEYS: Readonly<Record<string, string>> = { mmse: 'score.mmseCaveat' };

/** The band of a value on a scored field; none outside the scale or its bands. */
export function scoreBand(key: string, value: number): Band | null {
  const scale = Object.prototype.hasOwnProperty.call(SCALES, key) ? SCALES[key] : undefined;
  if (!scale || value < scale.min || value > scale.max) return null;
  const band = scale.bands.find(([lo, hi]) => value >= lo && value <= hi);
  return band ? band[2] : null;
}

export const BAND_TONE: Readonly<Record<Band, string>> = {
  none: 'bg-green-100 text-green-800',
  normal: 'bg-green-100 text-green-800',
  minimal: 'bg-green-100 text-green-800',
  mild: 'bg-yellow-100 text-yellow-800',
  moderate: 'bg-orange-100 text-orange-800',
  moderatelySevere: 'bg-red-100 text-red-800',
  severe: 'bg-red-100 text-red-800',
};

export const PHYSIO_FIELD_KEYS = ['pain', 'rom', 'region'] as const;

/** Records whose values hold any physiotherapy key. */
export function physioSessions<R extends TrendRecord>(records: readonly R[]): R[] {
  return records.filter((r) => {
    const values = parseFieldValues(r.field_values);
    return PHYSIO_FIELD_KEYS.some((key) => Object.prototype.hasOwnProperty.call(values, key));
  });
}

export const CHART = { width: 320, height: 80, margin: 8 } as const;

/** Sparkline coordinates: evenly spread, scaled between the extremes. */
export function sparkline(points: readonly Point[]): { x: number; y: number }[] {
  const { width, height, margin } = CHART;
  const values = points.map((p) => p.value);
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const innerW = width - 2 * margin;
  const innerH = height - 2 * margin;
  return points.map((p, i) => ({
    x: points.length === 1 ? width / 2 : margin + (innerW * i) / (points.length - 1),
    y: hi === lo ? height / 2 : margin + innerH * (1 - (p.value - lo) / (hi - lo)),
  }));
}
