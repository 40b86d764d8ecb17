import { describe, expect, it } from 'vitest';
import { cancelledWithMoney, collectionRates, duplicateGroups, effectiveRate, matchesFilters, NO_FILTERS, pendingLines, shownLineText, statusCounts, summarize } from './ledger';
import { INVOICE_STATUSES, STATUS_CHIPS, type LedgerRow, type PendingVisit } from '../../lib/types/billing';

function row(number: string, patch: Partial<LedgerRow['invoice']> = {}, extra: Partial<LedgerRow> = {}): LedgerRow {
  const invoice = {
    id: number,
    invoice_number: number,
    patient_id: 'p1',
    appointment_id: null,
    status: 'sent',
    issue_date: '2025-03-14',
    due_date: null,
    subtotal: 100,
    tax_rate: 0,
    tax_amount: 0,
    discount_amount: 0,
    total: 100,
    amount_paid: 0,
    notes: null,
    tax_base: null,
    currency: 'USD',
    tax_rounding: 'nearest',
    created_at: '',
    updated_at: '',
    ...patch,
  };
  return { invoice, patient_name: 'Ana Ruiz', items: [], payments: [], balance_due: invoice.total - (invoice.amount_paid ?? 0), materials_diverged: false, ...extra };
}

describe('ledger cards and status filters agree with the rows', () => {
  // The sample data stores 'pending'; the core derives 'overdue'.
  const rows = INVOICE_STATUSES.map((status) => row(status, { status }));

  it.each(INVOICE_STATUSES)('a %s row has a filter that finds it and only it', (status) => {
    expect(STATUS_CHIPS).toContain(status);
    expect(rows.filter((r) => matchesFilters(r, { ...NO_FILTERS, status })).map((r) => r.invoice.status)).toEqual([status]);
  });

  it('counts every row once: pending holds every issued invoice still waiting for money', () => {
    const counts = statusCounts([...rows, row('P2', { status: 'pending' })]);
    expect(counts).toEqual({ total: 8, drafts: 1, pending: 5, paid: 1, cancelled: 1 });
    expect(counts.drafts + counts.pending + counts.paid + counts.cancelled).toBe(counts.total);
  });
});

describe('ledger warnings', () => {
  it('flags visits billed twice until one invoice is cancelled', () => {
    const a = row('A', { appointment_id: 'v1' });
    const b = row('B', { appointment_id: 'v1' });
    expect(duplicateGroups([a, b, row('C', { appointment_id: 'v2' })])).toEqual([['A', 'B']]);
    expect(duplicateGroups([a, row('B', { appointment_id: 'v1', status: 'cancelled' })])).toEqual([]);
  });

  it('lists cancelled invoices that still hold money', () => {
    const held = row('A', { status: 'cancelled', amount_paid: 30 }, { held_cash: 30 });
    expect(cancelledWithMoney([held, row('B', { status: 'cancelled' }, { held_cash: 0 })]).map((r) => r.invoice.invoice_number)).toEqual(['A']);
  });
});

describe('ledger summaries', () => {
  it('keeps billed, collected, outstanding and credit per currency', () => {
    const rows = [
      row('A', { total: 100, amount_paid: 120 }, { collected: 120 }),
      row('B', { total: 50, currency: 'EUR' }, { collected: 0 }),
      row('C', { status: 'cancelled', total: 70, amount_paid: 10 }, { collected: 10 }),
    ];
    const s = summarize(rows);
    expect(s.billed).toEqual([{ currency: 'USD', amount: 100 }, { currency: 'EUR', amount: 50 }]);
    expect(s.collected).toEqual([{ currency: 'USD', amount: 130 }, { currency: 'EUR', amount: 0 }]);
    expect(s.outstanding).toEqual([{ currency: 'USD', amount: 0 }, { currency: 'EUR', amount: 50 }]);
    expect(s.credit).toEqual([{ currency: 'USD', amount: 20 }, { currency: 'EUR', amount: 0 }]);
    expect(collectionRates(rows)).toEqual([{ currency: 'USD', percent: 120 }, { currency: 'EUR', percent: 0 }]);
  });

  it('filters by text, status, dates, patient and method', () => {
    const r = row('INV-1', {}, { payments: [{ id: 'x', invoice_id: 'INV-1', amount: 1, payment_method: 'card', payment_date: '', reference_number: null, notes: null, idempotency_key: null, created_at: '' }] });
    expect(matchesFilters(r, { ...NO_FILTERS, search: ' ruiz ' })).toBe(true);
    expect(matchesFilters(r, { ...NO_FILTERS, status: 'paid' })).toBe(false);
    expect(matchesFilters(r, { ...NO_FILTERS, dateFrom: '2025-03-15' })).toBe(false);
    expect(matchesFilters(r, { ...NO_FILTERS, dateTo: '2025-03-14', method: 'card' })).toBe(true);
    expect(matchesFilters(r, { ...NO_FILTERS, method: 'cash' })).toBe(false);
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

  it('shows the implied rate of an invoice stored without one', () => {
    expect(effectiveRate({ tax_rate: 0, tax_amount: 16, subtotal: 100, discount_amount: 0, tax_base: null })).toBe(16);
    expect(effectiveRate({ tax_rate: 8, tax_amount: 50, subtotal: 100, discount_amount: 0, tax_base: null })).toBe(8);
  });
});
