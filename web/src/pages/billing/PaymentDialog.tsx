import { useState } from 'react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoneyIn } from '../../i18n/money';
import { paymentMethodLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { hasAtMostTwoDecimals, withinBalance } from './invoiceMath';
import { rereadInvoice } from './InvoiceDetailsDialog';
import { Modal } from './Modal';
import { PAYMENT_METHODS, type LedgerRow } from '../../lib/types/billing';
import { errorText } from '../../lib/errorText';

/** Records one payment. The idempotency key makes a repeat after a lost
 *  answer safe: the core answers the payment it already holds. */
export function PaymentDialog({
  row,
  onRecorded,
  onGone,
  fail,
  onClose,
}: {
  row: LedgerRow;
  onRecorded: (fresh: LedgerRow) => void;
  onGone: () => void;
  fail: (text: string) => void;
  onClose: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const inv = row.invoice;
  const [amount, setAmount] = useState(String(row.balance_due));
  const [method, setMethod] = useState<string>('cash');
  const [reference, setReference] = useState('');
  const [notes, setNotes] = useState('');
  const [busy, setBusy] = useState(false);
  const [key, setKey] = useState(() => crypto.randomUUID());

  const recorded = (fresh: LedgerRow) => {
    toast.success(t('billing.paymentRecorded'), t('billing.paymentRecordedDesc'));
    setKey(crypto.randomUUID());
    onRecorded(fresh);
  };

  const pay = async () => {
    if (busy) return;
    const value = Number(amount);
    const n = Number.isFinite(value) ? value : 0;
    if (!(n > 0)) return fail(t('billing.paymentMustBePositive'));
    if (!withinBalance(n, row.balance_due)) return fail(t('billing.overpaymentError'));
    if (!hasAtMostTwoDecimals(n)) return fail(t('billing.paymentTooManyDecimals'));
    setBusy(true);
    try {
      await invokeCommand('add_payment', {
        input: {
          invoice_id: inv.id,
          amount: n,
          payment_method: method,
          reference_number: reference || null,
          notes: notes || null,
          idempotency_key: key,
        },
      });
      recorded(await invokeCommand<LedgerRow>('get_invoice', { id: inv.id }));
    } catch (e) {
      const fresh = await rereadInvoice(inv.id);
      if (!fresh) {
        fail(t('billing.invoiceNoLongerAvailable'));
        onGone();
      } else if (fresh.payments.some((p) => p.idempotency_key === key)) recorded(fresh);
      else if (fresh.invoice.status === 'cancelled') {
        fail(t('billing.paymentRefusedCancelled'));
        onGone();
      } else fail(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title={t('billing.recordPayment')}
      onClose={onClose}
      footer={
        <div className="flex justify-end gap-2">
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void pay()}>
            {busy ? t('common.loading') : t('billing.pay')}
          </button>
        </div>
      }
    >
      <div className="space-y-3 text-sm">
        <p>
          {t('billing.invoice')}: {inv.invoice_number}
        </p>
        <p>
          {t('billing.balanceDue')}: {formatMoneyIn(row.balance_due, language, inv.currency)}
        </p>
        <label className="label">
          {t('billing.amount')} *
          <input className="input" type="number" min={0} step={0.01} max={row.balance_due} value={amount} onChange={(e) => setAmount(e.target.value)} />
        </label>
        <label className="label">
          {t('billing.paymentMethod')}
          <select className="input" value={method} onChange={(e) => setMethod(e.target.value)}>
            {PAYMENT_METHODS.map((m) => (
              <option key={m} value={m}>
                {paymentMethodLabel(t, m)}
              </option>
            ))}
          </select>
        </label>
        <label className="label">
          {t('billing.referenceNumber')}
          <input className="input" placeholder={t('billing.referencePlaceholder')} value={reference} onChange={(e) => setReference(e.target.value)} />
        </label>
        <label className="label">
          {t('billing.notes')}
          <textarea className="input" rows={2} value={notes} onChange={(e) => setNotes(e.target.value)} />
        </label>
      </div>
    </Modal>
  );
}
