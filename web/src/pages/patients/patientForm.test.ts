import { describe, expect, it } from 'vitest';
import { validateValue } from '../../components/useFormValidation';
import { genderLabel } from '../../i18n/personLabels';
import {
  groupedIdentifierTypes,
  identifierLabel,
  identifiersOfPatient,
  normaliseIdentifiers,
  taxIdentifierOf,
} from './patientIdentifierTypes';
import {
  createInput,
  emptyForm,
  formFromPatient,
  hasUntypedIdentifier,
  matchesPatient,
  mergeRemoteChange,
  PATIENT_RULES,
  updateInput,
  type FormState,
} from './patientForm';
import type { Patient } from '../../lib/types/patients';

function patient(fields: Partial<Patient> = {}): Patient {
  return {
    id: 'p1',
    first_name: 'Ana',
    last_name: 'López',
    email: 'ana@example.com',
    phone: null,
    date_of_birth: '1990-04-02',
    gender: 'Female',
    address: null,
    city: 'Puebla',
    postal_code: null,
    country: null,
    id_type: null,
    id_number: null,
    identifiers: null,
    fiscal_rfc: null,
    fiscal_name: null,
    fiscal_postal_code: null,
    fiscal_regimen: null,
    fiscal_uso_cfdi: null,
    blood_type: null,
    allergies: null,
    emergency_contact_name: null,
    emergency_contact_phone: null,
    insurance_provider: null,
    insurance_number: null,
    is_active: 1,
    notes: null,
    created_at: '2024-01-01T00:00:00Z',
    updated_at: '2024-01-01T00:00:00Z',
    ...fields,
  };
}

const stateOf = (p: Patient): FormState => ({ values: formFromPatient(p), identifiers: identifiersOfPatient(p) });

describe('identifier catalogue', () => {
  it('labels codes by language and shows unknown codes as themselves', () => {
    expect(identifierLabel('VAT', 'en')).toBe('VAT (EU)');
    expect(identifierLabel('VAT', 'es')).toBe('VAT/IVA (UE)');
    expect(identifierLabel('XYZ', 'en')).toBe('XYZ');
  });

  it('groups codes by category in the fixed order', () => {
    const groups = groupedIdentifierTypes();
    expect(groups.map((g) => g.category)).toEqual(['tax', 'government', 'health', 'other']);
    expect(groups[0].types[0].code).toBe('RFC');
    expect(groups[2].types.map((t) => t.code)).toEqual(['NSS', 'HEALTH_ID']);
  });

  it.each([
    ['the first filled tax id, trimmed', [{ type: 'CURP', value: 'X' }, { type: 'RFC', value: ' ' }, { type: 'VAT', value: ' ES1 ' }], { id_type: 'VAT', id_number: 'ES1' }],
    ['nothing when only a government id is filled', [{ type: 'CURP', value: 'LOAA900402' }], { id_type: '', id_number: '' }],
    ['nothing for an empty list', [], { id_type: '', id_number: '' }],
  ])('derives the invoice id: %s', (_name, rows, expected) => {
    expect(taxIdentifierOf(rows)).toEqual(expected);
  });

  it.each([
    ['a JSON list, keeping only well-formed entries', { identifiers: '[{"type":"RFC","value":"A1"},{"type":3,"value":"x"},{"type":"NSS"}]' }, [{ type: 'RFC', value: 'A1' }]],
    ['an empty list even with an older id number', { identifiers: '[]', id_number: '123', id_type: 'RFC' }, []],
    ['the older id pair when the list is unparsable', { identifiers: '{oops', id_number: '123', id_type: ' CURP ' }, [{ type: 'CURP', value: '123' }]],
    ['OTHER when the older id has no type', { identifiers: null, id_number: '123', id_type: '  ' }, [{ type: 'OTHER', value: '123' }]],
    ['nothing when the older number is blank', { identifiers: 'null', id_number: '  ', id_type: 'RFC' }, []],
  ])('reads stored identifiers: %s', (_name, stored, expected) => {
    expect(identifiersOfPatient(stored)).toEqual(expected);
  });

  it('keeps at most ten stored identifiers', () => {
    const list = Array.from({ length: 12 }, (_, i) => ({ type: 'OTHER', value: String(i) }));
    expect(identifiersOfPatient({ identifiers: JSON.stringify(list) })).toHaveLength(10);
  });

  it('normalises rows for saving: drops untyped or blank rows, trims values, caps at ten', () => {
    const rows = [
      { type: 'RFC', value: '  LOAA900402AB1 ' },
      { type: 'CURP', value: '   ' },
      { type: '', value: 'lost' },
      ...Array.from({ length: 11 }, (_, i) => ({ type: 'OTHER', value: `v${i}` })),
    ];
    const out = normaliseIdentifiers(rows);
    expect(out[0]).toEqual({ type: 'RFC', value: 'LOAA900402AB1' });
    expect(out).toHaveLength(10);
    expect(out.some((r) => r.type === 'CURP' || r.type === '')).toBe(false);
  });
});

