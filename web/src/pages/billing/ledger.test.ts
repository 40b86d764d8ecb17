import { describe, expect, it } from 'vitest';
import { cancelledWithMoney, collectionRates, duplicateGroups, effectiveRate, matchesFilters, NO_FILTERS, pendingLines, summarize } from './ledger';
import type { LedgerRow } from '../../lib/types/billing';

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
  it('builds service and material lines from pending visits', () => {
    const lines = pendingLines(
      [
        { appointment_id: 'a1', date: '2025-03-14', service_name: null, appointment_type: 'consultation', service_fee: 0, materials_total: 40 },
        { appointment_id: 'a2', date: '2025-03-15', service_name: 'Cleaning', appointment_type: 'x', service_fee: 0, materials_total: 0 },
      ],
      (d) => d,
      'Materials used: ',
    );
    expect(lines).toEqual([
      { description: 'consultation (2025-03-14)', quantity: 1, unit_price: 0, item_type: 'service', reference_id: 'a1' },
      { description: 'Materials used: consultation (2025-03-14)', quantity: 1, unit_price: 40, item_type: 'material' },
    ]);
  });

  it('shows the implied rate of an invoice stored without one', () => {
    expect(effectiveRate({ tax_rate: 0, tax_amount: 16, subtotal: 100, discount_amount: 0, tax_base: null })).toBe(16);
    expect(effectiveRate({ tax_rate: 8, tax_amount: 50, subtotal: 100, discount_amount: 0, tax_base: null })).toBe(8);
  });
});
