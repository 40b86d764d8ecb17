import { useState } from 'react';
import { Plus, Trash2 } from 'lucide-react';
import { PatientSelect } from '../../components/PatientSelect';
import { useToast } from '../../components/Toast';
import { parseDateKey } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { formatMoney } from '../../i18n/money';
import { appointmentTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { discountShown, invoiceTotals, lineTotal, subtotalOf, type RoundingMode, type TaxBase } from './invoiceMath';
import { pendingLines } from './ledger';
import { Modal } from './Modal';
import type { FormLine, PendingVisit } from '../../lib/types/billing';
import { DateField } from '../../components/DateField';
import { errorText } from '../../lib/errorText';

export type CatalogService = { id: string; name: string; base_price?: number | null; category?: string | null };

export type BillingDefaults = { taxRate: number; taxBase: TaxBase; currency: string | null; rounding: RoundingMode | null };

const number = (text: string) => {
  const n = Number(text);
  return Number.isFinite(n) ? n : 0;
};
const emptyLine = (): FormLine => ({ description: '', quantity: 1, unit_price: 0 });

/** The invoice creation form with its exact totals preview. */
export function CreateInvoiceDialog({
  services,
  defaults,
  initialPatient,
  onError,
  onCreated,
  onClose,
}: {
  services: readonly CatalogService[];
  defaults: BillingDefaults;
  initialPatient: string;
  onError: (text: string) => void;
  onCreated: () => void;
  onClose: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [patientId, setPatientId] = useState(initialPatient);
  const [lines, setLines] = useState<FormLine[]>([emptyLine()]);
  const [rate, setRate] = useState(String(defaults.taxRate));
  const [discount, setDiscount] = useState('0');
  const [dueDate, setDueDate] = useState('');
  const [notes, setNotes] = useState('');
  const [busy, setBusy] = useState(false);

  const subtotal = subtotalOf(lines);
  const rateValue = number(rate);
  const discountValue = number(discount);
  const totals = invoiceTotals(subtotal, rateValue, discountValue, defaults.taxBase, defaults.rounding);
  const discountTooBig = discountShown(discountValue) > subtotal;

  const setLine = (index: number, patch: Partial<FormLine>) => setLines((all) => all.map((l, i) => (i === index ? { ...l, ...patch } : l)));

  const fail = (text: string) => {
    onError(text);
    toast.error(t('common.error'), text);
  };

  const fillPending = async () => {
    if (!patientId) {
      toast.warning(t('billing.selectPatientFirstTitle'), t('billing.selectPatientFirstBody'));
      return;
    }
    try {
      const visits = (await invokeCommand<PendingVisit[]>('get_pending_billing_for_patient', { patientId })) ?? [];
      if (visits.length === 0) {
        toast.info(t('billing.noPendingTitle'), t('billing.noPendingBody'));
        return;
      }
      const built = pendingLines(visits, {
        dateLabel: (d) => parseDateKey(d).toLocaleDateString(localeOf(language)),
        materialsPrefix: t('billing.materialsForLabel'),
        typeLabel: (type) => appointmentTypeLabel(t, type),
      });
      if (built.length === 0) {
        toast.info(t('billing.noPendingChargesTitle'), t('billing.noPendingChargesBody'));
        return;
      }
      setLines(built);
      toast.success(t('billing.pendingFilledTitle'), t('billing.pendingFilledBody'));
    } catch (e) {
      toast.error(t('common.error'), errorText(e));
    }
  };

  const create = async () => {
    if (busy) return;
    if (!patientId) return fail(t('validation.selectPatient'));
    if (!lines.some((l) => l.description.trim() && l.unit_price > 0)) return fail(t('validation.addOneItem'));
    const unnamed = lines.flatMap((l, i) => (!l.description.trim() && (l.unit_price > 0 || lineTotal(l.quantity, l.unit_price) > 0) ? [i + 1] : []));
    if (unnamed.length) return fail(t('billing.lineNeedsDescription').replace('{lines}', unnamed.join(', ')));
    if (discountTooBig) return fail(t('billing.discountExceedsSubtotal'));
    setBusy(true);
    try {
      await invokeCommand('create_invoice', {
        input: {
          patient_id: patientId,
          due_date: dueDate || null,
          items: lines.filter((l) => l.description !== ''),
          tax_rate: Number.isFinite(rateValue) ? rateValue : 0,
          tax_base: defaults.taxBase,
          currency: defaults.currency,
          tax_rounding: defaults.rounding,
          discount_amount: discountValue > 0 ? discountValue : null,
          notes: notes || null,
        },
      });
      toast.success(t('billing.invoiceCreated'), t('billing.invoiceCreatedDesc'));
      onCreated();
    } catch (e) {
      fail(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const footer = (
    <div className="space-y-3">
      <dl className="space-y-0.5 rounded-md bg-gray-50 px-3 py-2 text-sm dark:bg-gray-800">
        <div className="flex justify-between">
          <dt>{t('billing.subtotal')}</dt>
          <dd>{formatMoney(subtotal, language)}</dd>
        </div>
        {rateValue > 0 && (
          <div className="flex justify-between">
            <dt>
              {t('billing.tax')} ({rateValue}%)
            </dt>
            <dd>{formatMoney(totals.tax, language)}</dd>
          </div>
        )}
        {discountValue > 0 && (
          <div className="flex justify-between">
            <dt>{t('billing.discount')}</dt>
            <dd>-{formatMoney(discountShown(discountValue), language)}</dd>
          </div>
        )}
        <div className="flex justify-between font-semibold">
          <dt>{t('billing.total')}</dt>
          <dd data-testid="create-total">{formatMoney(totals.total, language)}</dd>
        </div>
      </dl>
      <div className="flex justify-end gap-2">
        <button type="button" className="btn-secondary" onClick={onClose}>
          {t('common.cancel')}
        </button>
        <button type="button" className="btn-primary" disabled={busy || discountTooBig} onClick={() => void create()}>
          {busy ? t('common.loading') : t('billing.createInvoice')}
        </button>
      </div>
    </div>
  );

  return (
    <Modal title={t('billing.createInvoice')} onClose={onClose} wide footer={footer}>
      <div className="space-y-4">
        <PatientSelect value={patientId} onChange={setPatientId} label={`${t('billing.patient')} *`} emptyOptionLabel={t('billing.selectPatient')} />
        <div className="rounded-md border border-dashed border-gray-300 p-3 dark:border-gray-700">
          <button type="button" className="btn-secondary" title={t('billing.fillPendingTooltip')} onClick={() => void fillPending()}>
            {t('billing.fillPending')}
          </button>
          <p className="mt-2 text-xs text-gray-600 dark:text-gray-400">{patientId ? t('billing.fillPendingTooltip') : t('billing.fillPendingNeedsPatient')}</p>
        </div>
        <fieldset className="space-y-2">
          <legend className="label">{t('billing.items')} *</legend>
          {lines.map((line, index) => (
            // A line takes two rows: what is charged, with room to read a
            // service's whole name, then its quantity, price and total.
            <div key={index} className="grid grid-cols-12 items-center gap-2 border-b border-gray-100 pb-2 dark:border-gray-800">
              {services.length > 0 && (
                <select
                  className="input col-span-12 sm:col-span-4"
                  aria-label={t('billing.lineServiceCustom')}
                  value=""
                  onChange={(e) => {
                    const s = services.find((x) => x.id === e.target.value);
                    if (s) setLine(index, { description: s.name, unit_price: s.base_price ?? 0 });
                  }}
                >
                  <option value="">{t('billing.lineServiceCustom')}</option>
                  {services.map((s) => (
                    <option key={s.id} value={s.id}>
                      {s.name} - {formatMoney(s.base_price ?? 0, language)}
                    </option>
                  ))}
                </select>
              )}
              <input
                className={`input col-span-12 ${services.length > 0 ? 'sm:col-span-8' : ''}`}
                aria-label={t('billing.description')}
                placeholder={t('billing.description')}
                value={line.description}
                onChange={(e) => setLine(index, { description: e.target.value })}
              />
              <input
                className="input col-span-3 sm:col-span-2"
                type="number"
                min={1}
                step={1}
                aria-label={t('billing.qty')}
                value={line.quantity}
                onChange={(e) => setLine(index, { quantity: number(e.target.value) })}
              />
              <input
                className="input col-span-4 sm:col-span-3"
                type="number"
                min={0}
                step={0.01}
                aria-label={t('billing.price')}
                value={line.unit_price}
                onChange={(e) => setLine(index, { unit_price: number(e.target.value) })}
              />
              <span className="col-span-3 text-right text-sm sm:col-span-6">{formatMoney(lineTotal(line.quantity, line.unit_price), language)}</span>
              <button
                type="button"
                className="col-span-2 justify-self-end rounded p-2 text-red-600 disabled:opacity-40 sm:col-span-1"
                disabled={lines.length <= 1}
                aria-label={`${t('billing.removeItem')}: ${line.description || index + 1}`}
                onClick={() => setLines((all) => all.filter((_, i) => i !== index))}
              >
                <Trash2 aria-hidden="true" className="h-4 w-4" />
              </button>
            </div>
          ))}
          <button type="button" className="btn-outline text-sm" onClick={() => setLines((all) => [...all, emptyLine()])}>
            <Plus aria-hidden="true" className="mr-1 inline h-4 w-4" />
            {t('billing.addItem')}
          </button>
        </fieldset>
        <div className="grid grid-cols-2 gap-3">
          <label className="label">
            {t('billing.taxRate')}
            <input className="input" type="number" min={0} max={100} step={0.01} value={rate} onChange={(e) => setRate(e.target.value)} />
          </label>
          <label className="label">
            {t('billing.discount')}
            <input
              className={discountTooBig ? 'input border-red-500' : 'input'}
              type="number"
              min={0}
              step={0.01}
              aria-invalid={discountTooBig || undefined}
              value={discount}
              onChange={(e) => setDiscount(e.target.value)}
            />
            {discountTooBig && <span className="mt-1 block text-xs text-red-600">{t('billing.discountExceedsSubtotal')}</span>}
          </label>
          <label className="label">
            {t('billing.dueDate')}
            <DateField value={dueDate} onChange={setDueDate} />
            <span className="mt-1 block text-xs font-normal text-gray-500">{t('billing.dueDateHelp')}</span>
          </label>
          <label className="label">
            {t('billing.notes')}
            <textarea className="input" rows={2} placeholder={t('billing.optionalNotes')} value={notes} onChange={(e) => setNotes(e.target.value)} />
          </label>
        </div>
      </div>
    </Modal>
  );
}
