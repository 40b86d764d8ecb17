import { describe, expect, it } from 'vitest';
import { sessionNumber } from './TreatmentPlansSection';
import { overrideInput, type OverrideFields } from './prescriptionOverride';

const fields = (over: Partial<OverrideFields> = {}): OverrideFields => ({ dosage: '', frequency: '', duration: '', quantity: '', notes: '', ...over });

describe('prescription override', () => {
  it('trims the texts and sends blanks as null', () => {
    expect(overrideInput(fields({ dosage: ' 2 tabs ', duration: '  ', quantity: ' 4 ', notes: ' with food ' }), 1)).toEqual({
      dosage_override: '2 tabs',
      frequency_override: null,
      duration_override: null,
      dispensed_quantity: 4,
      clinician_notes: 'with food',
    });
    expect(overrideInput(fields(), 1)).toEqual({ dosage_override: null, frequency_override: null, duration_override: null, dispensed_quantity: null, clinician_notes: null });
  });

  it.each(['-1', 'abc', 'Infinity', '1e400'])('refuses the quantity %j', (quantity) => {
    expect(overrideInput(fields({ quantity }), 1)).toBeNull();
  });

  it('accepts a quantity of 0', () => {
    expect(overrideInput(fields({ quantity: '0' }), 1)?.dispensed_quantity).toBe(0);
  });

  it('keeps only the notes for a prescription of several medications', () => {
    expect(overrideInput(fields({ dosage: '2 tabs', quantity: '-5', notes: 'n' }), 3)).toEqual({
      dosage_override: null,
      frequency_override: null,
      duration_override: null,
      dispensed_quantity: null,
      clinician_notes: 'n',
    });
  });
});

describe('treatment-plan session number', () => {
  it.each([
    ['3', 3],
    ['1', 1],
    ['0', null],
    ['-2', null],
    ['2.5', null],
    ['', null],
    ['x', null],
  ])('reads %j as %j', (text, expected) => {
    expect(sessionNumber(text)).toBe(expected);
  });
});
