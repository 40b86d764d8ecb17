// The chart's layout and the functions that decide what a tooth shows.

import { ageInYears } from '../../i18n/dates';
import { LOWER_PERMANENT, LOWER_PRIMARY, UPPER_PERMANENT, UPPER_PRIMARY } from '../../lib/dental/dentition';
import type { Finding } from './dental.service';

export type DentitionMode = 'permanent' | 'mixed' | 'primary';
export const DENTITION_MODES: readonly DentitionMode[] = ['permanent', 'mixed', 'primary'];

/** A drawn slot: a tooth number, or null for an empty slot of a padded row. */
export type ChartSlot = number | null;

const pad = (row: number[]): ChartSlot[] => [null, null, null, ...row, null, null, null];

const CHARTABLE = new Set([...UPPER_PERMANENT, ...LOWER_PERMANENT, ...UPPER_PRIMARY, ...LOWER_PRIMARY]);

/** The rows a dentition mode draws, top to bottom; any unknown mode draws the permanent teeth. */
export function chartRows(mode: unknown): ChartSlot[][] {
  if (mode === 'primary') return [UPPER_PRIMARY, LOWER_PRIMARY];
  if (mode === 'mixed') return [UPPER_PERMANENT, pad(UPPER_PRIMARY), pad(LOWER_PRIMARY), LOWER_PERMANENT];
  return [UPPER_PERMANENT, LOWER_PERMANENT];
}

export function isChartable(fdi: unknown): boolean {
  return typeof fdi === 'number' && CHARTABLE.has(fdi);
}

/** Whole years from a date of birth; null without one. */
export function ageFromBirth(dateOfBirth: string | null | undefined, reference: Date = new Date()): number | null {
  if (!dateOfBirth) return null;
  return ageInYears(dateOfBirth, reference);
}

/** The dentition a patient of this age opens in. */
export function dentitionForAge(age: number | null): DentitionMode {
  if (age === null) return 'permanent';
  if (age < 6) return 'primary';
  if (age <= 12) return 'mixed';
  return 'permanent';
}

export const CONDITION_CODES = [
  'caries', 'filling', 'sealant', 'crown', 'veneer', 'bridge', 'rct', 'implant', 'fracture', 'missing', 'extract', 'other',
] as const;
export type ConditionCode = (typeof CONDITION_CODES)[number];

export const CONDITION_COLORS: Readonly<Record<ConditionCode, string>> = {
  caries: '#ef4444',
  filling: '#3b82f6',
  sealant: '#84cc16',
  crown: '#eab308',
  veneer: '#ec4899',
  bridge: '#0d9488',
  rct: '#f97316',
  implant: '#8b5cf6',
  fracture: '#92400e',
  missing: '#9ca3af',
  extract: '#dc2626',
  other: '#64748b',
};

export function conditionColor(code: string): string {
  return (CONDITION_COLORS as Record<string, string>)[code] ?? '#9ca3af';
}

/** The tooth's open findings, newest first. */
export function openFindingsOfTooth(findings: readonly Finding[], fdi: number): Finding[] {
  return findings
    .filter((f) => f.tooth_fdi === fdi && !f.resolved_at)
    .sort((a, b) => (a.detected_at < b.detected_at ? 1 : a.detected_at > b.detected_at ? -1 : 0));
}

/** The finding a tooth shows: its newest open one. */
export function shownFinding(findings: readonly Finding[], fdi: number): Finding | null {
  return openFindingsOfTooth(findings, fdi)[0] ?? null;
}

/** Teeth of the list with two or more open findings on one surface value
 *  (no surface counting as the empty surface), in the list's order. */
export function conflictingTeeth(findings: readonly Finding[], teeth: readonly number[]): number[] {
  return teeth.filter((fdi) => {
    const surfaces = openFindingsOfTooth(findings, fdi).map((f) => f.surface ?? '');
    return new Set(surfaces).size < surfaces.length;
  });
}

/** Distinct teeth carrying an open finding that the drawing leaves out, ascending. */
export function teethOutsideDrawing(findings: readonly Finding[], drawn: readonly number[]): number[] {
  const shown = new Set(drawn);
  const outside = new Set(findings.filter((f) => !f.resolved_at && !shown.has(f.tooth_fdi)).map((f) => f.tooth_fdi));
  return [...outside].sort((a, b) => a - b);
}