describe('patient form', () => {
  it('validates names, e-mail and phone with the English messages', () => {
    expect(validateValue('', PATIENT_RULES.first_name!)).toBe('This field is required');
    expect(validateValue('A', PATIENT_RULES.last_name!)).toBe('Minimum length is 2');
    expect(validateValue('x'.repeat(101), PATIENT_RULES.first_name!)).toBe('Maximum length is 100');
    expect(validateValue('ana@example', PATIENT_RULES.email!)).toBe('Invalid format');
    expect(validateValue('ana @example.com', PATIENT_RULES.email!)).toBe('Invalid format');
    expect(validateValue('ana@example.com', PATIENT_RULES.email!)).toBeNull();
    expect(validateValue('', PATIENT_RULES.email!)).toBeNull();
    expect(validateValue('555123', PATIENT_RULES.phone!)).toBe('Minimum length is 10');
    expect(validateValue('5'.repeat(21), PATIENT_RULES.phone!)).toBe('Maximum length is 20');
  });

  it('refuses an identifier with a value but no type, and ignores a type with a blank value', () => {
    expect(hasUntypedIdentifier([{ type: '', value: 'ABC' }])).toBe(true);
    expect(hasUntypedIdentifier([{ type: 'RFC', value: '  ' }, { type: '', value: ' ' }])).toBe(false);
  });

  it('creates with empty texts as null, the identifiers as JSON text and the derived tax id', () => {
    const values = { ...emptyForm(), first_name: 'Ana', last_name: 'López', email: 'ana@example.com' };
    const input = createInput(values, [
      { type: 'CURP', value: 'LOAA900402' },
      { type: 'RFC', value: ' LOAA900402AB1 ' },
      { type: 'NSS', value: '' },
    ]);
    expect(input.first_name).toBe('Ana');
    expect(input.email).toBe('ana@example.com');
    expect(input.phone).toBeNull();
    expect(input.notes).toBeNull();
    expect(input.id_type).toBe('RFC');
    expect(input.id_number).toBe('LOAA900402AB1');
    expect(JSON.parse(input.identifiers as string)).toEqual([
      { type: 'CURP', value: 'LOAA900402' },
      { type: 'RFC', value: 'LOAA900402AB1' },
    ]);
    expect('is_active' in input).toBe(false);
  });

  it('creates with empty id fields when only a government id is given', () => {
    const input = createInput({ ...emptyForm(), first_name: 'Ana', last_name: 'López' }, [{ type: 'CURP', value: 'X1' }]);
    expect(input.id_type).toBeNull();
    expect(input.id_number).toBeNull();
  });

  it('sends an empty update when nothing changed, even for a patient stored with the older id pair', () => {
    const stored = patient({ id_type: 'RFC', id_number: 'AAA010101AAA', identifiers: null });
    const state = stateOf(stored);
    expect(updateInput(state, { values: { ...state.values }, identifiers: [...state.identifiers] })).toEqual({});
  });

  it('sends only the changed fields, a cleared field as empty text', () => {
    const baseline = stateOf(patient({ phone: '5551234567' }));
    const current: FormState = {
      values: { ...baseline.values, city: 'Oaxaca', phone: '', is_active: 0 },
      identifiers: [{ type: 'RFC', value: 'LOAA900402AB1' }],
    };
    expect(updateInput(baseline, current)).toEqual({
      phone: '',
      city: 'Oaxaca',
      id_type: 'RFC',
      id_number: 'LOAA900402AB1',
      is_active: 0,
      identifiers: '[{"type":"RFC","value":"LOAA900402AB1"}]',
    });
  });

  it('filters lists on this side by names, contact, id fields and identifier values', () => {
    const p = patient({ id_type: 'RFC', identifiers: '[{"type":"CURP","value":"LOAA900402HDF"}]' });
    expect(matchesPatient(p, 'rfc')).toBe(true);
    expect(matchesPatient(p, 'hdf')).toBe(true);
    expect(matchesPatient(p, 'LÓPEZ')).toBe(true);
    expect(matchesPatient(p, 'nomatch')).toBe(false);
    expect(matchesPatient(p, '  ')).toBe(true);
    expect(matchesPatient(patient({ identifiers: '[broken' }), 'broken')).toBe(false);
  });

  it('filters as the core searches: every word anywhere, without case or accents, phones by their digits', () => {
    const p = patient({ first_name: 'María José', last_name: 'González', phone: '(55) 6953-5953' });
    const cases: [string, boolean][] = [
      ['gonzalez maria', true],
      ['GONZÁLEZ', true],
      ['maria perez', false],
      ['5569535953', true],
      ['55 6953 5953', true],
      ['55-6953-5954', false],
      ['50%', false],
    ];
    for (const [query, found] of cases) expect(matchesPatient(p, query), query).toBe(found);
  });

  it('labels known genders and shows other values as stored', () => {
    const t = (key: string, fallback?: string) => ({ 'patients.female': 'Femenino' })[key] ?? fallback ?? key;
    expect(genderLabel(t, 'Female')).toBe('Femenino');
    expect(genderLabel(t, 'Nonbinary')).toBe('Nonbinary');
    expect(genderLabel(t, null)).toBe('');
  });
});

