import { describe, expect, it } from 'vitest';
import vectorText from '../../../../tests/billing/money_vectors.json?raw';
import {
  centsOf,
  discountShown,
  exactDecimal,
  hasAtMostTwoDecimals,
  invoiceTotals,
  lineTotal,
  subtotalOf,
  withinBalance,
} from './invoiceMath';

// The same case file the core's tests run.
const vectors = JSON.parse(vectorText);

describe('invoice arithmetic shared with the core', () => {
  it('rounds each line up to the cent', () => {
    for (const c of vectors.line_total) expect(lineTotal(c.quantity, c.unit_price), JSON.stringify(c)).toBe(c.total);
  });

  it('turns amounts into cents by mode', () => {
    for (const c of vectors.amount_to_cents) expect(Number(centsOf(c.amount, c.mode)), JSON.stringify(c)).toBe(c.cents);
  });

  it('computes tax and total like the core', () => {
    for (const c of vectors.invoice_totals) {
      // The form always sends a rounding text; the floating-point route of
      // old invoices without one is the core's alone.
      if (c.tax_rounding === null) continue;
      const rounding = ['up', 'down'].includes(c.tax_rounding) ? c.tax_rounding : 'nearest';
      expect(invoiceTotals(c.subtotal, c.rate, c.discount, c.tax_base ?? 'pre_discount', rounding), JSON.stringify(c)).toEqual({
        tax: c.tax,
        total: c.total,
      });
    }
  });

  it('cuts the discount down to the cent', () => {
    for (const c of vectors.discount) expect(discountShown(c.discount), JSON.stringify(c)).toBe(c.cut);
  });

  it('checks payment decimals and the balance', () => {
    for (const c of vectors.payment) {
      const positive = c.amount > 0;
      const ok = positive && hasAtMostTwoDecimals(c.amount) && withinBalance(c.amount, c.balance);
      expect(ok, JSON.stringify(c)).toBe(c.message === null);
    }
    expect(withinBalance(100.004, 100)).toBe(true);
    expect(hasAtMostTwoDecimals(100.004)).toBe(false);
  });

  it('reads exponent forms and sums lines exactly', () => {
    expect(exactDecimal(1e-7)).toEqual({ mantissa: 1n, scale: 7 });
    expect(exactDecimal(1e21)).toEqual({ mantissa: 10n ** 21n, scale: 0 });
    expect(exactDecimal(Number.NaN)).toBeNull();
    expect(subtotalOf([{ quantity: 3, unit_price: 0.1 }, { quantity: 1, unit_price: 33.333 }])).toBe(33.64);
  });
});
