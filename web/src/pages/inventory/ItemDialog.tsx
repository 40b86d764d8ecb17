// The item dialog: creates an item with its opening stock, or edits the
// descriptive fields of one while holding its record lock.
import { useEffect, useId, useState } from 'react';
import { useToast } from '../../components/Toast';
import { useFormValidation, type ValidationRule } from '../../components/useFormValidation';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillDoubleBraced, fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { isMeasuredUnit, quantityForUnit, quantityWithUnit } from '../../lib/quantity';
import { useAuth } from '../../state/AuthProvider';
import { ImageField } from './ImageField';
import {
  EMPTY_ITEM_FORM,
  UNIT_OPTIONS,
  createItemInput,
  formFromItem,
  updateItemInput,
  type ItemForm,
  categoryLabel,
} from './inventoryLogic';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import { LotsSection } from './LotsSection';
import { MovementHistory } from './MovementHistory';
import { StockByLocationSection } from './StockByLocationSection';
import type { InventoryCategory, InventoryItem, RecordLockStatus } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';

type Field = keyof ItemForm;
const RULES: Partial<Record<Field, ValidationRule>> = {
  name: { required: true, minLength: 2, maxLength: 200 },
  quantity_in_stock: { required: true, min: 0 },
  min_stock_alert: { min: 0 },
  cost_per_unit: { required: true, min: 0 },
};
const LOCK_TABLE = 'inventory_items';

/** Holds the record lock of an open item for the signed-in user while the dialog is open. */
function useItemLock(itemId: string | null, userId: string): RecordLockStatus | null {
  const [status, setStatus] = useState<RecordLockStatus | null>(null);
  useEffect(() => {
    if (!itemId) return undefined;
    let open = true;
    const release = () =>
      invokeCommand('release_record_lock', { tableName: LOCK_TABLE, recordId: itemId, userId }).catch((error) =>
        console.warn('release_record_lock failed', error),
      );
    let granted = false;
    invokeCommand<RecordLockStatus>('acquire_record_lock', { tableName: LOCK_TABLE, recordId: itemId, userId })
      .then((answer) => {
        granted = !answer?.is_locked || answer.locked_by_user_id === userId;
        if (!open) {
          if (granted) void release();
          return;
        }
        setStatus(answer);
      })
      .catch((error) => console.warn('acquire_record_lock failed', error));
    return () => {
      open = false;
      if (granted) void release();
    };
  }, [itemId, userId]);
  return status;
}

