// What the clinical note form computes: the summary text of a template note,
// the values it saves and, when editing, the fields it sends.

import { changedFields } from '../../components/changedFields';
import type { Translate } from '../../i18n/lookup';
import { displayText, type TemplateField } from '../../lib/records/recordTemplate.service';

/** Record types in the order offered; `notes` is a new note's default. */
export const RECORD_TYPES = ['consultation', 'treatment', 'prescription', 'lab', 'imaging', 'notes'] as const;
export const DEFAULT_RECORD_TYPE = 'notes';

export type FieldValue = string | number | boolean | null;
export type FieldValues = Record<string, FieldValue>;

/** What a note stores. */
export type NoteValues = {
  record_type: string;
  title: string;
  content: string;
  template_id: string | null;
  field_values: string | null;
};

const isSet = (v: FieldValue | undefined): v is string | number | boolean => v !== null && v !== undefined && v !== '';

/** One line per set field, in template order: "Label: value unit". */
export function summaryText(fields: readonly TemplateField[], values: FieldValues, t: Translate): string {
  const lines: string[] = [];
  for (const field of fields) {
    const value = values[field.key];
    if (!isSet(value)) continue;
    const unit = field.unit && field.unit.trim() !== '' ? ` ${field.unit}` : '';
    lines.push(`${displayText(t, field.label)}: ${String(value)}${unit}`);
  }
  return lines.join('\n');
}

/** The values of a stored note's `field_values`; unreadable text gives none. */
export function parseFieldValues(text: string | null | undefined): FieldValues {
  if (!text) return {};
  try {
    const parsed: unknown = JSON.parse(text);
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as FieldValues) : {};
  } catch {
    return {};
  }
}

/** The JSON text of the set values only (an untouched field has no key). */
export function fieldValuesText(values: FieldValues): string {
  const kept: FieldValues = {};
  for (const [key, value] of Object.entries(values)) if (value !== undefined) kept[key] = value;
  return JSON.stringify(kept);
}

export type NoteDraft = {
  record_type: string;
  title: string;
  freeText: string;
  template: { id: string; fields: readonly TemplateField[] } | null;
  values: FieldValues;
};

/** The values a draft saves. */
export function noteValues(draft: NoteDraft, t: Translate): NoteValues {
  const tpl = draft.template;
  return {
    record_type: draft.record_type,
    title: draft.title.trim(),
    content: tpl ? summaryText(tpl.fields, draft.values, t) : draft.freeText.trim(),
    template_id: tpl ? tpl.id : null,
    field_values: tpl ? fieldValuesText(draft.values) : null,
  };
}

/** Whether the draft can be saved: a title, and content or a summary. */
export function canSave(values: NoteValues): boolean {
  return values.title !== '' && values.content !== '';
}

/** The fields an edit sends. A template note's content is the summary, which
 *  follows from its values: it is sent only with them (or a new template). */
export function noteUpdateInput(baseline: NoteValues, current: NoteValues): Partial<NoteValues> {
  const changed = changedFields(baseline, current);
  if (current.template_id === null) return changed;
  const sent: Partial<NoteValues> = { ...changed };
  delete sent.content;
  if ('field_values' in changed || 'template_id' in changed) sent.content = current.content;
  return sent;
}
