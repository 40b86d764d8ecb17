// The parts of the appointment form that plan a new visit: the materials a
// treatment-plan template reserves, the priced services chosen, the
// planned-material rows, and the quick service dialog.

import { useId, useState } from 'react';
import { Trash2 } from 'lucide-react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { availableStock, formatQuantity, isMeasuredUnit, unitName } from '../../lib/quantity';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import {
  newPlannedRow,
  rowQuantity,
  templateMaterialLines,
  totalSelectedFees,
  type BookableService,
  type PlanItem,
  type PlanTemplate,
  type PlannedRow,
  type SelectedService,
} from './booking';

/** What one session of the chosen template reserves, short items in red. A warning only. */
export function TemplateMaterialsBox({ template, items }: { template: PlanTemplate | null | undefined; items: readonly PlanItem[] }) {
  const { t } = useLanguage();
  const lines = templateMaterialLines(template, items);
  if (lines.length === 0) return null;
  const short = lines.some((l) => l.short);
  return (
    <div className="mt-2 rounded-md border border-gray-200 bg-gray-50 p-3 text-sm dark:border-gray-700 dark:bg-gray-800">
      <p className="font-medium">{t('appointments.treatmentPlanMaterials')}</p>
      <ul className="mt-1 space-y-0.5">
        {lines.map((l) => (
          <li key={l.id} className={l.short ? 'text-red-700 dark:text-red-300' : undefined}>
            {l.name}: {formatQuantity(l.planned)} {unitName(t, l.unit, l.planned)}
            {l.short && ` (${t('appointments.materialInsufficient')}: ${formatQuantity(l.available)})`}
          </li>
        ))}
      </ul>
      {short && (
        <p role="status" className="mt-1 font-medium text-red-700 dark:text-red-300">
          {t('appointments.insufficientMaterials')}
        </p>
      )}
    </div>
  );
}

/** The services chosen for the booking, each with its fee, and their total. */
export function SelectedServicesList({ selected, onChange }: { selected: readonly SelectedService[]; onChange: (next: SelectedService[]) => void }) {
  const { t, language } = useLanguage();
  const ids = useId();
  if (selected.length === 0) return null;
  return (
    <section className="sm:col-span-2 space-y-2" aria-labelledby={`${ids}-title`}>
      <h3 id={`${ids}-title`} className="text-sm font-medium text-gray-700 dark:text-gray-300">
        {t('appointments.selectedServices')}
      </h3>
      <ul className="divide-y divide-gray-200 rounded-md border border-gray-200 dark:divide-gray-800 dark:border-gray-800">
        {selected.map((s, index) => (
          <li key={s.service_id} className="grid grid-cols-[minmax(0,1fr)_auto_7rem_auto] items-center gap-2 px-3 py-2 text-sm">
            <span className="min-w-0 break-words font-medium">{s.service_name}</span>
            <label htmlFor={`${ids}-fee${index}`} className="text-gray-600 dark:text-gray-400">
              {t('appointments.fee')}
            </label>
            <input
              id={`${ids}-fee${index}`}
              type="number"
              step="0.01"
              min="0"
              className={inputClass()}
              aria-label={`${t('appointments.fee')}: ${s.service_name}`}
              value={s.service_fee}
              onChange={(e) => onChange(selected.map((x) => (x.service_id === s.service_id ? { ...x, service_fee: e.target.value } : x)))}
            />
            <button
              type="button"
              className="rounded p-1 text-red-700 hover:bg-red-50 dark:text-red-300 dark:hover:bg-red-950"
              aria-label={`${t('common.remove')}: ${s.service_name}`}
              title={t('common.remove')}
              onClick={() => onChange(selected.filter((x) => x.service_id !== s.service_id))}
            >
              <Trash2 aria-hidden="true" className="h-4 w-4" />
            </button>
          </li>
        ))}
      </ul>
      <p className="flex justify-between text-sm font-semibold">
        <span>{t('appointments.totalServiceFees')}</span>
        <span className="tabular-nums">{formatMoney(totalSelectedFees(selected), language)}</span>
      </p>
    </section>
  );
}

