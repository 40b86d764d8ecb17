// The billing page's reading of the ledger: warnings, summaries and filters.

import { sumByCurrency, type CurrencyTotal } from '../../components/CurrencyTotals';
import { DICTIONARIES } from '../../i18n/lookup';
import type { FormLine, LedgerRow, PendingVisit, StatusChip } from '../../lib/types/billing';

export const isCancelled = (row: LedgerRow) => row.invoice.status === 'cancelled';
export const isDeleted = (row: LedgerRow) => row.invoice.is_deleted === true;

/** The money a row counts as collected. */
export function collectedOf(row: LedgerRow): number {
  if (typeof row.collected === 'number') return row.collected;
  return row.invoice.total - row.balance_due;
}

/** Groups of invoice numbers that bill one visit more than once. */
export function duplicateGroups(rows: readonly LedgerRow[]): string[][] {
  const byVisit = new Map<string, string[]>();
  for (const row of rows) {
    const visit = row.invoice.appointment_id;
    if (!visit || isCancelled(row) || isDeleted(row)) continue;
    byVisit.set(visit, [...(byVisit.get(visit) ?? []), row.invoice.invoice_number]);
  }
  return [...byVisit.values()].filter((numbers) => numbers.length > 1);
}

/** Cancelled invoices that still hold money. */
export function cancelledWithMoney(rows: readonly LedgerRow[]): LedgerRow[] {
  return rows.filter((row) => {
    if (!isCancelled(row) || isDeleted(row)) return false;
    const held = row.held_cash ?? row.collected ?? row.invoice.amount_paid ?? 0;
    return held > 0;
  });
}

export type Summary = {
  billed: CurrencyTotal[];
  collected: CurrencyTotal[];
  outstanding: CurrencyTotal[];
  credit: CurrencyTotal[];
};

/** Billed, collected, outstanding and credit per currency; `extraCollected`
 *  are rows (deleted patients') that count only in Collected. */
export function summarize(rows: readonly LedgerRow[], extraCollected: readonly LedgerRow[] = []): Summary {
  const live = rows.filter((r) => !isCancelled(r));
  const currency = (r: LedgerRow) => r.invoice.currency;
  return {
    billed: sumByCurrency(live.map((r) => ({ currency: currency(r), amount: r.invoice.total }))),
    collected: sumByCurrency([...rows, ...extraCollected].map((r) => ({ currency: currency(r), amount: collectedOf(r) }))),
    outstanding: sumByCurrency(live.map((r) => ({ currency: currency(r), amount: Math.max(r.balance_due, 0) }))),
    credit: sumByCurrency(live.map((r) => ({ currency: currency(r), amount: Math.max(-r.balance_due, 0) }))),
  };
}

/** Collected of the non-cancelled rows over their billed total, per currency. */
export function collectionRates(rows: readonly LedgerRow[]): { currency: string; percent: number }[] {
  const live = rows.filter((r) => !isCancelled(r));
  const billed = sumByCurrency(live.map((r) => ({ currency: r.invoice.currency, amount: r.invoice.total })));
  const collected = sumByCurrency(live.map((r) => ({ currency: r.invoice.currency, amount: collectedOf(r) })));
  return billed.map(({ currency, amount }) => {
    const got = collected.find((c) => c.currency === currency)?.amount ?? 0;
    return { currency, percent: amount > 0 ? (got / amount) * 100 : 0 };
  });
}

/** The ledger's cards: every row counts in the total and in exactly one of
 *  drafts, pending (issued and waiting for money: pending, sent, partial,
 *  overdue), paid or cancelled. */
export function statusCounts(rows: readonly LedgerRow[]): { total: number; drafts: number; pending: number; paid: number; cancelled: number } {
  const counts = { total: rows.length, drafts: 0, pending: 0, paid: 0, cancelled: 0 };
  for (const row of rows) {
    const status = row.invoice.status;
    if (status === 'draft') counts.drafts += 1;
    else if (status === 'paid') counts.paid += 1;
    else if (status === 'cancelled') counts.cancelled += 1;
    else counts.pending += 1;
  }
  return counts;
}

export type Filters = {
  search: string;
  status: StatusChip;
  dateFrom: string;
  dateTo: string;
  patientId: string;
  method: string;
};

