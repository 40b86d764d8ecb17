// Periodontal chart rules: site names, the limits of a measurement, what a
// save of one tooth sends, and the exam summary.

import { parseTooth } from '../../lib/dental/toothNames';
import type { PerioMeasurement } from './dental.service';

export const PERIO_SITES = ['MB', 'B', 'DB', 'ML', 'L', 'DL'] as const;
export type PerioSite = (typeof PERIO_SITES)[number];
export const PERIO_MAX_MM = 15;

export type SiteInput = { pocket: string; recession: string; bleeding: boolean };
export type SiteInputs = Record<string, SiteInput>;

const PALATAL: Record<string, string> = { ML: 'mlPalatal', L: 'lPalatal', DL: 'dlPalatal' };

/** The dictionary key of a site's name; upper teeth name their lingual sites palatal. */
export function siteNameKey(site: string, fdi: number): string {
  const upper = parseTooth(fdi)?.arch === 'upper';
  return `dental.perioSite.${upper && PALATAL[site] ? PALATAL[site] : site.toLowerCase()}`;
}

export function emptyInputs(): SiteInputs {
  return Object.fromEntries(PERIO_SITES.map((s) => [s, { pocket: '', recession: '', bleeding: false }]));
}

/** The inputs of a tooth as its stored measurements fill them. */
export function inputsFromMeasurements(measurements: readonly PerioMeasurement[], fdi: number): SiteInputs {
  const inputs = emptyInputs();
  for (const m of measurements) {
    if (m.tooth_fdi !== fdi || !inputs[m.site]) continue;
    inputs[m.site] = {
      pocket: m.pocket_depth_mm === null ? '' : String(m.pocket_depth_mm),
      recession: m.recession_mm === null ? '' : String(m.recession_mm),
      bleeding: m.bleeding === 1,
    };
  }
  return inputs;
}

const inRange = (text: string) => {
  if (text.trim() === '') return true;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 && n <= PERIO_MAX_MM;
};

/** The fields outside 0 to 15 mm, named "MB PD" or "MB REC", in site order. */
export function outOfRangeFields(inputs: SiteInputs): string[] {
  const failing: string[] = [];
  for (const site of PERIO_SITES) {
    const input = inputs[site];
    if (!input) continue;
    if (!inRange(input.pocket)) failing.push(`${site} PD`);
    if (!inRange(input.recession)) failing.push(`${site} REC`);
  }
  return failing;
}

const mm = (text: string): number | null => (text.trim() === '' ? null : Number(text));

/** What saving the tooth sends, site by site. A site left empty is skipped
 *  unless it already holds a measurement (its values are then cleared). The
 *  chart edits pocket, recession and bleeding only; a stored site's
 *  suppuration, mobility and furcation are sent back as loaded, since the
 *  core replaces every value of the site. */
export function measurementsToSend(
  inputs: SiteInputs,
  examId: string,
  fdi: number,
  stored: readonly PerioMeasurement[],
): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  for (const site of PERIO_SITES) {
    const input = inputs[site] ?? { pocket: '', recession: '', bleeding: false };
    const existing = stored.find((m) => m.tooth_fdi === fdi && m.site === site);
    if (!existing && input.pocket.trim() === '' && input.recession.trim() === '' && !input.bleeding) continue;
    const values: Record<string, unknown> = {
      perio_exam_id: examId,
      tooth_fdi: fdi,
      site,
      pocket_depth_mm: mm(input.pocket),
      recession_mm: mm(input.recession),
      bleeding: input.bleeding ? 1 : 0,
    };
    if (existing) {
      values.suppuration = existing.suppuration;
      values.mobility = existing.mobility;
      values.furcation = existing.furcation;
    }
    out.push(values);
  }
  return out;
}

export type ExamSummary = { bopPct: number; meanPd: number; sites: number };

/** Bleeding share (whole percent), mean pocket depth (one decimal) and site count. */
export function examSummary(measurements: readonly PerioMeasurement[]): ExamSummary {
  const sites = measurements.length;
  const bleeding = measurements.filter((m) => m.bleeding === 1).length;
  const pockets = measurements.map((m) => m.pocket_depth_mm).filter((v): v is number => v !== null);
  const mean = pockets.length ? pockets.reduce((a, b) => a + b, 0) / pockets.length : 0;
  return { bopPct: sites ? Math.round((bleeding / sites) * 100) : 0, meanPd: Math.round(mean * 10) / 10, sites };
}

/** Clinical attachment level: pocket depth plus recession, when both are known. */
export function clinicalAttachment(m: PerioMeasurement): number | null {
  return m.pocket_depth_mm !== null && m.recession_mm !== null ? m.pocket_depth_mm + m.recession_mm : null;
}
