// The patient form's values and what the form sends to the core.
//
// The form edits texts; the core stores absent values as null. An edit sends
// only the fields that differ from the values the form was opened with (its
// baseline), so two workstations editing different fields of one patient do
// not overwrite each other.

import { changedFields, sameFieldValue } from '../../components/changedFields';
import type { ValidationRule } from '../../components/useFormValidation';
import { normaliseIdentifiers, taxIdentifierOf, type PatientIdentifier } from './patientIdentifierTypes';
import type { Patient } from '../../lib/types/patients';
import { foldForSearch, searchWords } from '../../lib/searchText';
import { EMAIL_PATTERN, PHONE_LENGTH } from '../../lib/contactRules';

/** The text fields of the form, in the order the create input lists them. */
export const TEXT_FIELDS = [
  'first_name',
  'last_name',
  'email',
  'phone',
  'date_of_birth',
  'gender',
  'address',
  'city',
  'postal_code',
  'country',
  'blood_type',
  'allergies',
  'emergency_contact_name',
  'emergency_contact_phone',
  'insurance_provider',
  'insurance_number',
  'notes',
  'id_type',
  'id_number',
  'fiscal_rfc',
  'fiscal_name',
  'fiscal_postal_code',
  'fiscal_regimen',
  'fiscal_uso_cfdi',
] as const;

export type TextField = (typeof TEXT_FIELDS)[number];
export type PatientFormValues = Record<TextField, string> & { is_active: number };
export type FormField = TextField | 'is_active';

export const GENDERS = ['Male', 'Female', 'Other'] as const;
export const BLOOD_TYPES = ['A+', 'A-', 'B+', 'B-', 'AB+', 'AB-', 'O+', 'O-'] as const;

export function emptyForm(): PatientFormValues {
  const values = { is_active: 1 } as PatientFormValues;
  for (const field of TEXT_FIELDS) values[field] = '';
  return values;
}

export function formFromPatient(patient: Partial<Patient>): PatientFormValues {
  const values = emptyForm();
  for (const field of TEXT_FIELDS) {
    const value = patient[field];
    values[field] = typeof value === 'string' ? value : '';
  }
  values.is_active = typeof patient.is_active === 'number' ? patient.is_active : 1;
  return values;
}

export const PATIENT_RULES: Partial<Record<FormField, ValidationRule>> = {
  first_name: { required: true, minLength: 2, maxLength: 100 },
  last_name: { required: true, minLength: 2, maxLength: 100 },
  email: { pattern: EMAIL_PATTERN },
  phone: { ...PHONE_LENGTH },
};

/** An identifier row with a value but no type cannot be saved. */
export function hasUntypedIdentifier(rows: readonly PatientIdentifier[]): boolean {
  return rows.some((row) => !row.type && row.value.trim() !== '');
}

const orNull = (text: string) => (text === '' ? null : text);

/** The `input` of `create_patient`: empty texts as null, the identifiers as
 *  JSON text and the invoice id derived from them. */
export function createInput(values: PatientFormValues, rows: readonly PatientIdentifier[]): Record<string, unknown> {
  const identifiers = normaliseIdentifiers(rows);
  const tax = taxIdentifierOf(identifiers);
  const input: Record<string, unknown> = { first_name: values.first_name, last_name: values.last_name };
  for (const field of TEXT_FIELDS) {
    if (field === 'first_name' || field === 'last_name') continue;
    input[field] = orNull(values[field]);
  }
  input.id_type = orNull(tax.id_type);
  input.id_number = orNull(tax.id_number);
  input.identifiers = JSON.stringify(identifiers);
  return input;
}

/** The whole update record of a form state; compared field by field with the
 *  baseline's record to find what the member changed. */
export function updateRecord(values: PatientFormValues, rows: readonly PatientIdentifier[]): Record<string, unknown> {
  const identifiers = normaliseIdentifiers(rows);
  const tax = taxIdentifierOf(identifiers);
  const record: Record<string, unknown> = {};
  for (const field of TEXT_FIELDS) record[field] = values[field];
  record.first_name = orNull(values.first_name);
  record.last_name = orNull(values.last_name);
  record.is_active = typeof values.is_active === 'number' ? values.is_active : 1;
  record.identifiers = JSON.stringify(identifiers);
  record.id_type = tax.id_type;
  record.id_number = tax.id_number;
  return record;
}