export const NO_FILTERS: Filters = { search: '', status: 'all', dateFrom: '', dateTo: '', patientId: '', method: '' };

export function matchesFilters(row: LedgerRow, f: Filters): boolean {
  const text = f.search.trim().toLowerCase();
  if (text && !row.invoice.invoice_number.toLowerCase().includes(text) && !row.patient_name.toLowerCase().includes(text)) return false;
  if (f.status !== 'all' && row.invoice.status !== f.status) return false;
  if (f.dateFrom && row.invoice.issue_date < f.dateFrom) return false;
  if (f.dateTo && row.invoice.issue_date > f.dateTo) return false;
  if (f.patientId && row.invoice.patient_id !== f.patientId) return false;
  if (f.method && !row.payments.some((p) => p.payment_method === f.method)) return false;
  return true;
}

/** The distinct payment methods used, sorted. */
export function usedMethods(rows: readonly LedgerRow[]): string[] {
  return [...new Set(rows.flatMap((r) => r.payments.map((p) => p.payment_method)))].sort();
}

/** How pending lines are worded in the invoice's language. */
export type PendingWording = {
  dateLabel: (date: string) => string;
  materialsPrefix: string;
  typeLabel: (appointmentType: string) => string;
};

/** Lines of the creation form from a patient's pending visits. A visit's lines
 *  name what was done: one line per service of the visit at its own fee; a
 *  visit without service lines is named by its own service, and only then by
 *  its type, in the invoice's language. The materials line names the same. */
export function pendingLines(visits: readonly PendingVisit[], wording: PendingWording): FormLine[] {
  const lines: FormLine[] = [];
  for (const v of visits) {
    if (!(v.service_fee > 0) && !(v.materials_total > 0)) continue;
    const when = ` (${wording.dateLabel(v.date)})`;
    const fallback = v.service_name?.trim() || wording.typeLabel(v.appointment_type);
    const named = (v.service_lines ?? []).map((l) => ({ name: l.service_name?.trim() || fallback, fee: l.service_fee }));
    const services = named.length > 0 ? named : [{ name: fallback, fee: v.service_fee }];
    for (const s of services) {
      lines.push({ description: `${s.name}${when}`, quantity: 1, unit_price: s.fee, item_type: 'service', reference_id: v.appointment_id });
    }
    if (v.materials_total > 0) {
      const what = [...new Set(services.map((s) => s.name))].join(', ');
      lines.push({ description: `${wording.materialsPrefix}${what}${when}`, quantity: 1, unit_price: v.materials_total, item_type: 'material' });
    }
  }
  return lines;
}

/** A stored line text as shown in the language of `materialsPrefix` and
 *  `otherExpense`: a materials line, or the line the core names an unnamed
 *  other expense with, written in any of the interface's languages reads in
 *  the one shown; every other text is shown as stored. */
export function shownLineText(description: string, materialsPrefix: string, otherExpense?: string): string {
  for (const dictionary of Object.values(DICTIONARIES)) {
    const prefix = dictionary['billing.materialsForLabel'];
    if (prefix && description.startsWith(prefix)) return materialsPrefix + description.slice(prefix.length);
    if (otherExpense && description === dictionary['billing.otherExpenseLine']) return otherExpense;
  }
  return description;
}

/** The rate shown for a stored invoice, to two decimals. */
export function effectiveRate(invoice: { tax_rate: number | null; tax_amount: number | null; subtotal: number; discount_amount: number | null; tax_base: string | null }): number {
  const discount = Math.min(Math.max(invoice.discount_amount ?? 0, 0), invoice.subtotal);
  const taxable = invoice.tax_base === 'post_discount' ? Math.max(invoice.subtotal - discount, 0) : invoice.subtotal;
  const amount = invoice.tax_amount ?? 0;
  const quotient = amount > 0 && taxable > 0 ? (amount / taxable) * 100 : null;
  let rate = 0;
  if (invoice.tax_rate === 0 && quotient !== null) rate = quotient;
  else if (typeof invoice.tax_rate === 'number' && Number.isFinite(invoice.tax_rate)) rate = invoice.tax_rate;
  else if (quotient !== null) rate = quotient;
  return Math.round(rate * 100) / 100;
}
