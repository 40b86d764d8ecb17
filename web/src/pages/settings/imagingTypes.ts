// Editing the practice's imaging-type list before it is saved.

import type { ImageTypeEntry } from '../../lib/dental/toothNames';
import { imageTypeId } from '../../lib/dental/toothNames';

/** The list with a new practice-defined type, or null when an entry's
 *  identifier already equals the name ignoring case. */
export function withImageType(list: readonly ImageTypeEntry[], text: string, diagnostic: boolean): ImageTypeEntry[] | null {
  const name = text.trim();
  if (!name) return null;
  const lower = name.toLowerCase();
  if (list.some((entry) => imageTypeId(entry).toLowerCase() === lower)) return null;
  return [...list, { key: null, name, diagnostic }];
}

export function withoutImageType(list: readonly ImageTypeEntry[], id: string): ImageTypeEntry[] {
  return list.filter((entry) => imageTypeId(entry) !== id);
}
