// The invoice print view's file name and the print call that pre-fills it.

import type { Invoice } from '../../lib/types/billing';

/** Characters no file name may hold on the practice's computers. */
const FORBIDDEN = /[<>:"/\\|?*]/g;

/** "Invoice_<number>_<first>_<last>_<issue date>" with the parts that are
 *  present; "invoice" when the invoice or its patient is not known. */
export function invoicePdfFileName(
  invoice: Pick<Invoice, 'invoice_number' | 'issue_date'> | null | undefined,
  patient: { first_name?: string | null; last_name?: string | null } | null | undefined,
): string {
  if (!invoice || !patient) return 'invoice';
  const name = [patient.first_name ?? '', patient.last_name ?? '']
    .filter((part) => part !== '')
    .join('_')
    .replace(/\s+/g, '_');
  const parts = ['Invoice', invoice.invoice_number ?? '', name, (invoice.issue_date ?? '').slice(0, 10)];
  return parts
    .filter((part) => part !== '')
    .join('_')
    .replace(FORBIDDEN, '');
}

export const TITLE_RESTORE_MS = 30_000;

/** Opens the print dialog with the window titled `fileName`, which the
 *  desktop shell offers as the name of the PDF. The old title comes back
 *  once printing ends or after 30 seconds, whichever is first. */
export function printUnderTitle(fileName: string, win: Window = window, restoreAfterMs = TITLE_RESTORE_MS): void {
  const doc = win.document;
  const previous = doc.title;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const restore = () => {
    if (timer === undefined) return;
    clearTimeout(timer);
    timer = undefined;
    win.removeEventListener('afterprint', restore);
    doc.title = previous;
  };
  doc.title = fileName;
  win.addEventListener('afterprint', restore);
  timer = setTimeout(restore, restoreAfterMs);
  win.print();
}
