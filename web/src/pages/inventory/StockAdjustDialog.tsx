// The stock adjustment dialog: the only way the interface changes an existing
// item's stock by hand, with the resulting total previewed before it is applied.
import { useId, useState } from 'react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { formatQuantity, quantityWithUnit, unitName } from '../../lib/quantity';
import { ADJUSTMENT_TYPES, MOVEMENT_TYPES, adjustmentQuantityValid, movementDirection, projectStock } from './inventoryLogic';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { InventoryItem } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';


export function StockAdjustDialog({
  item,
  onClose,
  onAdjusted,
}: {
  item: InventoryItem;
  onClose: () => void;
  onAdjusted: (item: InventoryItem) => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const id = useId();
  const [type, setType] = useState<string>('add');
  const [quantityText, setQuantityText] = useState('0');
  const [notes, setNotes] = useState('');
  const [saving, setSaving] = useState(false);

  const parsed = Number(quantityText);
  const quantity = quantityText.trim() !== '' && Number.isFinite(parsed) ? parsed : 0;
  const current = item.quantity_in_stock;
  const projected = projectStock(current, type, quantity);
  const direction = movementDirection(type);
  const effect =
    type === 'adjustment'
      ? t('inventory.effectReplaces')
      : fillPlaceholders(t(direction === 'out' ? 'inventory.effectRemoves' : 'inventory.effectAdds'), {
          n: formatQuantity(quantity),
          u: unitName(t, item.unit, quantity),
        });
  const tone = projected < current ? 'text-red-600 dark:text-red-400' : projected > current ? 'text-green-600 dark:text-green-400' : '';

  const apply = async () => {
    if (saving) return;
    if (!adjustmentQuantityValid(type, quantity)) {
      toast.error(t('common.error'), t('inventory.quantityRequired'));
      return;
    }
    setSaving(true);
    try {
      const updated = await invokeCommand<InventoryItem>('adjust_stock', {
        input: { item_id: item.id, quantity, transaction_type: type, notes: notes.trim() === '' ? null : notes },
      });
      toast.success(t('inventory.stockAdjusted'), t('inventory.stockAdjustedDesc'));
      onAdjusted(updated);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title={t('inventory.adjustStock')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void apply()}>
            {saving ? t('inventory.saving') : t('inventory.apply')}
          </button>
        </>
      }
    >
      <div>
        <p className="font-medium">{item.name}</p>
        <p className="text-sm text-gray-600 dark:text-gray-400">
          {t('inventory.currentStock')}: {quantityWithUnit(t, current, item.unit)}
        </p>
      </div>
      <div>
        <FieldLabel htmlFor={`${id}-type`}>{t('inventory.transactionType')}</FieldLabel>
        <select id={`${id}-type`} className={inputClass()} value={type} onChange={(e) => setType(e.target.value)}>
          {ADJUSTMENT_TYPES.map((kind) => (
            <option key={kind} value={kind}>
              {t(MOVEMENT_TYPES[kind].label)}
            </option>
          ))}
        </select>
      </div>
      <div>
        <FieldLabel htmlFor={`${id}-quantity`}>{type === 'adjustment' ? t('inventory.newQuantity') : t('common.quantity')}</FieldLabel>
        <input
          id={`${id}-quantity`}
          type="number"
          min={0}
          step={0.01}
          className={inputClass()}
          value={quantityText}
          onChange={(e) => setQuantityText(e.target.value)}
        />
      </div>
      <div>
        <FieldLabel htmlFor={`${id}-notes`}>{t('inventory.notesOptional')}</FieldLabel>
        <textarea
          id={`${id}-notes`}
          rows={2}
          className={inputClass()}
          placeholder={t('inventory.adjustReasonPlaceholder')}
          value={notes}
          onChange={(e) => setNotes(e.target.value)}
        />
      </div>
      <div className="rounded-md bg-gray-50 p-3 text-sm dark:bg-gray-800/50">
        <p>{effect}</p>
        <p className={`font-bold ${tone}`} data-testid="projected-total">
          {t('inventory.newTotal')}: {quantityWithUnit(t, projected, item.unit)}
        </p>
      </div>
    </Modal>
  );
}
