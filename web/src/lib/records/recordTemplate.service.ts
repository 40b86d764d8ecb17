// The record template functions: the three template commands and the reading
// of a template's field list, shared by the note form, the template manager
// and the trend pages.

import type { Translate } from '../../i18n/lookup';
// Every language's note texts, whichever language the window has loaded: a
// note written in one is read back in the other.
import enRecords from '../../i18n/en/records';
import esRecords from '../../i18n/es/records';
import { invokeCommand } from '../../lib/commands';

export const FIELD_TYPES = ['text', 'textarea', 'number', 'boolean', 'select', 'date', 'scale'] as const;
export type FieldType = (typeof FIELD_TYPES)[number];

/** A template field; properties beyond the known ones travel along unchanged. */
export type TemplateField = {
  key: string;
  label: string;
  type: FieldType;
  unit?: string;
  placeholder?: string;
  options?: string[];
  min?: number;
  max?: number;
  [other: string]: unknown;
};

export type RecordTemplate = {
  id: string;
  specialty: string | null;
  name: string;
  description: string | null;
  fields: string;
  is_system: number;
  is_active: number;
  sort_order: number;
};

export type TemplateInput = { id?: string; name: string; specialty: string | null; fields: string };

/** The practice's specialty for template lists: its first, or "general". */
export function templateSpecialty(specialties: readonly string[]): string {
  return specialties[0] ?? 'general';
}

export async function listTemplates(specialty: string | null): Promise<RecordTemplate[]> {
  return (await invokeCommand<RecordTemplate[] | null>('list_record_templates', { specialty })) ?? [];
}

export function saveTemplate(input: TemplateInput): Promise<RecordTemplate> {
  return invokeCommand<RecordTemplate>('upsert_record_template', { input });
}

export async function deleteTemplate(id: string): Promise<void> {
  await invokeCommand('delete_record_template', { id });
}

const isFieldType = (value: unknown): value is FieldType => FIELD_TYPES.includes(value as FieldType);

/** The usable fields of a `fields` text: objects with a text key and label
 *  and a known type, each copied; anything unreadable gives no fields. */
export function parseFields(text: string | null | undefined): TemplateField[] {
  if (!text) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter(
      (f): f is TemplateField =>
        !!f && typeof f === 'object' && !Array.isArray(f) && typeof f.key === 'string' && typeof f.label === 'string' && isFieldType(f.type),
    )
    .map((f) => ({ ...f }));
}

/** A name, label or choice shown through the dictionary when it is a key
 *  ("recordTemplate.vitals"), unchanged otherwise. */
export function displayText(t: Translate, text: string): string {
  return t(text, text);
}

// A note keeps the template's name as its title and "Label: value" lines as
// its content, in the language it was written in. Shown in another language,
// those names and labels are read back to their keys and shown in the current
// one; any other text is shown as written.
let knownTexts: { names: Map<string, string>; labels: Map<string, string> } | null = null;
function noteTexts() {
  if (knownTexts) return knownTexts;
  const names = new Map<string, string>();
  const labels = new Map<string, string>();
  for (const dictionary of [enRecords, esRecords]) {
    for (const [key, text] of Object.entries(dictionary)) {
      if (!text) continue;
      if (key.startsWith('recordTemplate.') && !names.has(text)) names.set(text, key);
      else if (key.startsWith('recordField.') && !labels.has(text)) labels.set(text, key);
    }
  }
  knownTexts = { names, labels };
  return knownTexts;
}

/** A note's title in the current language when it is a template's name. */
export function shownNoteTitle(t: Translate, title: string): string {
  const key = noteTexts().names.get(title.trim());
  return key ? t(key, title) : title;
}

/** A note's content with each "Label: value" line of a template field labelled in the current language. */
export function shownNoteContent(t: Translate, content: string): string {
  const { labels } = noteTexts();
  return content
    .split('\n')
    .map((line) => {
      const colon = line.indexOf(': ');
      const key = colon > 0 ? labels.get(line.slice(0, colon)) : undefined;
      return key ? `${t(key, line.slice(0, colon))}${line.slice(colon)}` : line;
    })
    .join('\n');
}
