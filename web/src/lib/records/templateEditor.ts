// The template editor's rows and the field list a save writes.

import type { Translate } from '../../i18n/lookup';
import { displayText, type FieldType, type RecordTemplate, type TemplateField } from './recordTemplate.service';
import { parseFields } from './recordTemplate.service';

export type EditorRow = {
  rowId: string;
  key: string;
  label: string;
  type: FieldType;
  unit: string;
  choices: string;
  /** The field's other properties, carried along unchanged. */
  rest: Record<string, unknown>;
};

export type EditorState = { id?: string; name: string; specialty: string; rows: EditorRow[] };

let rowSerial = 0;
const nextRowId = () => `row-${++rowSerial}`;

/** A key for a new field: "f" and up to eight random base-36 characters. */
export function newFieldKey(): string {
  return `f${Math.random().toString(36).slice(2, 10)}`;
}

export function newRow(): EditorRow {
  return { rowId: nextRowId(), key: newFieldKey(), label: '', type: 'text', unit: '', choices: '', rest: {} };
}

/** A row made from a stored field, its label in the current language. */
export function rowFromField(field: TemplateField, t: Translate): EditorRow {
  const { key, label, type, unit, options, ...rest } = field;
  return {
    rowId: nextRowId(),
    key,
    label: displayText(t, label),
    type,
    unit: typeof unit === 'string' ? unit : '',
    choices: Array.isArray(options) ? options.join(', ') : '',
    rest,
  };
}

export function editorForNew(specialties: readonly string[]): EditorState {
  return { name: '', specialty: specialties[0] ?? '', rows: [newRow()] };
}

export function editorForEdit(template: RecordTemplate, t: Translate): EditorState {
  return {
    id: template.id,
    name: template.name,
    specialty: template.specialty ?? '',
    rows: parseFields(template.fields).map((f) => rowFromField(f, t)),
  };
}

export function editorForClone(template: RecordTemplate, t: Translate): EditorState {
  return {
    name: `${displayText(t, template.name)} (${t('common.copy')})`,
    specialty: template.specialty ?? '',
    rows: parseFields(template.fields).map((f) => rowFromField(f, t)),
  };
}

/** The fields a save writes: rows with a label, in order. */
export function fieldsFromRows(rows: readonly EditorRow[]): TemplateField[] {
  const out: TemplateField[] = [];
  for (const row of rows) {
    const label = row.label.trim();
    if (label === '') continue;
    const field: TemplateField = { ...row.rest, key: row.key, label, type: row.type };
    const unit = row.unit.trim();
    if (unit !== '') field.unit = unit;
    if (row.type === 'select') {
      const options = row.choices
        .split(',')
        .map((c) => c.trim())
        .filter((c) => c !== '');
      if (options.length > 0) field.options = options;
    }
    out.push(field);
  }
  return out;
}

/** The input of upsert_record_template for the editor's state. */
export function templateInput(state: EditorState) {
  return {
    ...(state.id !== undefined ? { id: state.id } : {}),
    name: state.name.trim(),
    specialty: state.specialty === '' ? null : state.specialty,
    fields: JSON.stringify(fieldsFromRows(state.rows)),
  };
}
