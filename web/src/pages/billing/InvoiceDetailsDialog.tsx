import { useState } from 'react';
import { Trash2 } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { formatMediumDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatMoneyIn } from '../../i18n/money';
import { invoiceStatusLabel, paymentMethodLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { effectiveRate, shownLineText } from './ledger';
import { savePrefactura } from './prefactura';
import { StatusBadge } from '../../components/StatusBadge';
import { Modal } from './Modal';
import type { LedgerRow } from '../../lib/types/billing';

/** Re-reads an invoice; a failure counts as not found. */
export async function rereadInvoice(id: string): Promise<LedgerRow | null> {
  try {
    return await invokeCommand<LedgerRow>('get_invoice', { id });
  } catch {
    return null;
  }
}

type DeleteDeps = {
  t: (key: string) => string;
  toast: ReturnType<typeof useToast>;
  confirm: ReturnType<typeof useConfirmDialog>['confirm'];
  language: Parameters<typeof formatMoneyIn>[1];
  actions: Pick<DetailsActions, 'fail' | 'reload' | 'removed' | 'close'>;
  run?: (work: () => Promise<void>) => Promise<void>;
};

/** Asks, then deletes an invoice; after a failure the invoice is read again
 *  to say what happened (gone, or holding payments) instead of a bare error. */
export function confirmDelete(row: LedgerRow, { t, toast, confirm, language, actions, run = (work) => work() }: DeleteDeps) {
  const inv = row.invoice;
  confirm({
    title: t('billing.deleteInvoice'),
    message: fillPlaceholders(t('billing.deleteInvoiceConfirm'), {
      number: inv.invoice_number,
      patient: row.patient_name,
      total: formatMoneyIn(inv.total, language, inv.currency),
    }),
    variant: 'danger',
    confirmText: t('billing.delete'),
    onConfirm: () =>
      run(async () => {
        try {
          await invokeCommand('delete_invoice', { id: inv.id });
          toast.success(t('billing.invoiceDeleted'), t('billing.invoiceDeletedDesc'));
          actions.removed(row);
        } catch (e) {
          const fresh = await rereadInvoice(inv.id);
          if (!fresh) {
            actions.fail(t('billing.invoiceNoLongerAvailable'));
            actions.close();
          } else if (fresh.payments.length > 0) actions.fail(t('billing.deleteRefusedHasPayments'));
          else actions.fail(errorText(e));
          actions.reload();
        }
      }),
  });
}

export type DetailsActions = {
  /** Shows a failure in the page banner and as an error toast. */
  fail: (text: string) => void;
  /** Reloads the ledger. */
  reload: () => void;
  /** The invoice was changed here: show it. */
  changed: (row: LedgerRow) => void;
  removed: (row: LedgerRow) => void;
  pay: (row: LedgerRow) => void;
  /** Opens the print view of the invoice. */
  print: (invoiceId: string) => void;
  close: () => void;
};

/** One invoice with its lines, totals, payments and life-cycle actions. */
export function InvoiceDetailsDialog({ row, canEdit, actions, escape }: { row: LedgerRow; canEdit: boolean; actions: DetailsActions; escape: boolean }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const [busy, setBusy] = useState(false);
  const [correction, setCorrection] = useState({ description: '', quantity: '1', unit_price: '0' });
  const inv = row.invoice;
  const money = (n: number | null | undefined) => formatMoneyIn(n ?? 0, language, inv.currency);
  const paid = inv.amount_paid ?? 0;
  const editable = canEdit && inv.status !== 'cancelled' && paid <= 0;
  const deletable = paid <= 0;
  const discount = Math.min(Math.max(inv.discount_amount ?? 0, 0), inv.subtotal);
  const fill = (key: string, values: Record<string, string>) => fillPlaceholders(t(key), values);

  const run = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };

  const refresh = async () => {
    const fresh = await rereadInvoice(inv.id);
    if (fresh) actions.changed(fresh);
    else toast.warning(t('billing.correctionStaleView'), t('billing.correctionStaleViewDesc'), 10000);
    actions.reload();
  };

  /** Marks the draft as sent; true when the core did. */
  const finalize = async (): Promise<boolean> => {
    try {
      await invokeCommand('finalize_invoice', { id: inv.id });
      toast.success(t('billing.invoiceFinalized'), t('billing.invoiceFinalizedDesc'));
      await refresh();
      return true;
    } catch (e) {
      const fresh = await rereadInvoice(inv.id);
      if (!fresh) {
        actions.fail(t('billing.invoiceNoLongerAvailable'));
        actions.reload();
        actions.close();
      } else if (fresh.invoice.status !== 'draft') {
        actions.fail(t('billing.finalizeNoLongerDraft'));
        actions.changed(fresh);
        actions.reload();
      } else actions.fail(errorText(e));
      return false;
    }
  };

  const markSent = () => run(async () => void (await finalize()));

  // A draft is never printed as one: it is marked as sent first, and the
  // print view opens only when that worked.
  const print = () =>
    run(async () => {
      if (inv.status === 'draft' && !(await finalize())) return;
      actions.print(inv.id);
    });

  const remove = () => confirmDelete(row, { t, toast, confirm, language, actions, run });

  const cancel = () => {
    if (paid > 0) {
      toast.error(t('billing.cannotCancelPaid'), t('billing.cannotCancelPaidDesc'));
      return;
    }
    confirm({
      title: t('billing.cancelInvoice'),
      message: fill('billing.cancelInvoiceConfirm', { number: inv.invoice_number, patient: row.patient_name, total: money(inv.total) }),
      variant: 'danger',
      confirmText: t('billing.cancelInvoice'),
      onConfirm: () =>
        run(async () => {
          try {
            await invokeCommand('update_invoice', { id: inv.id, input: { status: 'cancelled' } });
            toast.success(t('billing.invoiceCancelled'), t('billing.invoiceCancelledDesc'));
            await refresh();
          } catch (e) {
            actions.fail(errorText(e));
          }
        }),
    });
  };

  const addLine = () =>
    run(async () => {
      const description = correction.description.trim();
      const quantity = Number(correction.quantity);
      const unitPrice = Number(correction.unit_price);
      if (!description) return void toast.error(t('common.error'), t('billing.itemDescriptionRequired'));
      if (!Number.isFinite(quantity) || quantity <= 0) return void toast.error(t('common.error'), t('billing.itemQuantityInvalid'));
      if (!Number.isFinite(unitPrice) || unitPrice < 0) return void toast.error(t('common.error'), t('billing.itemPriceInvalid'));
      try {
        await invokeCommand('add_invoice_item', { invoiceId: inv.id, input: { description, quantity, unit_price: unitPrice } });
      } catch (e) {
        return actions.fail(errorText(e));
      }
      setCorrection({ description: '', quantity: '1', unit_price: '0' });
      toast.success(t('billing.itemAdded'));
      await refresh();
    });

  const removeLine = (id: string, description: string) =>
    confirm({
      title: t('billing.removeItemTitle'),
      message: fill('billing.removeItemConfirm', { description, number: inv.invoice_number }),
      variant: 'danger',
      confirmText: t('billing.removeItem'),
      onConfirm: () =>
        run(async () => {
          try {
            await invokeCommand('remove_invoice_item', { id, invoiceId: inv.id });
          } catch (e) {
            return actions.fail(errorText(e));
          }
          toast.success(t('billing.itemRemoved'));
          await refresh();
        }),
    });

  const reconcile = () =>
    confirm({
      title: t('billing.reconcileMaterialsTitle'),
      message: fill('billing.reconcileMaterialsConfirm', { number: inv.invoice_number }),
      confirmText: t('billing.reconcileMaterials'),
      onConfirm: () =>
        run(async () => {
          type Answer = { blocked_reason: string | null; diverged: boolean; previous_invoiced_total: number; recorded_total: number };
          let answer: Answer;
          try {
            answer = await invokeCommand<Answer>('reconcile_invoice_materials', { invoiceId: inv.id });
          } catch (e) {
            return actions.fail(errorText(e));
          }
          if (answer.blocked_reason) {
            const key =
              answer.blocked_reason === 'paid'
                ? 'billing.reconcileBlockedPaid'
                : answer.blocked_reason === 'cancelled'
                  ? 'billing.reconcileBlockedCancelled'
                  : 'billing.reconcileBlockedEmpty';
            toast.warning(t('billing.reconcileBlocked'), t(key), 10000);
          } else if (!answer.diverged) {
            toast.info(t('billing.reconcileUpToDate'), t('billing.reconcileUpToDateDesc'));
          } else {
            toast.success(t('billing.reconciled'), fill('billing.reconciledDesc', { was: money(answer.previous_invoiced_total), now: money(answer.recorded_total) }));
            await refresh();
          }
        }),
    });

  const voidPayment = (paymentId: string, amount: number, date: string, method: string) =>
    confirm({
      title: t('billing.voidPayment'),
      message: fill('billing.voidPaymentConfirm', { amount: money(amount), date: formatMediumDate(date, language), method: paymentMethodLabel(t, method) }),
      variant: 'danger',
      confirmText: t('billing.void'),
      onConfirm: () =>
        run(async () => {
          try {
            const answer = await invokeCommand<{ invoice_removed: boolean }>('void_payment', { paymentId });
            if (answer.invoice_removed) {
              toast.success(t('billing.paymentVoided'), t('billing.paymentVoidedInvoiceRemoved'));
              actions.close();
              actions.reload();
              return;
            }
            toast.success(t('billing.paymentVoided'), t('billing.paymentVoidedDesc'));
            await refresh();
          } catch (e) {
            const fresh = await rereadInvoice(inv.id);
            if (!fresh || !fresh.payments.some((p) => p.id === paymentId)) actions.fail(t('billing.paymentAlreadyVoided'));
            else actions.fail(errorText(e));
            actions.reload();
          }
        }),
    });

  const exportPrefactura = () =>
    run(async () => {
      try {
        const fileName = await savePrefactura(inv);
        if (fileName) toast.success(t('billing.exportPrefacturaSuccess'), fileName);
      } catch (e) {
        actions.fail(errorText(e));
      }
    });

  const footer = (
    <div className="flex flex-wrap justify-between gap-2 text-sm">
      <div className="flex flex-wrap gap-2">
        {inv.status === 'draft' && canEdit && (
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void markSent()}>
            {t('billing.sendInvoice')}
          </button>
        )}
        {inv.status === 'draft' && canEdit && deletable && (
          <button type="button" className="btn-outline text-red-700 dark:text-red-400" disabled={busy} onClick={remove}>
            {t('billing.delete')}
          </button>
        )}
        {row.balance_due > 0 && inv.status !== 'draft' && inv.status !== 'cancelled' && (
          <button type="button" className="btn-primary" disabled={busy} onClick={() => actions.pay(row)}>
            {t('billing.recordPayment')}
          </button>
        )}
        <button type="button" className="btn-outline" disabled={busy} onClick={() => void print()}>
          {t('billing.print')}
        </button>
        <button type="button" className="btn-outline" disabled={busy} onClick={() => void exportPrefactura()}>
          {t('billing.exportPrefactura')}
        </button>
      </div>
      <div className="flex gap-2">
        {inv.status !== 'cancelled' && canEdit && (
          <button type="button" className="btn-secondary" disabled={busy} onClick={cancel}>
            {t('billing.cancelInvoice')}
          </button>
        )}
        <button type="button" className="btn-secondary" onClick={actions.close}>
          {t('common.close')}
        </button>
      </div>
    </div>
  );

  return (
    <Modal
      wide
      escape={escape}
      footer={footer}
      onClose={actions.close}
      title={
        <span className="flex flex-wrap items-center gap-2">
          {inv.invoice_number} · {row.patient_name} <StatusBadge status={inv.status} label={invoiceStatusLabel(t, inv.status)} />
        </span>
      }
    >
      <div className="space-y-4 text-sm">
        <p>
          {t('billing.issueDate')}: {formatMediumDate(inv.issue_date, language)}
          {inv.due_date && (
            <>
              {' · '}
              {t('billing.dueDate')}: {formatMediumDate(inv.due_date, language)}
            </>
          )}
        </p>
        <table className="w-full">
          <caption className="mb-1 text-left font-semibold">{t('billing.items')}</caption>
          <thead>
            <tr className="text-left text-gray-600 dark:text-gray-400">
              <th>{t('billing.description')}</th>
              <th className="text-right">{t('billing.qty')}</th>
              <th className="text-right">{t('billing.price')}</th>
              <th className="text-right">{t('billing.total')}</th>
              {editable && <th />}
            </tr>
          </thead>
          <tbody>
            {row.items.map((item) => (
              <tr key={item.id} className="border-t border-gray-100 dark:border-gray-800">
                <td>{shownLineText(item.description, t('billing.materialsForLabel'), t('billing.otherExpenseLine'), { procedure: t('billing.dentalProcedureLine'), toothSuffix: t('billing.toothLineSuffix') })}</td>
                <td className="text-right">{item.quantity}</td>
                <td className="text-right">{money(item.unit_price)}</td>
                <td className="text-right">{money(item.total)}</td>
                {editable && (
                  <td className="text-right">
                    <button
                      type="button"
                      className="rounded p-1 text-red-600 disabled:opacity-40"
                      disabled={busy || row.items.length <= 1}
                      title={row.items.length <= 1 ? t('billing.lastItemCannotBeRemoved') : t('billing.removeItem')}
                      aria-label={`${t('billing.removeItem')}: ${item.description}`}
                      onClick={() => removeLine(item.id, item.description)}
                    >
                      <Trash2 aria-hidden="true" className="h-4 w-4" />
                    </button>
                  </td>
                )}
              </tr>
            ))}
          </tbody>
        </table>
        {editable ? (
          <div className="flex flex-wrap items-end gap-2">
            <input className="input flex-1" aria-label={t('billing.description')} placeholder={t('billing.description')} value={correction.description} onChange={(e) => setCorrection({ ...correction, description: e.target.value })} />
            <input className="input w-20" type="number" min={0} aria-label={t('billing.qty')} value={correction.quantity} onChange={(e) => setCorrection({ ...correction, quantity: e.target.value })} />
            <input className="input w-28" type="number" min={0} aria-label={t('billing.price')} value={correction.unit_price} onChange={(e) => setCorrection({ ...correction, unit_price: e.target.value })} />
            <button type="button" className="btn-outline" disabled={busy} onClick={() => void addLine()}>
              {t('billing.addItem')}
            </button>
            {inv.appointment_id && (
              <button type="button" className="btn-outline" disabled={busy} title={t('billing.reconcileMaterialsHint')} onClick={reconcile}>
                {t('billing.reconcileMaterials')}
              </button>
            )}
          </div>
        ) : (
          inv.status !== 'cancelled' && <p className="text-xs text-gray-600 dark:text-gray-400">{t('billing.itemsLockedByPayment')}</p>
        )}
        <dl className="space-y-1 rounded-md bg-gray-50 p-3 dark:bg-gray-800">
          <div className="flex justify-between">
            <dt>{t('billing.subtotal')}</dt>
            <dd>{money(inv.subtotal)}</dd>
          </div>
          {(inv.tax_amount ?? 0) > 0 && (
            <div className="flex justify-between">
              <dt>
                {t('billing.tax')} ({effectiveRate(inv)}%)
              </dt>
              <dd>{money(inv.tax_amount)}</dd>
            </div>
          )}
          {discount > 0 && (
            <div className="flex justify-between">
              <dt>{t('billing.discount')}</dt>
              <dd>-{money(discount)}</dd>
            </div>
          )}
          <div className="flex justify-between font-semibold">
            <dt>{t('billing.total')}</dt>
            <dd>{money(inv.total)}</dd>
          </div>
          <div className="flex justify-between">
            <dt>{t('billing.amountPaid')}</dt>
            <dd>{money(paid)}</dd>
          </div>
          <div className={`flex justify-between font-semibold ${row.balance_due > 0 ? 'text-red-600' : 'text-green-700 dark:text-green-400'}`}>
            <dt>{t('billing.balanceDue')}</dt>
            <dd data-testid="details-balance">{money(row.balance_due)}</dd>
          </div>
        </dl>
        {row.payments.length > 0 && (
          <section>
            <h3 className="font-semibold">{t('billing.paymentHistory')}</h3>
            <ul className="mt-1 space-y-1">
              {row.payments.map((p) => (
                <li key={p.id} className="flex items-center justify-between gap-2">
                  <span>
                    {money(p.amount)} {paymentMethodLabel(t, p.payment_method)} - {formatMediumDate(p.payment_date, language)}
                    {p.reference_number && ` (Ref: ${p.reference_number})`}
                    {p.notes && <span className="block text-xs text-gray-500">{p.notes}</span>}
                  </span>
                  {canEdit && (
                    <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={busy} onClick={() => voidPayment(p.id, p.amount, p.payment_date, p.payment_method)}>
                      {t('billing.void')}
                    </button>
                  )}
                </li>
              ))}
            </ul>
          </section>
        )}
        {inv.notes && (
          <p>
            <span className="font-semibold">{t('billing.notes')}: </span>
            {inv.notes}
          </p>
        )}
      </div>
    </Modal>
  );
}
