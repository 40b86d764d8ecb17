// The billing page's reading of the ledger: warnings, summaries and filters.

import { sumByCurrency, type CurrencyTotal } from '../../components/CurrencyTotals';
// Every language's line texts, whichever language the window has loaded.
import enBilling from '../../i18n/en/billing';
import esBilling from '../../i18n/es/billing';
import type { FormLine, LedgerRow, PendingVisit, StatusChip } from '../../lib/types/billing';

/** Per-currency totals as the core sums them (a currency may be absent). */
type CoreTotals = { currency: string | null; amount: number }[];
type CoreSummary = { billed: CoreTotals; collected: CoreTotals; outstanding: CoreTotals; credit: CoreTotals; live_collected: CoreTotals };

/** The core's answer for one page of the ledger: the page's rows, how many
 *  rows the filters keep, and the figures of all rows (`all`, the cards and
 *  warnings) and of the kept ones (`shown`). */
export type LedgerAnswer = {
  rows: LedgerRow[];
  matching: number;
  counts: { total: number; drafts: number; pending: number; paid: number; cancelled: number };
  all: CoreSummary;
  shown: CoreSummary;
  duplicates: string[][];
  cancelled_with_money: string[];
  removed_cancelled_with_money: { invoice_number: string; patient_name: string }[];
  methods: string[];
};

export type Summary = {
  billed: CurrencyTotal[];
  collected: CurrencyTotal[];
  outstanding: CurrencyTotal[];
  credit: CurrencyTotal[];
};

const summary = (s: CoreSummary | undefined): Summary => ({
  billed: sumByCurrency(s?.billed ?? []),
  collected: sumByCurrency(s?.collected ?? []),
  outstanding: sumByCurrency(s?.outstanding ?? []),
  credit: sumByCurrency(s?.credit ?? []),
});

/** What the page shows from the core's answer (nothing yet: empty figures):
 *  totals in the practice's currency order, and the collected share of the
 *  billed total of the kept, non-cancelled rows per currency. */
export function ledgerFigures(answer: LedgerAnswer | null) {
  const shown = summary(answer?.shown);
  const collected = sumByCurrency(answer?.shown.live_collected ?? []);
  const rates = shown.billed.map(({ currency, amount }) => {
    const got = collected.find((c) => c.currency === currency)?.amount ?? 0;
    return { currency, percent: amount > 0 ? (got / amount) * 100 : 0 };
  });
  return {
    counts: answer?.counts ?? { total: 0, drafts: 0, pending: 0, paid: 0, cancelled: 0 },
    all: summary(answer?.all),
    shown,
    rates,
    duplicates: answer?.duplicates ?? [],
    heldByCancelled: answer?.cancelled_with_money ?? [],
    heldByRemoved: answer?.removed_cancelled_with_money ?? [],
    methods: answer?.methods ?? [],
  };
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

/** The words the core adds to a billed treatment item's line, as shown: the
 *  name of a line without procedure, and the tooth after the name ("{n}"). */
export type TreatmentLineWords = { procedure: string; toothSuffix: string };

// The core writes a treatment item's tooth after its name in its own words.
const CORE_TOOTH_SUFFIX = / \(tooth (\d{1,2})\)$/;

/** A stored line text as shown in the language of `materialsPrefix` and
 *  `otherExpense`: a materials line, or the line the core names an unnamed
 *  other expense with, written in any of the interface's languages reads in
 *  the one shown; so do the words the core adds to a treatment item's line
 *  (its tooth, the name of a line without procedure) when `treatment` gives
 *  them. Every other text is shown as stored. */
export function shownLineText(description: string, materialsPrefix: string, otherExpense?: string, treatment?: TreatmentLineWords): string {
  for (const dictionary of [enBilling, esBilling]) {
    const prefix = dictionary['billing.materialsForLabel'];
    if (prefix && description.startsWith(prefix)) return materialsPrefix + description.slice(prefix.length);
    if (otherExpense && description === dictionary['billing.otherExpenseLine']) return otherExpense;
  }
  if (!treatment) return description;
  const tooth = CORE_TOOTH_SUFFIX.exec(description);
  const name = tooth ? description.slice(0, tooth.index) : description;
  const shownName = name === enBilling['billing.dentalProcedureLine'] ? treatment.procedure : name;
  return tooth ? shownName + treatment.toothSuffix.replace('{n}', tooth[1]) : shownName;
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