/** The planned-material rows of a booking: an item with what is available of it, and a quantity. */
export function PlannedMaterialRows({ rows, onChange, items }: { rows: readonly PlannedRow[]; onChange: (next: PlannedRow[]) => void; items: readonly PlanItem[] }) {
  const { t } = useLanguage();
  const ids = useId();
  const unitOf = (itemId: string) => items.find((i) => i.id === itemId)?.unit;
  const update = (id: string, patch: Partial<PlannedRow>) => onChange(rows.map((r) => (r.id === id ? { ...r, ...patch } : r)));
  return (
    <section className="sm:col-span-2 space-y-2" aria-labelledby={`${ids}-title`}>
      <div className="flex items-center justify-between gap-2">
        <h3 id={`${ids}-title`} className="text-sm font-medium text-gray-700 dark:text-gray-300">
          {t('appointments.plannedMaterials')}
        </h3>
        <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => onChange([...rows, newPlannedRow()])}>
          {t('appointments.addMaterial')}
        </button>
      </div>
      {rows.length === 0 ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('appointments.noPlannedMaterials')}</p>
      ) : (
        <ul className="space-y-2">
          {rows.map((row, index) => {
            const unit = unitOf(row.item_id);
            const base = `${ids}-r${index}`;
            return (
              <li key={row.id} className="grid grid-cols-[minmax(0,1fr)_6rem_auto] items-end gap-2">
                <div>
                  <label className="sr-only" htmlFor={`${base}-item`}>
                    {t('completion.item')}
                  </label>
                  <select id={`${base}-item`} className={inputClass()} value={row.item_id} onChange={(e) => update(row.id, { item_id: e.target.value })}>
                    <option value="">{t('completion.selectItem')}</option>
                    {items
                      .filter((i) => i.is_active !== 0 || i.id === row.item_id)
                      .map((i) => (
                        <option key={i.id} value={i.id}>
                          {fillPlaceholders(t('appointments.itemAvailable'), {
                            name: i.name,
                            n: formatQuantity(availableStock(i)),
                            unit: unitName(t, i.unit, availableStock(i)),
                          })}
                        </option>
                      ))}
                  </select>
                </div>
                <div>
                  <label className="text-xs text-gray-600 dark:text-gray-400" htmlFor={`${base}-qty`}>
                    {t('completion.quantity')}
                  </label>
                  <input
                    id={`${base}-qty`}
                    type="number"
                    min={0}
                    step={isMeasuredUnit(unit) ? 0.01 : 1}
                    className={inputClass()}
                    value={row.quantity}
                    onChange={(e) => update(row.id, { quantity: e.target.value })}
                    onBlur={() => {
                      // A piece count shows the whole number that will be planned.
                      const counted = rowQuantity(row, unit);
                      if (Number.isFinite(counted) && String(counted) !== row.quantity.trim()) update(row.id, { quantity: String(counted) });
                    }}
                  />
                </div>
                <button
                  type="button"
                  className="mb-1 rounded p-1 text-red-700 hover:bg-red-50 dark:text-red-300 dark:hover:bg-red-950"
                  aria-label={`${t('common.remove')}: ${items.find((i) => i.id === row.item_id)?.name ?? t('completion.item')}`}
                  title={t('common.remove')}
                  onClick={() => onChange(rows.filter((r) => r.id !== row.id))}
                >
                  <Trash2 aria-hidden="true" className="h-4 w-4" />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

/** "New service": a name, a price and a duration, created in the catalogue at once. */
export function QuickServiceDialog({ onClose, onCreated }: { onClose: () => void; onCreated: (service: BookableService) => Promise<void> }) {
  const { t } = useLanguage();
  const toast = useToast();
  const ids = useId();
  const [name, setName] = useState('');
  const [price, setPrice] = useState('');
  const [duration, setDuration] = useState('30');
  const [busy, setBusy] = useState(false);
  const ready = name.trim() !== '';
  const create = async () => {
    if (busy) return;
    if (!ready) {
      toast.error(t('common.error'), t('appointments.serviceNameRequired'));
      return;
    }
    const typedPrice = Number.parseFloat(price);
    const typedDuration = Math.trunc(Number.parseFloat(duration));
    setBusy(true);
    try {
      const service = await invokeCommand<BookableService>('create_service', {
        input: {
          name: name.trim(),
          base_price: Number.isFinite(typedPrice) ? typedPrice : 0,
          default_duration: Number.isFinite(typedDuration) && typedDuration !== 0 ? typedDuration : 30,
        },
      });
      await onCreated(service);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal
      title={t('appointments.newServiceTitle')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={!ready || busy} onClick={() => void create()}>
            {t('appointments.create')}
          </button>
        </>
      }
    >
      <div>
        <FieldLabel htmlFor={`${ids}-name`} required>
          {t('appointments.serviceName')}
        </FieldLabel>
        <input id={`${ids}-name`} className={inputClass()} value={name} onChange={(e) => setName(e.target.value)} />
      </div>
      <div className="grid gap-4 sm:grid-cols-2">
        <div>
          <FieldLabel htmlFor={`${ids}-price`}>{t('appointments.servicePrice')}</FieldLabel>
          <input id={`${ids}-price`} type="number" min={0} step={0.01} className={inputClass()} value={price} onChange={(e) => setPrice(e.target.value)} />
        </div>
        <div>
          <FieldLabel htmlFor={`${ids}-duration`}>{t('appointments.serviceDuration')}</FieldLabel>
          <input id={`${ids}-duration`} type="number" min={0} step={5} className={inputClass()} value={duration} onChange={(e) => setDuration(e.target.value)} />
        </div>
      </div>
    </Modal>
  );
}
