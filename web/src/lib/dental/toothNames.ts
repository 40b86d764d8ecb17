// Tooth numbers and their names, the practice's imaging types and the
// thumbnails stored with dental images. Teeth are always their two-digit FDI number
// (ISO 3950) in data and commands; the practice's numbering system only
// changes how a number is shown.

import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import { ImageFileError, loadImage, scaledSize } from '../../lib/imageFile';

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

// ---- Imaging types ----

/** An imaging type: a built-in one has a `key`, a practice-defined one only a `name`. */
export type ImageTypeEntry = { key: string | null; name: string | null; diagnostic: boolean };

export const BUILTIN_IMAGE_TYPES: readonly ImageTypeEntry[] = [
  { key: 'bitewing', name: null, diagnostic: true },
  { key: 'periapical', name: null, diagnostic: true },
  { key: 'panoramic', name: null, diagnostic: true },
  { key: 'intraoral_photo', name: null, diagnostic: false },
  { key: 'extraoral_photo', name: null, diagnostic: false },
  { key: 'other', name: null, diagnostic: false },
];
const BUILTIN_KEYS = new Set(BUILTIN_IMAGE_TYPES.map((entry) => entry.key as string));
const DIAGNOSTIC_BUILTINS = new Set(['bitewing', 'periapical', 'panoramic']);

/** The value an image is filed under: the key, or the name when there is no key. */
export function imageTypeId(entry: ImageTypeEntry): string {
  return entry.key ?? entry.name ?? '';
}

const nonEmptyText = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

/** The practice's imaging types from the stored JSON text (or the value it
 *  parsed to). Nothing stored, unreadable JSON or a non-list gives the
 *  built-in six; a stored empty list stays empty. */
export function parseImageTypes(stored: unknown): ImageTypeEntry[] {
  let value = stored;
  if (typeof value === 'string') {
    if (value.trim() === '') return [...BUILTIN_IMAGE_TYPES];
    try {
      value = JSON.parse(value);
    } catch {
      return [...BUILTIN_IMAGE_TYPES];
    }
  }
  if (!Array.isArray(value)) return [...BUILTIN_IMAGE_TYPES];
  const entries: ImageTypeEntry[] = [];
  for (const item of value) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) continue;
    const record = item as Record<string, unknown>;
    const key = nonEmptyText(record.key);
    const name = nonEmptyText(record.name);
    if (key === null && name === null) continue;
    entries.push({ key, name, diagnostic: record.diagnostic === true });
  }
  return entries;
}

/** How an imaging type value is shown: a built-in key by its label, a
 *  practice-defined type by its name, anything else as written. */
export function imageTypeLabel(value: string | null | undefined, types: readonly ImageTypeEntry[], t: Translate): string {
  const text = value ?? '';
  const entry = types.find((candidate) => imageTypeId(candidate) === text);
  if (entry) return entry.key ? t(`dental.imageType.${entry.key}`) : (entry.name ?? text);
  return BUILTIN_KEYS.has(text) ? t(`dental.imageType.${text}`) : text;
}

/** Whether images of this type are radiographs kept for diagnosis. */
export function isDiagnosticType(value: string, types: readonly ImageTypeEntry[]): boolean {
  const entry = types.find((candidate) => imageTypeId(candidate) === value);
  return entry ? entry.diagnostic : DIAGNOSTIC_BUILTINS.has(value);
}

// ---- Thumbnails ----

export const THUMBNAIL_MAX_SIDE = 160;
export const THUMBNAIL_QUALITY = 0.8;

/** A picture ready to store: the full image as it came, the thumbnail as
 *  plain base64 and the full image's size. */
export type ImageForStore = { original: Blob; thumbB64: string; mime: string; width: number; height: number };

const base64Of = (dataUrl: string) => dataUrl.slice(dataUrl.indexOf(',') + 1);

/** Decodes the picture with the web view's own decoder and scales it onto a
 *  canvas, so the core never has to read an image format. The picture is
 *  read where it lies (an object URL of the Blob), never copied into text. */
export async function thumbnailFromBlob(original: Blob, mime: string): Promise<ImageForStore> {
  const url = URL.createObjectURL(original);
  try {
    const img = await loadImage(url);
    const size = scaledSize(img.naturalWidth, img.naturalHeight, THUMBNAIL_MAX_SIDE);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    if (!context) throw new ImageFileError('UNREADABLE');
    context.drawImage(img, 0, 0, size.width, size.height);
    return {
      original,
      thumbB64: base64Of(canvas.toDataURL('image/jpeg', THUMBNAIL_QUALITY)),
      mime,
      width: img.naturalWidth,
      height: img.naturalHeight,
    };
  } finally {
    URL.revokeObjectURL(url);
  }
}

export async function thumbnailFromFile(file: File): Promise<ImageForStore> {
  return thumbnailFromBlob(file, file.type || 'application/octet-stream');
}
