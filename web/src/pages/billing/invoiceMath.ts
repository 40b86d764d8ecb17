// Exact invoice arithmetic for the billing page: whole cents from each
// amount's shortest decimal text, with the core's rounding rules, so that
// what a form previews is what the core stores. No floating-point products.

export type RoundingMode = 'nearest' | 'up' | 'down';
export type TaxBase = 'pre_discount' | 'post_discount';

/** mantissa / 10^scale exactly. */
export type ExactDecimal = { mantissa: bigint; scale: number };

/** The exact decimal of a number as its shortest text reads; null when not finite. */
export function exactDecimal(value: number): ExactDecimal | null {
  if (typeof value !== 'number' || !Number.isFinite(value)) return null;
  const match = /^(-?)(\d+)(?:\.(\d+))?(?:e([+-]?\d+))?$/.exec(String(value));
  if (!match) return null;
  const [, sign, whole, fraction = '', exponent = '0'] = match;
  let mantissa = BigInt(whole + fraction);
  let scale = fraction.length - Number(exponent);
  if (scale < 0) {
    mantissa *= 10n ** BigInt(-scale);
    scale = 0;
  }
  return { mantissa: sign === '-' ? -mantissa : mantissa, scale };
}

/** n / d (d > 0) rounded by mode, snapping within one millionth of a whole. */
export function roundedDivision(n: bigint, d: bigint, mode: RoundingMode): bigint {
  let q = n / d;
  let r = n - q * d;
  if (r < 0n) {
    q -= 1n;
    r += d;
  }
  if (r === 0n || r * 1_000_000n <= d) return q;
  if ((d - r) * 1_000_000n <= d || mode === 'up') return q + 1n;
  if (mode === 'down') return q;
  return 2n * r > d || (2n * r === d && n >= 0n) ? q + 1n : q;
}

/** The value in cents rounded by mode; 0 for a value without exact decimal. */
export function centsOf(value: number, mode: RoundingMode): bigint {
  const d = exactDecimal(value);
  if (!d) return 0n;
  return roundedDivision(d.mantissa * 100n, 10n ** BigInt(d.scale), mode);
}

/** Quantity times unit price, rounded up to the cent. */
export function lineCents(quantity: number, unitPrice: number): bigint {
  const q = exactDecimal(quantity);
  const p = exactDecimal(unitPrice);
  if (!q || !p) return 0n;
  return roundedDivision(p.mantissa * q.mantissa * 100n, 10n ** BigInt(p.scale + q.scale), 'up');
}

export const centsToNumber = (cents: bigint): number => Number(cents) / 100;

export function lineTotal(quantity: number, unitPrice: number): number {
  return centsToNumber(lineCents(quantity, unitPrice));
}

/** The sum of the line totals. */
export function subtotalOf(lines: ReadonlyArray<{ quantity: number; unit_price: number }>): number {
  return centsToNumber(lines.reduce((sum, l) => sum + lineCents(l.quantity, l.unit_price), 0n));
}

/** The discount as the core stores it: cut down to the cent. */
export function discountShown(discount: number): number {
  return centsToNumber(centsOf(discount, 'down'));
}

export function invoiceTotals(
  subtotal: number,
  rate: number,
  discount: number,
  taxBase: TaxBase | string | null | undefined,
  rounding: RoundingMode | string | null | undefined,
): { tax: number; total: number } {
  const mode: RoundingMode = rounding === 'up' || rounding === 'down' ? rounding : 'nearest';
  const s = Number.isFinite(subtotal) ? centsOf(subtotal, 'up') : 0n;
  let d = Number.isFinite(discount) ? centsOf(discount, 'down') : 0n;
  if (d < 0n) d = 0n;
  let taxable = s;
  if (taxBase === 'post_discount') taxable = s - d > 0n ? s - d : 0n;
  const r = exactDecimal(rate);
  const t = r ? roundedDivision(taxable * r.mantissa, 10n ** BigInt(r.scale + 2), mode) : 0n;
  const total = s + t - d > 0n ? s + t - d : 0n;
  return { tax: centsToNumber(t), total: centsToNumber(total) };
}

/** A payment may carry at most two decimals. */
export function hasAtMostTwoDecimals(amount: number): boolean {
  const d = exactDecimal(amount);
  return d !== null && d.scale <= 2;
}

/** Whether an amount stays within the balance due (half a cent of slack). */
export function withinBalance(amount: number, balance: number): boolean {
  return amount <= balance + 0.005;
}
