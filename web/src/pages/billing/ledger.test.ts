import { describe, expect, it } from 'vitest';
import { effectiveRate, ledgerFigures, pendingLines, shownLineText, type LedgerAnswer } from './ledger';
import { INVOICE_STATUSES, STATUS_CHIPS, type PendingVisit } from '../../lib/types/billing';

describe('ledger status filters', () => {
  it.each(INVOICE_STATUSES)('a %s row has a filter of its own', (status) => {
    expect(STATUS_CHIPS).toContain(status);
  });
});

describe('ledger figures from the core', () => {
  const totals = (usd: number, eur?: number) => [
    { currency: 'usd', amount: usd },
    ...(eur === undefined ? [] : [{ currency: 'EUR', amount: eur }]),
  ];
  it('orders the totals as the page does and rates what was collected of the kept rows', () => {
    const answer: LedgerAnswer = {
      rows: [],
      matching: 2,
      counts: { total: 3, drafts: 0, pending: 2, paid: 1, cancelled: 0 },
      all: { billed: totals(150, 50), collected: totals(130, 0), outstanding: totals(0, 50), credit: totals(20, 0), live_collected: totals(120, 0) },
      shown: { billed: totals(100, 50), collected: totals(130), outstanding: totals(0, 50), credit: totals(20, 0), live_collected: totals(120, 0) },
      duplicates: [['A', 'B']],
      cancelled_with_money: ['C'],
      removed_cancelled_with_money: [],
      methods: ['card'],
    };
    const f = ledgerFigures(answer);
    expect(f.all.billed).toEqual([{ currency: 'USD', amount: 150 }, { currency: 'EUR', amount: 50 }]);
    expect(f.shown.collected).toEqual([{ currency: 'USD', amount: 130 }]);
    expect(f.rates).toEqual([{ currency: 'USD', percent: 120 }, { currency: 'EUR', percent: 0 }]);
    expect(f.heldByCancelled).toEqual(['C']);
  });

  it('shows nothing before the first answer', () => {
    const f = ledgerFigures(null);
    expect(f.counts.total).toBe(0);
    expect([f.all.billed, f.rates, f.duplicates, f.methods]).toEqual([[], [], [], []]);
  });
});

describe('creation helpers', () => {
  describe('lines from pending visits', () => {
    const wording = { dateLabel: (d: string) => d.slice(5), materialsPrefix: 'Materiales usados: ', typeLabel: (type: string) => `«${type}»` };
    const visit = (over: Partial<PendingVisit>): PendingVisit => ({
      appointment_id: 'a1',
      date: '2026-12-16',
      service_name: null,
      appointment_type: 'procedure',
      service_fee: 0,
      materials_total: 0,
      ...over,
    });
    const resin = { service_id: 's1', service_name: 'Obturación con resina compuesta', service_fee: 900 };
    const clean = { service_id: 's2', service_name: 'Profilaxis', service_fee: 350 };
    const service = (description: string, unit_price: number) => ({ description, quantity: 1, unit_price, item_type: 'service', reference_id: 'a1' });
    const material = (description: string, unit_price: number) => ({ description, quantity: 1, unit_price, item_type: 'material' });
    it.each([
      [
        'one line per service of the visit, at its fee, and materials naming them',
        visit({ service_lines: [resin, clean], service_fee: 1250, materials_total: 40 }),
        [service('Obturación con resina compuesta (12-16)', 900), service('Profilaxis (12-16)', 350), material('Materiales usados: Obturación con resina compuesta, Profilaxis (12-16)', 40)],
      ],
      ['the visit’s own service without service lines', visit({ service_name: 'Resina', service_fee: 500, service_lines: [] }), [service('Resina (12-16)', 500)]],
      ['the translated type when nothing names a service', visit({ materials_total: 40 }), [service('«procedure» (12-16)', 0), material('Materiales usados: «procedure» (12-16)', 40)]],
      [
        'a service line whose service is gone takes the visit’s name',
        visit({ service_name: 'Resina', service_fee: 10, service_lines: [{ service_id: 'x', service_name: null, service_fee: 10 }] }),
        [service('Resina (12-16)', 10)],
      ],
      ['nothing for a visit with no fee and no materials', visit({ service_lines: [{ ...resin, service_fee: 0 }] }), []],
    ])('%s', (_name, v, expected) => {
      expect(pendingLines([v], wording)).toEqual(expected);
    });
  });

  it.each([
    ['Materials used: Resina (12/16/2026)', 'Materiales usados: ', 'Materiales usados: Resina (12/16/2026)'],
    ['Materiales usados: Resina (16/12/2026)', 'Materials used: ', 'Materials used: Resina (16/12/2026)'],
    ['Materials used: Resina', 'Materials used: ', 'Materials used: Resina'],
    ['Resina (12/16/2026)', 'Materiales usados: ', 'Resina (12/16/2026)'],
    ['Used materials: Resina', 'Materiales usados: ', 'Used materials: Resina'],
  ])('shows the stored line %j with the prefix %j as %j', (stored, prefix, shown) => {
    expect(shownLineText(stored, prefix)).toBe(shown);
  });

  it.each([
    ['Other expense', 'Materiales usados: ', 'Otro gasto', 'Otro gasto'],
    ['Otro gasto', 'Materials used: ', 'Other expense', 'Other expense'],
    ['Other expense', 'Materials used: ', 'Other expense', 'Other expense'],
    ['Other expenses', 'Materiales usados: ', 'Otro gasto', 'Other expenses'],
    ['Other expense: taxi', 'Materiales usados: ', 'Otro gasto', 'Other expense: taxi'],
  ])('shows the core-named line %j in the language of %j as %j', (stored, prefix, otherExpense, shown) => {
    expect(shownLineText(stored, prefix, otherExpense)).toBe(shown);
  });

  const es = { procedure: 'Procedimiento dental', toothSuffix: ' (diente {n})' };
  const en = { procedure: 'Dental procedure', toothSuffix: ' (tooth {n})' };
  it.each([
    ['Resina compuesta (tooth 16)', es, 'Resina compuesta (diente 16)'],
    ['Dental procedure (tooth 11)', es, 'Procedimiento dental (diente 11)'],
    ['Dental procedure', es, 'Procedimiento dental'],
    ['Resina compuesta (tooth 16)', en, 'Resina compuesta (tooth 16)'],
    // Only the core's own words at the end are read as the tooth.
    ['Resina (tooth 16) extra', es, 'Resina (tooth 16) extra'],
    ['Resina compuesta (diente 16)', en, 'Resina compuesta (diente 16)'],
    ['Dental procedures', es, 'Dental procedures'],
  ])('shows the treatment line %j as %j', (stored, words, shown) => {
    expect(shownLineText(stored, 'Materiales usados: ', 'Otro gasto', words)).toBe(shown);
  });

  it('shows the implied rate of an invoice stored without one', () => {
    expect(effectiveRate({ tax_rate: 0, tax_amount: 16, subtotal: 100, discount_amount: 0, tax_base: null })).toBe(16);
    expect(effectiveRate({ tax_rate: 8, tax_amount: 50, subtotal: 100, discount_amount: 0, tax_base: null })).toBe(8);
  });
});
