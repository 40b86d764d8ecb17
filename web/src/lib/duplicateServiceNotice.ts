// The lines of the notices that explain entries set aside after two computers
// added the same material to a service, or the same service to a visit.
import type { Translate } from '../i18n/lookup';
import { fillPlaceholders } from '../i18n/lookup';

export type DuplicateMaterialConflict = {
  item_name: string;
  kept_quantities: number[];
  set_aside_quantity: number;
  kept_is_legacy: boolean;
  notes_differ: boolean;
};

export type DuplicateServiceConflict = {
  items: { service_name: string; kept_fees: number[]; set_aside_fee: number; kept_is_legacy: boolean }[];
  invoices_to_review: string[];
};

const SAME_QUANTITY = 1e-9;

/** The texts joined as the locale writes a list ("a, b, and c" in English). */
export function conjunctionList(texts: readonly string[], locale: string): string {
  return new Intl.ListFormat(locale, { style: 'long', type: 'conjunction' }).format(texts);
}

export function duplicateMaterialLines(
  conflicts: readonly DuplicateMaterialConflict[],
  t: Translate,
  formatNumber: (n: number) => string,
  locale: string,
): string[] {
  return conflicts.map((c) => {
    const sameQuantities = c.kept_quantities.every((q) => Math.abs(q - c.set_aside_quantity) <= SAME_QUANTITY);
    const key =
      c.notes_differ && sameQuantities
        ? 'services.duplicateMaterialNotice.itemNotes'
        : c.kept_is_legacy
          ? 'services.duplicateMaterialNotice.itemLegacy'
          : 'services.duplicateMaterialNotice.item';
    return fillPlaceholders(t(key), {
      item: c.item_name,
      kept: conjunctionList(c.kept_quantities.map(formatNumber), locale),
      other: formatNumber(c.set_aside_quantity),
    });
  });
}

export function duplicateServiceLines(
  conflict: DuplicateServiceConflict,
  t: Translate,
  formatMoney: (n: number) => string,
  locale: string,
): string[] {
  const invoiced = conflict.invoices_to_review.length > 0;
  return conflict.items.map((item) => {
    const key = invoiced
      ? 'appointments.duplicateServiceNotice.itemInvoiced'
      : item.kept_is_legacy
        ? 'appointments.duplicateServiceNotice.itemLegacy'
        : 'appointments.duplicateServiceNotice.item';
    return fillPlaceholders(t(key), {
      service: item.service_name,
      kept: conjunctionList(item.kept_fees.map(formatMoney), locale),
      other: formatMoney(item.set_aside_fee),
      invoices: conjunctionList(conflict.invoices_to_review, locale),
    });
  });
}