describe('merging a change from another workstation into the edit form', () => {
  const baseline = stateOf(patient({ phone: '5550000000', identifiers: '[{"type":"RFC","value":"A1"}]' }));

  it('takes fresh values for fields the member left alone, without a conflict', () => {
    const current: FormState = { values: { ...baseline.values, notes: 'typed here' }, identifiers: baseline.identifiers };
    const fresh = stateOf(patient({ phone: '5559999999', identifiers: '[{"type":"RFC","value":"A1"}]' }));
    const merged = mergeRemoteChange(current, baseline, fresh);
    expect(merged.changed).toBe(true);
    expect(merged.conflict).toBe(false);
    expect(merged.current.values.phone).toBe('5559999999');
    expect(merged.current.values.notes).toBe('typed here');
    expect(merged.baseline).toBe(fresh);
  });

  it('keeps the member value and reports a conflict where both sides changed a field', () => {
    const current: FormState = { values: { ...baseline.values, phone: '5551111111' }, identifiers: [{ type: 'RFC', value: 'B2' }] };
    const fresh = stateOf(patient({ phone: '5559999999', identifiers: '[{"type":"RFC","value":"C3"}]' }));
    const merged = mergeRemoteChange(current, baseline, fresh);
    expect(merged.conflict).toBe(true);
    expect(merged.current.values.phone).toBe('5551111111');
    expect(merged.current.identifiers).toEqual([{ type: 'RFC', value: 'B2' }]);
  });

  it('takes the fresh identifier list when the member did not touch it', () => {
    const fresh = stateOf(patient({ phone: '5550000000', identifiers: '[{"type":"RFC","value":"C3"}]' }));
    const merged = mergeRemoteChange(baseline, baseline, fresh);
    expect(merged.current.identifiers).toEqual([{ type: 'RFC', value: 'C3' }]);
    expect(merged.conflict).toBe(false);
  });

  it('reports nothing when the fresh record equals the baseline', () => {
    const merged = mergeRemoteChange(baseline, baseline, stateOf(patient({ phone: '5550000000', identifiers: '[{"type":"RFC","value":"A1"}]' })));
    expect(merged.changed).toBe(false);
  });
});