export function ItemDialog({
  item: opened,
  categories,
  onClose,
  onSaved,
  onAdjust,
  onStockChanged,
}: {
  item: InventoryItem | null;
  categories: InventoryCategory[];
  onClose: () => void;
  onSaved: (item: InventoryItem, created: boolean) => void;
  onAdjust: (item: InventoryItem) => void;
  onStockChanged: () => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const { user } = useAuth();
  // The item as last read: a batch's quantity edit moves its stock.
  const [item, setItem] = useState(opened);
  const [stockMoves, setStockMoves] = useState(0);
  useOnChange([opened], () => setItem(opened));
  const stockMoved = () => {
    onStockChanged();
    setStockMoves((n) => n + 1);
    if (!opened) return;
    invokeCommand<InventoryItem | null>('get_inventory_item', { id: opened.id })
      .then((fresh) => fresh && setItem(fresh))
      .catch((error) => console.warn('get_inventory_item failed', error));
  };
  const id = useId();
  // The form as it opened: a save sends only what changed from it.
  const [baseline] = useState<ItemForm>(() => (item ? formFromItem(item) : EMPTY_ITEM_FORM));
  const [form, setForm] = useState<ItemForm>(baseline);
  const [saving, setSaving] = useState(false);
  const validation = useFormValidation<Field>(RULES, t);
  const lock = useItemLock(item?.id ?? null, user?.id ?? 'unknown');
  const heldByOther = !!lock?.is_locked && lock.locked_by_user_id !== (user?.id ?? 'unknown');

  const set = (field: Field, value: string) => {
    setForm((f) => ({ ...f, [field]: value }));
    validation.validateField(field, value);
  };
  const fieldId = (field: Field) => `${id}-${field}`;
  const error = (field: Field) =>
    validation.errors[field] ? (
      <p id={`${fieldId(field)}-error`} className="mt-1 text-xs text-red-600 dark:text-red-400">
        {validation.errors[field]}
      </p>
    ) : null;
  const text = (field: Field, label: string, placeholder?: string, required?: boolean) => (
    <div>
      <FieldLabel htmlFor={fieldId(field)} required={required}>
        {label}
      </FieldLabel>
      <input
        id={fieldId(field)}
        className={inputClass(validation.errors[field])}
        value={form[field]}
        placeholder={placeholder}
        aria-invalid={validation.errors[field] ? true : undefined}
        onChange={(e) => set(field, e.target.value)}
        onBlur={() => validation.validateField(field, form[field])}
      />
      {error(field)}
    </div>
  );
  const number = (field: Field, label: string, step: number, required?: boolean) => (
    <div>
      <FieldLabel htmlFor={fieldId(field)} required={required}>
        {label}
      </FieldLabel>
      <input
        id={fieldId(field)}
        type="number"
        min={0}
        step={step}
        className={inputClass(validation.errors[field])}
        value={form[field]}
        aria-invalid={validation.errors[field] ? true : undefined}
        onChange={(e) => set(field, e.target.value)}
        onBlur={() => validation.validateField(field, form[field])}
      />
      {error(field)}
    </div>
  );

  const submit = async () => {
    if (saving) return;
    if (!validation.validateAll(form)) {
      toast.error(t('common.error'), t('validation.fixFormErrors'));
      return;
    }
    setSaving(true);
    try {
      if (!item) {
        const quantity = quantityForUnit(Number(form.quantity_in_stock), form.unit);
        const created = await invokeCommand<InventoryItem>('create_inventory_item', { input: createItemInput(form, quantity) });
        toast.success(t('inventory.itemCreated'), t('inventory.itemCreatedDesc'));
        onSaved(created, true);
      } else {
        const updated = await invokeCommand<InventoryItem>('update_inventory_item', {
          id: item.id,
          input: updateItemInput(baseline, form),
        });
        toast.success(t('inventory.itemUpdated'), t('inventory.itemUpdatedDesc'));
        onSaved(updated, false);
      }
    } catch (e) {
      toast.error(t('common.error'), errorText(e));
    } finally {
      setSaving(false);
    }
  };

  const measured = isMeasuredUnit(form.unit);
  const selectedColor = categories.find((c) => c.id === form.category_id)?.color;

  return (
    <Modal
      wide
      title={item ? t('inventory.editItem') : t('inventory.newItem')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void submit()}>
            {saving ? t('inventory.saving') : item ? t('inventory.update') : t('inventory.create')}
          </button>
        </>
      }
    >
      {heldByOther && (
        <p role="status" className="rounded-md border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
          {fillPlaceholders(t('inventory.lockedByOther'), { name: lock?.locked_by_username || t('inventory.lockedBySomeone') })}
        </p>
      )}
      {text('name', t('inventory.name'), t('inventory.namePlaceholder'), true)}
      <ImageField value={form.image_url} color={selectedColor} name={form.name} onChange={(url) => set('image_url', url)} />
      <div className="grid gap-4 sm:grid-cols-2">
        <div>
          <FieldLabel htmlFor={fieldId('category_id')}>{t('inventory.category')}</FieldLabel>
          <select id={fieldId('category_id')} className={inputClass()} value={form.category_id} onChange={(e) => set('category_id', e.target.value)}>
            <option value="">{t('inventory.noCategory')}</option>
            {categories.map((c) => (
              <option key={c.id} value={c.id}>
                {categoryLabel(t, c.id, c.name)}
              </option>
            ))}
          </select>
        </div>
        {text('sku', t('inventory.sku'), t('inventory.skuPlaceholder'))}
        <div>
          <FieldLabel htmlFor={fieldId('unit')}>{t('inventory.unit')}</FieldLabel>
          <select id={fieldId('unit')} className={inputClass()} value={form.unit} onChange={(e) => set('unit', e.target.value)}>
            {UNIT_OPTIONS.map((u) => (
              <option key={u} value={u}>
                {t(`inventory.unitOptions.${u}`)}
              </option>
            ))}
            {!UNIT_OPTIONS.includes(form.unit as (typeof UNIT_OPTIONS)[number]) && <option value={form.unit}>{form.unit}</option>}
          </select>
        </div>
        {item ? (
          <div>
            <span className="mb-1 block text-sm font-medium text-gray-700 dark:text-gray-300">{t('inventory.quantityInStock')}</span>
            <div className="flex items-center gap-3">
              <span className="font-semibold">
                {quantityWithUnit(t, item.quantity_in_stock, item.unit)}
              </span>
              <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => onAdjust(item)}>
                {t('inventory.adjustStock')}
              </button>
            </div>
            <p className="mt-1 text-xs text-gray-500">{t('inventory.stockEditHint')}</p>
          </div>
        ) : (
          <div title={fillDoubleBraced(t(measured ? 'inventory.qtyDivisibleHint' : 'inventory.qtyIntegerHint'), { unit: form.unit })}>
            {number('quantity_in_stock', t('inventory.quantityInStock'), measured ? 0.01 : 1, true)}
          </div>
        )}
        {number('min_stock_alert', t('inventory.minStockAlert'), 1)}
        {number('cost_per_unit', t('inventory.costPerUnit'), 0.01, true)}
        {text('supplier', t('inventory.supplier'), t('inventory.supplierPlaceholder'))}
      </div>
      <div>
        <FieldLabel htmlFor={fieldId('description')}>{t('common.description')}</FieldLabel>
        <textarea
          id={fieldId('description')}
          rows={3}
          className={inputClass()}
          placeholder={t('inventory.descriptionPlaceholder')}
          value={form.description}
          onChange={(e) => set('description', e.target.value)}
        />
      </div>
      {item && (
        <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
          <h3 className="text-sm font-semibold">{t('inventory.stockByLocation')}</h3>
          <StockByLocationSection key={stockMoves} item={item} />
        </section>
      )}
      {item && (
        <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
          <h3 className="text-sm font-semibold">{t('inventory.lotsAndExpiry')}</h3>
          <LotsSection item={item} onStockMoved={stockMoved} />
        </section>
      )}
      {item && (
        <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
          <h3 className="text-sm font-semibold">{t('inventory.stockHistory')}</h3>
          <MovementHistory key={stockMoves} item={item} onChanged={onStockChanged} />
        </section>
      )}
    </Modal>
  );
}
