// Tooth numbers and their names. Teeth are always their two-digit FDI number
// (ISO 3950) in data and commands; the practice's numbering system only
// changes how a number is shown.

import { fillPlaceholders, type Translate } from '../../i18n/lookup';

export type NumberingSystem = 'fdi' | 'universal' | 'palmer';
export const NUMBERING_SYSTEMS: readonly NumberingSystem[] = ['fdi', 'universal', 'palmer'];

export type ParsedTooth = {
  fdi: number;
  quadrant: number;
  position: number;
  arch: 'upper' | 'lower';
  side: 'right' | 'left';
  isPrimary: boolean;
};

/** The tooth an FDI number names, or null when it names none. */
export function parseTooth(value: unknown): ParsedTooth | null {
  if (typeof value !== 'number' || !Number.isInteger(value)) return null;
  const quadrant = Math.floor(value / 10);
  const position = value % 10;
  if (quadrant < 1 || quadrant > 8) return null;
  const isPrimary = quadrant >= 5;
  if (position < 1 || position > (isPrimary ? 5 : 8)) return null;
  return {
    fdi: value,
    quadrant,
    position,
    arch: [1, 2, 5, 6].includes(quadrant) ? 'upper' : 'lower',
    side: [1, 4, 5, 8].includes(quadrant) ? 'right' : 'left',
    isPrimary,
  };
}

export function isNumberingSystem(value: unknown): value is NumberingSystem {
  return typeof value === 'string' && (NUMBERING_SYSTEMS as readonly string[]).includes(value);
}

const PERMANENT_POSITIONS = ['centralIncisor', 'lateralIncisor', 'canine', 'firstPremolar', 'secondPremolar', 'firstMolar', 'secondMolar', 'thirdMolar'];
const PRIMARY_POSITIONS = ['primaryCentralIncisor', 'primaryLateralIncisor', 'primaryCanine', 'primaryFirstMolar', 'primarySecondMolar'];

/** "Upper right first molar" for 16; null for a number that is no tooth. */
export function toothName(fdi: unknown, t: Translate): string | null {
  const tooth = parseTooth(fdi);
  if (!tooth) return null;
  const position = (tooth.isPrimary ? PRIMARY_POSITIONS : PERMANENT_POSITIONS)[tooth.position - 1];
  return fillPlaceholders(t('dental.toothNameFormat'), {
    arch: t(`dental.arch.${tooth.arch}`),
    side: t(`dental.side.${tooth.side}`),
    position: t(`dental.toothPos.${position}`),
  }).trim();
}

const PALMER_PREFIX: Record<number, string> = { 1: 'UR', 5: 'UR', 2: 'UL', 6: 'UL', 3: 'LL', 7: 'LL', 4: 'LR', 8: 'LR' };
const LETTERS = 'ABCDEFGHIJKLMNOPQRST';

/** How a tooth is shown in a numbering system; a number that is no tooth,
 *  and every number under `fdi` (or an unknown system), shows as written. */
export function displayToothNumber(fdi: number, system: unknown): string {
  const tooth = parseTooth(fdi);
  if (!tooth || !isNumberingSystem(system) || system === 'fdi') return String(fdi);
  const { quadrant: q, position: p } = tooth;
  if (system === 'palmer') return PALMER_PREFIX[q] + (tooth.isPrimary ? LETTERS[p - 1] : String(p));
  if (!tooth.isPrimary) {
    const universal = q === 1 ? 9 - p : q === 2 ? 8 + p : q === 3 ? 25 - p : 24 + p;
    return String(universal);
  }
  const index = q === 5 ? 5 - p : q === 6 ? 4 + p : q === 7 ? 15 - p : 14 + p;
  return LETTERS[index];
}
