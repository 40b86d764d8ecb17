import { describe, expect, it } from 'vitest';
import {
  EMPTY_LOT_FORM,
  affectedPatients,
  exposureRow,
  lotExpiryState,
  lotUpdateInput,
  lotsExceedStock,
  productUseRow,
  type LotExposure,
} from './lotsLogic';

const exposure = (over: Partial<LotExposure>): LotExposure => ({
  transaction_id: 't',
  lot_id: 'l',
  lot_number: 'ABC',
  expiry_date: null,
  item_id: 'i',
  item_name: 'Implant',
  quantity: 1,
  used_at: '2026-02-05T10:00:00.000000000Z',
  appointment_id: null,
  appointment_date: null,
  patient_id: null,
  patient_first_name: null,
  patient_last_name: null,
  ...over,
});

describe('lot expiry', () => {
  it.each([
    ['2026-03-10', 'soon', 'expiring today is soon, not expired'],
    ['2026-03-09', 'expired', 'yesterday is expired'],
    ['2026-04-09', 'soon', 'exactly 30 days ahead is soon'],
    ['2026-04-10', 'plain', '31 days ahead is plain'],
    [null, 'none', 'no date'],
  ])('%s is %s (%s)', (expiry, state, _why) => {
    expect(lotExpiryState(expiry, '2026-03-10')).toBe(state);
  });

  it('counts lot sums above the stock only beyond the tolerance', () => {
    expect(lotsExceedStock([4, 6.00005], 10)).toBeNull();
    expect(lotsExceedStock([8, 5], 10)).toBe(13);
  });
});

describe('lot edits', () => {
  it('sends the unchanged quantity with an equal expected quantity when only the expiry changed', () => {
    const before = { ...EMPTY_LOT_FORM, lot_number: 'A', quantity: '7', expiry_date: '2027-01-01' };
    expect(lotUpdateInput(before, { ...before, expiry_date: '' }, 7)).toEqual({ expiry_date: null, quantity: 7, expected_quantity: 7 });
    expect(lotUpdateInput(before, { ...before, quantity: 'x', location_id: 'loc' }, 7)).toEqual({
      location_id: 'loc',
      quantity: 0,
      expected_quantity: 7,
    });
  });
});

describe('recall rows', () => {
  it('names patients, falls back to the movement date and counts distinct patients', () => {
    const rows = [
      exposure({ transaction_id: 'a', patient_id: 'p1', patient_first_name: 'Ana', patient_last_name: 'Ruiz', appointment_date: '2026-02-03' }),
      exposure({ transaction_id: 'b', patient_id: 'p1', patient_first_name: 'Ana', patient_last_name: null }),
      exposure({ transaction_id: 'c', patient_id: 'p2', patient_last_name: 'Soto' }),
      exposure({ transaction_id: 'd' }),
    ].map(exposureRow);
    expect(rows.map((r) => [r.patientName, r.date])).toEqual([
      ['Ana Ruiz', '2026-02-03'],
      ['Ana', '2026-02-05'],
      ['Soto', '2026-02-05'],
      ['', '2026-02-05'],
    ]);
    expect(affectedPatients(rows)).toBe(2);
  });
});

describe('product use rows', () => {
  it('keys rows by appointment, patient and position and counts each patient once', () => {
    const use = { appointment_id: 'a1', patient_id: 'p1', patient_name: 'Ana Ruiz', material_name: 'Gauze', quantity_used: 2, appointment_date: '2026-02-03T09:00' };
    const rows = [productUseRow(use, 0), productUseRow({ ...use, quantity_used: 1 }, 1), productUseRow({ ...use, patient_id: null, patient_name: null }, 2)];
    expect(rows.map((r) => r.key)).toEqual(['a1-p1-0', 'a1-p1-1', 'a1--2']);
    expect(rows[0]).toMatchObject({ patientName: 'Ana Ruiz', itemName: 'Gauze', quantity: 2, date: '2026-02-03' });
    expect(affectedPatients(rows)).toBe(1);
  });
});
