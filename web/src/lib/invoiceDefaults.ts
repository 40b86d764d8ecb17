// The tax and currency settings the practice's branding gives an invoice the
// interface asks the core to make (from a visit or from a treatment plan).

/** The branding fields billing reads. */
export type InvoiceBranding = { tax_base?: unknown; default_tax_rate?: unknown; default_currency?: unknown; tax_rounding?: unknown };

export type InvoiceRequest = { tax_base?: string; tax_rate?: number; currency?: string; tax_rounding?: string; language?: string };

/** The invoice's settings in the branding's tax and currency; empty while the
 *  branding has not loaded, so billing uses the practice's own defaults. */
export function invoiceRequest(branding: InvoiceBranding | null): InvoiceRequest {
  if (!branding) return {};
  const request: InvoiceRequest = {
    tax_base: branding.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount',
    tax_rate: typeof branding.default_tax_rate === 'number' && Number.isFinite(branding.default_tax_rate) ? branding.default_tax_rate : 0,
  };
  const currency = typeof branding.default_currency === 'string' ? branding.default_currency.trim().toUpperCase() : '';
  if (currency !== '') request.currency = currency;
  request.tax_rounding = branding.tax_rounding === 'up' || branding.tax_rounding === 'down' ? branding.tax_rounding : 'nearest';
  return request;
}
