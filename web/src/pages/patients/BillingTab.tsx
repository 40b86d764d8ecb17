import { useCallback, useState } from 'react';
import { Link } from 'react-router';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoneyIn } from '../../i18n/money';
import { invoiceStatusLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { useRemoteReload } from '../../state/SyncedData';
import { StatusBadge } from '../../components/StatusBadge';
import { errorText } from '../../lib/errorText';
import { useRead } from '../../lib/useRead';

export const INVOICES_PAGE_SIZE = 10;

type PatientInvoice = {
  invoice: { id: string; invoice_number: string; issue_date: string; total: number; amount_paid: number | null; currency: string | null; status: string };
};

const INVOICE_TABLES = ['invoice', 'invoice_item', 'payment'] as const;

/** The chart's Billing tab: the patient's invoices with what is still due. */
export function BillingTab({ patientId }: { patientId: string }) {
  const { t, language } = useLanguage();
  const [page, setPage] = useState(0);

  const invoices = useRead(
    useCallback(async () => (await invokeCommand<PatientInvoice[] | null>('get_invoices_by_patient', { patientId })) ?? [], [patientId]),
  );
  const reload = () => void invoices.reload();
  // Invoices, lines and payments recorded on another computer show at once.
  useRemoteReload(INVOICE_TABLES, reload);

  if (invoices.error != null) return <LoadFailedNotice message={errorText(invoices.error)} onRetry={reload} />;
  const rows = invoices.data;
  if (rows === undefined) return null;
  if (rows.length === 0) return <p className="text-sm text-gray-500">{t('patients.noInvoices')}</p>;
  const shown = paginate(rows, INVOICES_PAGE_SIZE, page);
  return (
    <section className="space-y-2">
      <ul className="divide-y divide-gray-100 dark:divide-gray-800">
        {shown.items.map(({ invoice }) => {
          const due = invoice.total - (invoice.amount_paid ?? 0);
          return (
            <li key={invoice.id} className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
              <Link to={`/billing?invoice=${encodeURIComponent(invoice.id)}`} className="font-medium text-primary-700 hover:underline dark:text-primary-300">
                {invoice.invoice_number}
              </Link>
              <span>{formatListDate(invoice.issue_date, language)}</span>
              <span>{formatMoneyIn(invoice.total, language, invoice.currency)}</span>
              {invoice.status !== 'cancelled' && due > 0 && (
                <span className="text-red-600">
                  {t('patients.due')}: {formatMoneyIn(due, language, invoice.currency)}
                </span>
              )}
              <StatusBadge status={invoice.status} label={invoiceStatusLabel(t, invoice.status)} />
            </li>
          );
        })}
      </ul>
      <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('billing.pagination')} />
    </section>
  );
}
