import { useCallback, useEffect, useId } from 'react';
import { createPortal } from 'react-dom';
import { Spinner } from '../../components/Spinner';
import { useFocusTrap } from '../../components/useFocusTrap';
import { parseDateOrDateTime } from '../../i18n/dates';
import { localeOf, type Language } from '../../i18n/language';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoneyIn } from '../../i18n/money';
import { invoiceStatusLabel, paymentMethodLabel } from '../../i18n/statusLabels';
import { textColorOn, type Branding } from '../../lib/branding';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import type { Patient } from '../../lib/types/patients';
import { effectiveRate, shownLineText } from './ledger';
import { invoicePdfFileName, printUnderTitle } from './invoicePrint';
import type { LedgerRow } from '../../lib/types/billing';
import { useRead } from '../../lib/useRead';

type Loaded = { row: LedgerRow; branding: Branding; patient: Patient };
type State = { kind: 'loading' } | { kind: 'failed'; error: string } | ({ kind: 'ready' } & Loaded);

/** The body class that keeps everything but the print view off the paper. */
export const PRINTING_CLASS = 'printing-invoice';

const STATUS_BADGE: Record<string, string> = {
  paid: 'bg-green-100 text-green-800',
  partial: 'bg-yellow-100 text-yellow-800',
  overdue: 'bg-red-100 text-red-800',
};

const text = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');

function longDate(value: string | null | undefined, language: Language): string {
  if (!value) return '';
  const date = parseDateOrDateTime(value);
  if (Number.isNaN(date.getTime())) return value;
  return new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: 'long', day: 'numeric' }).format(date);
}

async function loadInvoice(invoiceId: string): Promise<Loaded> {
  const [row, branding] = await Promise.all([
    invokeCommand<LedgerRow | null>('get_invoice', { id: invoiceId }),
    invokeCommand<Branding | null>('get_branding'),
  ]);
  if (!row?.invoice || !branding) throw new Error('');
  const patient = await invokeCommand<Patient | null>('get_patient', { id: row.invoice.patient_id });
  if (!patient) throw new Error('');
  return { row, branding, patient };
}

/** The full-window printable invoice: the practice's letterhead, the patient,
 *  the lines, totals and payments, ready for the print dialog or a PDF. */
export function InvoicePrintView({ invoiceId, onClose }: { invoiceId: string; onClose: () => void }) {
  const { t } = useLanguage();
  const titleId = useId();
  const container = useFocusTrap<HTMLDivElement>(true, onClose);

  const read = useRead(useCallback(() => loadInvoice(invoiceId), [invoiceId]));
  const state: State = read.loading ? { kind: 'loading' } : read.data ? { kind: 'ready', ...read.data } : { kind: 'failed', error: errorText(read.error) };

  useEffect(() => {
    document.body.classList.add(PRINTING_CLASS);
    return () => document.body.classList.remove(PRINTING_CLASS);
  }, []);

  const fileName = state.kind === 'ready' ? invoicePdfFileName(state.row.invoice, state.patient) : 'invoice';

  // On the body, alone on the paper when printed; on screen it ends above
  // the notices at the window's foot (see lib/screenArea).
  return createPortal(
    <div
      ref={container}
      role="dialog"
      aria-modal="true"
      aria-labelledby={titleId}
      className="invoice-print-root fixed inset-0 bottom-[var(--notice-room,0px)] z-[60] overflow-y-auto bg-white text-gray-900"
    >
      <div className="no-print sticky top-0 flex flex-wrap items-center justify-between gap-2 border-b border-gray-200 bg-white px-4 py-2">
        <button type="button" className="btn-secondary" onClick={onClose}>
          {t('invoice.back')}
        </button>
        <h2 id={titleId} className="text-lg font-semibold">
          {t('invoice.preview')}
        </h2>
        <div className="flex gap-2">
          <button
            type="button"
            className="btn-outline"
            disabled={state.kind !== 'ready'}
            title={t('invoice.exportPdfTooltip')}
            onClick={() => printUnderTitle(fileName)}
          >
            {t('invoice.exportPdf')}
          </button>
          <button type="button" className="btn-primary" disabled={state.kind !== 'ready'} onClick={() => window.print()}>
            {t('invoice.print')}
          </button>
        </div>
      </div>
      {state.kind === 'loading' && (
        <div className="flex flex-col items-center gap-2 p-12 text-gray-600" role="status">
          <Spinner />
          <p>{t('invoice.loading')}</p>
        </div>
      )}
      {state.kind === 'failed' && (
        <div role="alert" className="mx-auto max-w-md space-y-3 p-12 text-center">
          <p className="font-semibold text-red-700">{t('invoice.loadFailed')}</p>
          {state.error && <p className="text-sm text-gray-600">{state.error}</p>}
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('invoice.close')}
          </button>
        </div>
      )}
      {state.kind === 'ready' && <PrintedInvoice {...state} />}
    </div>,
    document.body,
  );
}

