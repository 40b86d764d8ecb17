// The batches of an item with their numbers and expiry dates. Editing a
// batch's quantity moves the item's stock by the difference (the core writes
// the movement), so the page reloads after such an edit.
import { useCallback, useId, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { quantityWithUnit } from '../../lib/quantity';
import { useSyncedData } from '../../state/SyncedData';
import {
  EMPTY_LOT_FORM,
  LOTS_PAGE_SIZE,
  lotExpiryState,
  lotRecord,
  lotUpdateInput,
  lotsExceedStock,
  type LotForm,
} from './lotsLogic';
import { FieldLabel, inputClass } from '../../components/Modal';
import type { InventoryItem, InventoryLocation, InventoryLot } from '../../lib/types/inventory';
import { useDeleteConfirm } from './useDeleteConfirm';
import { errorText } from '../../lib/errorText';
import { DateField } from '../../components/DateField';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';


const formOf = (lot: InventoryLot): LotForm => ({
  lot_number: lot.lot_number,
  expiry_date: lot.expiry_date ?? '',
  quantity: String(lot.quantity),
  location_id: lot.location_id ?? '',
});

export function LotsSection({ item, onStockMoved }: { item: InventoryItem; onStockMoved: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const askToDelete = useDeleteConfirm();
  const id = useId();
  const begin = useLatestOnly();
  const [lots, setLots] = useState<InventoryLot[]>([]);
  const [locations, setLocations] = useState<InventoryLocation[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const [form, setForm] = useState<LotForm>(EMPTY_LOT_FORM);
  const [editing, setEditing] = useState<{ lot: InventoryLot; startedFrom: number } | null>(null);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    const isLatest = begin();
    try {
      const [list, places] = await Promise.all([
        invokeCommand<InventoryLot[]>('get_item_lots', { itemId: item.id }),
        invokeCommand<InventoryLocation[]>('get_inventory_locations'),
      ]);
      if (!isLatest()) return;
      setLots(list ?? []);
      setLocations(places ?? []);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    }
  }, [begin, item.id]);
  useOnChange([item.id], () => setPage(0));
  useRead(load);
  useSyncedData('inventory_lot', undefined, () => void load());

  const reset = () => {
    setEditing(null);
    setForm(EMPTY_LOT_FORM);
  };
  const set = (field: keyof LotForm, value: string) => setForm((f) => ({ ...f, [field]: value }));

  const save = async () => {
    if (saving) return;
    if (form.lot_number.trim() === '') {
      toast.error(t('common.error'), t('inventory.lotNumberRequired'));
      return;
    }
    setSaving(true);
    try {
      if (editing) {
        const input = lotUpdateInput(formOf(editing.lot), form, editing.startedFrom);
        await invokeCommand<InventoryLot>('update_inventory_lot', { id: editing.lot.id, input });
        if (input.quantity !== editing.startedFrom) onStockMoved();
        toast.success(t('inventory.lotUpdated'));
      } else {
        await invokeCommand<InventoryLot>('create_inventory_lot', { input: { item_id: item.id, ...lotRecord(form) } });
        toast.success(t('inventory.lotCreated'));
      }
      reset();
      void load();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  const askDelete = (lot: InventoryLot) =>
    askToDelete(t('inventory.deleteLot'), fillPlaceholders(t('inventory.deleteLotConfirm'), { n: lot.lot_number }), async () => {
      await invokeCommand('delete_inventory_lot', { id: lot.id });
      if (editing?.lot.id === lot.id) reset();
      void load();
      toast.success(fillPlaceholders(t('inventory.lotDeleted'), { n: lot.lot_number }));
    });

  if (loadError !== null) return <LoadFailedNotice message={loadError} onRetry={() => void load()} />;
  const excess = lotsExceedStock(
    lots.map((l) => l.quantity),
    item.quantity_in_stock,
  );
  const shown = paginate(lots, LOTS_PAGE_SIZE, page);
  const fieldId = (f: keyof LotForm) => `${id}-${f}`;
  return (
    <div className="space-y-3">
      <p className="text-xs text-gray-500">{t('inventory.lotStockHint')}</p>
      {excess !== null && (
        <p role="status" className="rounded-md border border-orange-300 bg-orange-50 p-2 text-sm text-orange-900 dark:border-orange-700 dark:bg-orange-950 dark:text-orange-100">
          {t('inventory.lotsExceedStock')
            .replace('{b}', quantityWithUnit(t, excess, item.unit))
            .replace('{s}', quantityWithUnit(t, item.quantity_in_stock, item.unit))}
        </p>
      )}
      <div className="grid gap-3 sm:grid-cols-4">
        <div>
          <FieldLabel htmlFor={fieldId('lot_number')}>{t('inventory.lotNumber')}</FieldLabel>
          <input id={fieldId('lot_number')} className={inputClass()} value={form.lot_number} onChange={(e) => set('lot_number', e.target.value)} />
        </div>
        <div>
          <FieldLabel htmlFor={fieldId('expiry_date')}>{t('inventory.expiryDate')}</FieldLabel>
          <DateField id={fieldId('expiry_date')} className={inputClass()} value={form.expiry_date} onChange={(iso) => set('expiry_date', iso)} />
        </div>
        <div>
          <FieldLabel htmlFor={fieldId('quantity')}>{t('inventory.lotQuantity')}</FieldLabel>
          <input id={fieldId('quantity')} type="number" min={0} className={inputClass()} value={form.quantity} onChange={(e) => set('quantity', e.target.value)} />
        </div>
        <div>
          <FieldLabel htmlFor={fieldId('location_id')}>{t('inventory.lotLocation')}</FieldLabel>
          <select id={fieldId('location_id')} className={inputClass()} value={form.location_id} onChange={(e) => set('location_id', e.target.value)}>
            <option value="">{t('inventory.noLocation')}</option>
            {locations.map((l) => (
              <option key={l.id} value={l.id}>
                {l.name}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div className="flex justify-end gap-2">
        {editing ? (
          <>
            <button type="button" className="btn-outline" onClick={reset}>
              {t('common.cancel')}
            </button>
            <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
              {t('common.save')}
            </button>
          </>
        ) : (
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
            {t('inventory.addLot')}
          </button>
        )}
      </div>
      {lots.length === 0 ? (
        <p className="text-sm text-gray-500">{t('inventory.noLots')}</p>
      ) : (
        <ul className="divide-y divide-gray-100 dark:divide-gray-800" aria-label={t('inventory.lotsAndExpiry')}>
          {shown.items.map((lot) => {
            const state = lotExpiryState(lot.expiry_date);
            const tone = state === 'expired' ? 'text-red-600 dark:text-red-400' : state === 'soon' ? 'text-orange-600 dark:text-orange-400' : 'text-gray-600 dark:text-gray-400';
            return (
              <li key={lot.id} className="flex flex-wrap items-center gap-3 py-2 text-sm" data-testid="lot">
                <span className="font-medium">{lot.lot_number}</span>
                <span className={tone}>
                  {lot.expiry_date ?? t('inventory.noExpiry')}
                  {state === 'expired' && (
                    <span className="ml-2 rounded-full bg-red-100 px-2 py-0.5 text-xs font-medium text-red-800 dark:bg-red-900/40 dark:text-red-200">
                      {t('inventory.lotExpired')}
                    </span>
                  )}
                  {state === 'soon' && (
                    <span className="ml-2 rounded-full bg-orange-100 px-2 py-0.5 text-xs font-medium text-orange-800 dark:bg-orange-900/40 dark:text-orange-200">
                      {t('inventory.lotExpiringSoon')}
                    </span>
                  )}
                </span>
                <span className="flex-1 text-right">
                  {quantityWithUnit(t, lot.quantity, item.unit)}
                </span>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs"
                  onClick={() => {
                    setEditing({ lot, startedFrom: lot.quantity });
                    setForm(formOf(lot));
                  }}
                >
                  {t('common.edit')}
                </button>
                <button type="button" className="btn-outline px-2 py-1 text-xs text-red-600" onClick={() => askDelete(lot)}>
                  {t('common.delete')}
                </button>
              </li>
            );
          })}
        </ul>
      )}
      {shown.hasPages && <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('inventory.lotsPagination')} />}
    </div>
  );
}