export type FormState = { values: PatientFormValues; identifiers: PatientIdentifier[] };

/** The `input` of `update_patient`: only the fields that differ from the baseline. */
export function updateInput(baseline: FormState, current: FormState): Record<string, unknown> {
  return changedFields(updateRecord(baseline.values, baseline.identifiers), updateRecord(current.values, current.identifiers));
}

const identifiersText = (rows: readonly PatientIdentifier[]) => JSON.stringify(normaliseIdentifiers(rows));

export type MergeResult = {
  /** What the form shows now. */
  current: FormState;
  /** The fresh record's values: the new baseline. */
  baseline: FormState;
  /** Something changed on the other workstation. */
  changed: boolean;
  /** A field changed there that the member had changed too; the member's value stays. */
  conflict: boolean;
};

/** Folds a patient changed on another workstation into an open edit form:
 *  fields the member left alone take the fresh value, fields the member
 *  edited keep the member's value. */
export function mergeRemoteChange(current: FormState, baseline: FormState, fresh: FormState): MergeResult {
  const values = { ...current.values };
  let changed = false;
  let conflict = false;
  const fields: FormField[] = [...TEXT_FIELDS, 'is_active'];
  for (const field of fields) {
    if (sameFieldValue(fresh.values[field], baseline.values[field])) continue;
    changed = true;
    if (sameFieldValue(current.values[field], baseline.values[field])) {
      (values as Record<string, unknown>)[field] = fresh.values[field];
    } else {
      conflict = true;
    }
  }
  let identifiers = current.identifiers;
  if (identifiersText(fresh.identifiers) !== identifiersText(baseline.identifiers)) {
    changed = true;
    if (identifiersText(current.identifiers) === identifiersText(baseline.identifiers)) {
      identifiers = fresh.identifiers.map((row) => ({ ...row }));
    } else {
      conflict = true;
    }
  }
  return { current: { values, identifiers }, baseline: fresh, changed, conflict };
}

/** The patients-list filter used where the list is searched on this side. */
/** The digits of a query written as a phone is (digits with spaces, dashes,
 *  dots, brackets or "+"); null for any other query. */
function phoneDigits(query: string): string | null {
  if (!/^[0-9 \-.()+\t]+$/.test(query) || !/[ \-.()+\t]/.test(query)) return null;
  return query.replace(/[^0-9]/g, '');
}

/** The core's patient search, for lists filtered on this side: every word of
 *  the query in one of the searched texts, without case or accents, or a
 *  phone holding the query's digits however either side writes them. */
export function matchesPatient(patient: Partial<Patient>, query: string): boolean {
  const words = searchWords(query);
  if (words.length === 0) return true;
  const texts = [patient.first_name, patient.last_name, patient.email, patient.phone, patient.id_number, patient.id_type]
    .filter((text): text is string => typeof text === 'string')
    .map(foldForSearch);
  if (typeof patient.phone === 'string') texts.push(patient.phone.replace(/[^0-9]/g, ''));
  if (typeof patient.identifiers === 'string') {
    try {
      const list: unknown = JSON.parse(patient.identifiers);
      if (Array.isArray(list)) {
        for (const entry of list) {
          const value = entry && typeof entry === 'object' ? (entry as { value?: unknown }).value : undefined;
          if (typeof value === 'string' || typeof value === 'number') texts.push(foldForSearch(String(value)));
        }
      }
    } catch {
      // An unreadable list holds nothing to find.
    }
  }
  const digits = phoneDigits(query.trim());
  if (digits && texts.some((text) => text.includes(digits))) return true;
  return words.every((word) => texts.some((text) => text.includes(word)));
}

export function patientName(patient: { first_name?: string | null; last_name?: string | null }): string {
  return `${patient.first_name ?? ''} ${patient.last_name ?? ''}`.trim();
}
