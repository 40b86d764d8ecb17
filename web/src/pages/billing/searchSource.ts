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

const INVOICE_STATUSES = ['draft', 'sent', 'pending', 'partial', 'paid', 'overdue', 'cancelled'];
export const INVOICE_RESULT_LIMIT = 5;

/** The stored invoice statuses whose label on screen holds the query. */
export function invoiceStatusesLabelled(query: string, t: Translate): string[] {
  const q = query.trim().toLowerCase();
  return INVOICE_STATUSES.filter((status) => invoiceStatusLabel(t, status).toLowerCase().includes(q));
}

type Ask = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** The invoices the search shows, asking the core for no more than it shows. */
export async function searchInvoices(query: string, t: Translate, ask: Ask): Promise<SearchResult[]> {
  const rows = await ask<InvoiceHit[] | null>('search_invoices', {
    query: query.trim(),
    statuses: invoiceStatusesLabelled(query, t),
    limit: INVOICE_RESULT_LIMIT,
  });
  return invoiceResults(rows ?? [], query, t);
}