function PrintedInvoice({ row, branding, patient }: Loaded) {
  const { t, language } = useLanguage();
  const inv = row.invoice;
  const primary = text(branding.primary_color) || '#2563eb';
  const onPrimary = textColorOn(branding, primary);
  const money = (n: number | null | undefined) => formatMoneyIn(n ?? 0, language, inv.currency);
  const practiceName = text(branding.practice_name);
  const logo = text(branding.logo_path);
  const cityLine = [branding.city, branding.state, branding.postal_code].map(text).filter(Boolean).join(', ');
  const patientAddress = [patient.address, patient.city, patient.postal_code].map(text).filter(Boolean).join(', ');
  const discount = Math.min(Math.max(inv.discount_amount ?? 0, 0), inv.subtotal);
  const tax = inv.tax_amount ?? 0;
  const paid = inv.amount_paid ?? 0;
  const balance = inv.total - paid;
  const taxName = text(branding.default_tax_name) || t('invoice.tax');
  const thankYou = branding.invoice_thank_you;
  const thankYouText = thankYou === null || thankYou === undefined ? null : text(thankYou) || t('invoice.thankYou');
  const footer = text(branding.invoice_footer);

  return (
    <article className="mx-auto max-w-3xl space-y-6 p-8 text-sm print:max-w-none print:p-0" data-testid="printed-invoice">
      <header className="flex flex-wrap justify-between gap-6">
        <div className="space-y-0.5">
          {logo ? (
            <img src={logo} alt={practiceName} className="mb-2 h-16 max-w-[12rem] object-contain" />
          ) : (
            <div
              aria-hidden="true"
              className="mb-2 flex h-14 w-14 items-center justify-center rounded-lg text-2xl font-bold"
              style={{ backgroundColor: primary, color: onPrimary }}
            >
              {(practiceName.charAt(0) || 'P').toUpperCase()}
            </div>
          )}
          <p className="text-xl font-bold" style={{ color: primary }}>
            {practiceName}
          </p>
          {[branding.tagline, branding.address, cityLine, branding.country, branding.phone, branding.email, branding.website]
            .map(text)
            .filter(Boolean)
            .map((line, i) => (
              <p key={i} className="text-gray-700">
                {line}
              </p>
            ))}
          {text(branding.tax_id) && (
            <p className="text-gray-700">
              {t('invoice.taxId')} {text(branding.tax_id)}
            </p>
          )}
        </div>
        <div className="space-y-1 text-right">
          <p className="text-3xl font-bold tracking-wide">{t('invoice.title')}</p>
          <p className="text-lg font-semibold" style={{ color: primary }}>
            #{inv.invoice_number}
          </p>
          <p>
            {t('invoice.issueDate')} {longDate(inv.issue_date, language)}
          </p>
          {inv.due_date && (
            <p>
              {t('invoice.dueDate')} {longDate(inv.due_date, language)}
            </p>
          )}
          <span className={`inline-block rounded-full px-3 py-0.5 text-xs font-semibold ${STATUS_BADGE[inv.status] ?? 'bg-gray-100 text-gray-800'}`}>
            {invoiceStatusLabel(t, inv.status).toUpperCase()}
          </span>
        </div>
      </header>

      <section>
        <h3 className="mb-1 font-semibold uppercase text-gray-600">{t('invoice.billTo')}</h3>
        <p className="font-semibold">{[patient.first_name, patient.last_name].map(text).filter(Boolean).join(' ')}</p>
        {patientAddress && <p>{patientAddress}</p>}
        {text(patient.email) && <p>{text(patient.email)}</p>}
        {text(patient.phone) && <p>{text(patient.phone)}</p>}
        {text(patient.id_number) && (
          <p>
            {text(patient.id_type) || t('invoice.patientTaxId')}: {text(patient.id_number)}
          </p>
        )}
      </section>

      <table className="w-full border-collapse">
        <thead>
          <tr className="border-b-2 text-left" style={{ borderColor: primary }}>
            <th className="py-2">{t('invoice.description')}</th>
            <th className="py-2 text-right">{t('invoice.qty')}</th>
            <th className="py-2 text-right">{t('invoice.unitPrice')}</th>
            <th className="py-2 text-right">{t('invoice.total')}</th>
          </tr>
        </thead>
        <tbody>
          {row.items.map((item, i) => (
            <tr key={item.id} className={i % 2 === 1 ? 'bg-gray-50' : undefined}>
              <td className="px-1 py-1.5">{shownLineText(item.description, t('billing.materialsForLabel'), t('billing.otherExpenseLine'), { procedure: t('billing.dentalProcedureLine'), toothSuffix: t('billing.toothLineSuffix') })}</td>
              <td className="px-1 py-1.5 text-right">{item.quantity}</td>
              <td className="px-1 py-1.5 text-right">{money(item.unit_price)}</td>
              <td className="px-1 py-1.5 text-right">{money(item.total)}</td>
            </tr>
          ))}
        </tbody>
      </table>

      <dl className="ml-auto w-full max-w-xs space-y-1">
        <Line label={t('invoice.subtotal')} value={money(inv.subtotal)} />
        {discount > 0 && <Line label={t('invoice.discount')} value={`-${money(discount)}`} />}
        {tax > 0 && <Line label={`${taxName} (${effectiveRate(inv)}%)`} value={money(tax)} />}
        <Line label={t('invoice.total')} value={money(inv.total)} strong />
        {paid > 0 && <Line label={t('invoice.amountPaid')} value={`-${money(paid)}`} />}
        {balance > 0 && inv.status !== 'cancelled' && (
          <div className="flex justify-between rounded px-2 py-1.5 font-bold" style={{ backgroundColor: primary, color: onPrimary }}>
            <dt>{t('invoice.balanceDue')}</dt>
            <dd>{money(balance)}</dd>
          </div>
        )}
      </dl>

      {row.payments.length > 0 && (
        <section>
          <h3 className="mb-1 font-semibold">{t('invoice.paymentHistory')}</h3>
          <ul className="space-y-0.5">
            {row.payments.map((p) => (
              <li key={p.id} className="flex justify-between gap-4">
                <span>
                  {longDate(p.payment_date, language)} {t('invoice.via')} {paymentMethodLabel(t, p.payment_method)}
                  {p.reference_number && ` (${t('invoice.ref')} ${p.reference_number})`}
                </span>
                <span>{money(p.amount)}</span>
              </li>
            ))}
          </ul>
        </section>
      )}
      {inv.notes && (
        <section>
          <h3 className="mb-1 font-semibold">{t('invoice.notes')}</h3>
          <p className="whitespace-pre-wrap">{inv.notes}</p>
        </section>
      )}
      {(footer || thankYouText) && (
        <footer className="space-y-1 border-t border-gray-200 pt-4 text-center text-gray-600">
          {footer && <p className="whitespace-pre-wrap">{footer}</p>}
          {thankYouText && <p className="font-semibold">{thankYouText}</p>}
        </footer>
      )}
    </article>
  );
}

function Line({ label, value, strong = false }: { label: string; value: string; strong?: boolean }) {
  return (
    <div className={`flex justify-between px-2 ${strong ? 'border-t border-gray-300 pt-1 font-bold' : ''}`}>
      <dt>{label}</dt>
      <dd>{value}</dd>
    </div>
  );
}
