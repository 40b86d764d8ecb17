// The clinical notes source of the global search.

import { formatListDate } from '../../i18n/dates';
import { currentLanguage } from '../../i18n/language';
import type { Translate } from '../../i18n/lookup';
import { recordTypeLabel } from '../../i18n/statusLabels';
import type { SearchResult } from '../../search/searchLogic';

export const NOTE_RESULT_LIMIT = 5;

export type NoteHit = { id: string; title: string; record_type: string; created_at: string };

/** The first five notes whose title, type or type label holds the query. */
export function noteResults(notes: readonly NoteHit[], query: string, t: Translate): SearchResult[] {
  const needle = query.toLowerCase();
  const out: SearchResult[] = [];
  for (const note of notes) {
    const label = recordTypeLabel(t, note.record_type);
    if (![note.title, note.record_type, label].some((s) => (s ?? '').toLowerCase().includes(needle))) continue;
    out.push({
      type: 'record',
      id: note.id,
      title: note.title,
      subtitle: `${label} - ${formatListDate(note.created_at, currentLanguage())}`,
      href: '/records',
    });
    if (out.length === NOTE_RESULT_LIMIT) break;
  }
  return out;
}

const RECORD_TYPES = ['consultation', 'treatment', 'prescription', 'lab', 'imaging', 'notes'];

/** The stored record types whose label on screen holds the query. */
export function recordTypesLabelled(query: string, t: Translate): string[] {
  const needle = query.toLowerCase();
  return RECORD_TYPES.filter((type) => recordTypeLabel(t, type).toLowerCase().includes(needle));
}

type Ask = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** The notes the search shows, asking the core for no more than it shows. */
export async function searchNotes(query: string, t: Translate, ask: Ask): Promise<SearchResult[]> {
  const notes = await ask<NoteHit[] | null>('search_records', {
    query,
    recordTypes: recordTypesLabelled(query, t),
    limit: NOTE_RESULT_LIMIT,
  });
  return noteResults(notes ?? [], query, t);
}
