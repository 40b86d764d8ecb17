// Saving an invoice's fiscal pre-invoice as a JSON file the practice hands to
// its accountant or stamping service. The core builds the document; the
// interface only names the file and writes the document unchanged.

import { invokeCommand } from '../../lib/commands';
import { pickSavePath } from '../../lib/dialogs';
import { writeTextFile } from '../../lib/files';

/** "prefactura_<number>.json"; the invoice id stands in when there is no number. */
export function prefacturaFileName(invoice: { id: string; invoice_number?: string | null }): string {
  return `prefactura_${invoice.invoice_number || invoice.id}.json`;
}

/** Fetches the pre-invoice, asks where to save it and writes it indented by
 *  two spaces. Answers the file name written, or null when the person
 *  cancelled the save dialog (nothing is written then). Failures reject. */
export async function savePrefactura(invoice: { id: string; invoice_number?: string | null }): Promise<string | null> {
  const doc = await invokeCommand<unknown>('export_invoice_prefactura', { invoiceId: invoice.id });
  const fileName = prefacturaFileName(invoice);
  const path = await pickSavePath({ defaultPath: fileName, filters: [{ name: 'JSON', extensions: ['json'] }] });
  if (!path) return null;
  await writeTextFile(path, JSON.stringify(doc, null, 2));
  return fileName;
}
