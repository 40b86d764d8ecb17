import { describe, expect, it } from 'vitest';
import { exportFileName, printedMedications, printedSpecialty, splitName, type AppointmentPrescription, type TemplateMedication } from './prescriptionPrint';

const med = (id: string, over: Partial<TemplateMedication> = {}): TemplateMedication => ({
  id,
  medication_name: `Med ${id}`,
  dosage: `dose ${id}`,
  frequency: '8h',
  duration: '5 days',
  quantity_per_dispense: 1,
  item_unit: 'box',
  refills_allowed: 0,
  instructions: null,
  inventory_item_id: 'i-1',
  ...over,
});
const link = (over: Partial<AppointmentPrescription> = {}): AppointmentPrescription => ({
  id: 'ap',
  appointment_id: 'a',
  template_id: 't',
  template_name: 'T',
  dosage_override: null,
  frequency_override: null,
  duration_override: null,
  dispensed_quantity: null,
  clinician_notes: null,
  issued_at: '2026-03-07T10:00:00+00:00',
  created_at: '',
  updated_at: '',
  item_count: 1,
  ...over,
});

describe('printed prescription', () => {
  it('applies the overrides to a single medication only', () => {
    const overrides = link({ dosage_override: '2 tabs', frequency_override: '  ', duration_override: '3 days', dispensed_quantity: 4 });
    const [one] = printedMedications([med('a')], overrides);
    expect([one.dosage, one.frequency, one.duration, one.quantity_per_dispense]).toEqual(['2 tabs', '8h', '3 days', 4]);
    const two = printedMedications([med('a'), med('b', { inventory_item_id: null })], overrides);
    expect(two.map((m) => m.dosage)).toEqual(['dose a', 'dose b']);
    expect(two.map((m) => m.quantity_per_dispense)).toEqual([1, 1]);
    expect(two.map((m) => m.external)).toEqual([false, true]);
  });

  it('splits a mirrored member name at the first run of blanks', () => {
    expect(splitName('  Ana  María   López ', 'x@y')).toEqual({ first_name: 'Ana', last_name: 'María López' });
    expect(splitName('', 'doctor@clinic.mx')).toEqual({ first_name: 'doctor@clinic.mx', last_name: '' });
    expect(splitName(null, null)).toEqual({ first_name: '', last_name: '' });
  });

  it.each([
    [['general', 'cardiology'], 'cardiology'],
    [['general'], null],
    [[], null],
  ])('prints the specialty of %j as %j', (list, expected) => {
    expect(printedSpecialty(list)).toBe(expected);
  });

  it('builds the export name without characters a file name cannot hold', () => {
    const patient = { first_name: 'Ana María', last_name: 'Ruiz' };
    expect(exportFileName('Post op / pain  kit', patient, '2026-03-07T10:00:00+00:00', '2026-03-08')).toBe('Prescription_Post_op__pain_kit_Ana_María_Ruiz_2026-03-07');
    expect(exportFileName('Ibuprofen', { first_name: '', last_name: 'Ruiz' }, '', '2026-03-08')).toBe('Prescription_Ibuprofen_Ruiz_2026-03-08');
    expect(exportFileName('a:b?', patient, null, null)).toBe('Prescription_ab_Ana_María_Ruiz');
    expect(exportFileName(null, patient, null, '2026-03-08')).toBe('prescription');
  });
});
