// The global search's invoice results.

import type { Translate } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { invoiceStatusLabel } from '../../i18n/statusLabels';
import type { SearchResult } from '../../search/searchLogic';

export type InvoiceHit = { invoice: { id: string; invoice_number: string; status: string; total: number } };

/** The first five invoices whose number, status or status label contains the query. */
export function invoiceResults(rows: readonly InvoiceHit[], query: string, t: Translate): SearchResult[] {
  const q = query.trim().toLowerCase();
  return rows
    .filter(({ invoice }) => [invoice.invoice_number, invoice.status, invoiceStatusLabel(t, invoice.status)].some((text) => text.toLowerCase().includes(q)))
    .slice(0, 5)
    .map(({ invoice }) => ({
      type: 'invoice',
      id: invoice.id,
      title: `${t('search.invoice')} #${invoice.invoice_number}`,
      subtitle: `${formatMoney(invoice.total)} - ${invoiceStatusLabel(t, invoice.status)}`,
      href: '/billing',
    }));
}
