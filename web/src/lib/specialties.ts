// The specialties a practice and its members can have, and how a member's
// list of them is stored ("General" is the empty list).

import { parseSpecialtyList } from '../state/SpecialtyProvider';

export const SPECIALTIES = [
  'general',
  'dental',
  'cardiology',
  'dermatology',
  'endocrinology',
  'gastroenterology',
  'generalSurgery',
  'geriatrics',
  'gynecology',
  'nephrology',
  'neurology',
  'nutrition',
  'oncology',
  'ophthalmology',
  'orthopedics',
  'otolaryngology',
  'pediatrics',
  'physiotherapy',
  'psychiatry',
  'psychology',
  'pulmonology',
  'rheumatology',
  'urology',
] as const;

export type Specialty = (typeof SPECIALTIES)[number];

export { parseSpecialtyList };

/** The first entry other than `general`, else `general`. */
export function primarySpecialty(list: readonly string[]): string {
  return list.find((s) => s !== 'general') ?? 'general';
}

/** The stored list for a choice: empty for `general`, else the choice alone. */
export function specialtyListFor(id: string): string[] {
  return id === 'general' || !id ? [] : [id];
}
