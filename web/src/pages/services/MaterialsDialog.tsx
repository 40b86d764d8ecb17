// A service's bill of materials: the lines with their cost and stock, the
// notice for lines set aside after two computers added the same item, and
// adding and removing lines.
import { useCallback, useId, useMemo, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { invokeCommand } from '../../lib/commands';
import { duplicateMaterialLines, type DuplicateMaterialConflict } from '../../lib/duplicateServiceNotice';
import { availableStock, formatQuantity, quantityWithUnit } from '../../lib/quantity';
import { SetAsideNotice } from '../../lib/SetAsideNotice';
import type { InventoryItem } from '../../lib/types/inventory';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import { CapacityText } from './CapacityText';
import { addableItems, numberOr, type ServiceWithMaterials } from './servicesLogic';
import { useRead } from '../../lib/useRead';

const EMPTY_ADD = { item_id: '', quantity_needed: '1', notes: '' };

export function MaterialsDialog({
  service,
  items,
  onClose,
  onError,
  onRefreshed,
  onChanged,
}: {
  service: ServiceWithMaterials;
  items: InventoryItem[];
  onClose: () => void;
  onError: (error: unknown) => void;
  onRefreshed: (service: ServiceWithMaterials) => void;
  onChanged: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const id = useId();
  const [add, setAdd] = useState(EMPTY_ADD);
  const [busy, setBusy] = useState(false);
  const [conflicts, setConflicts] = useState<DuplicateMaterialConflict[]>([]);
  const [conflictsFailed, setConflictsFailed] = useState(false);

  const loadConflicts = useCallback(async () => {
    try {
      setConflicts((await invokeCommand<DuplicateMaterialConflict[]>('get_service_material_conflicts', { serviceId: service.id })) ?? []);
      setConflictsFailed(false);
    } catch {
      setConflictsFailed(true);
    }
  }, [service.id]);
  useRead(loadConflicts);

  const locale = localeOf(language);
  const numberFormat = useMemo(() => new Intl.NumberFormat(locale), [locale]);
  const money = (n: number) => formatMoney(n, language);

  // After a write: the shown service read again, then the list.
  const refresh = async () => {
    try {
      const fresh = await invokeCommand<ServiceWithMaterials | null>('get_service', { id: service.id });
      if (!fresh) throw new Error('missing');
      onRefreshed(fresh);
    } catch {
      toast.warning(t('services.materialStaleView'), t('services.materialStaleViewDesc'), 10000);
    }
    onChanged();
    void loadConflicts();
  };

  const submit = async () => {
    if (busy) return;
    if (add.item_id === '') {
      onError(new Error(t('validation.selectItem')));
      return;
    }
    setBusy(true);
    try {
      await invokeCommand('add_service_material', {
        input: {
          service_id: service.id,
          item_id: add.item_id,
          quantity_needed: numberOr(add.quantity_needed, 1),
          notes: add.notes.trim() === '' ? null : add.notes,
        },
      });
    } catch (error) {
      onError(error);
      setBusy(false);
      return;
    }
    setAdd(EMPTY_ADD);
    toast.success(t('services.materialAdded'));
    await refresh();
    setBusy(false);
  };

  const askRemove = (material: ServiceWithMaterials['materials'][number]) =>
    confirm({
      title: t('services.removeMaterialTitle'),
      message: fillPlaceholders(t('services.removeMaterialConfirm'), { name: material.item_name, service: service.name }),
      variant: 'danger',
      confirmText: t('services.remove'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('remove_service_material', { id: material.id });
        } catch (error) {
          onError(error);
          return;
        }
        toast.success(t('services.materialRemoved'));
        await refresh();
      },
    });

  const offered = addableItems(items, service);

  return (
    <Modal
      title={`${t('services.materialsFor')} ${service.name}`}
      onClose={onClose}
      wide
      footer={
        <button type="button" className="btn-outline" onClick={onClose}>
          {t('common.close')}
        </button>
      }
    >
      <p className="text-sm text-gray-600 dark:text-gray-400">{t('services.materialsDesc')}</p>
      {conflictsFailed ? (
        <LoadFailedNotice message={t('services.duplicateMaterialNotice.loadFailed')} onRetry={() => void loadConflicts()} />
      ) : (
        conflicts.length > 0 && (
          <SetAsideNotice
            title={t('services.duplicateMaterialNotice.title')}
            message={t('services.duplicateMaterialNotice.body')}
            lines={duplicateMaterialLines(conflicts, t, (n) => numberFormat.format(n), locale)}
          />
        )
      )}

      <section className="space-y-2">
        <h3 className="text-sm font-semibold">{t('services.currentMaterials')}</h3>
        <ul className="divide-y divide-gray-100 dark:divide-gray-800" data-testid="material-lines">
          {service.materials.map((m) => {
            const available = availableStock({ quantity_in_stock: m.item_quantity_in_stock, reserved_quantity: m.item_reserved_quantity });
            return (
              <li key={m.id} className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
                <div className="min-w-0">
                  <div className="font-medium">{m.item_name}</div>
                  <div className="text-gray-600 dark:text-gray-400">
                    {quantityWithUnit(t, m.quantity_needed, m.item_unit)} @ {money(m.item_cost_per_unit)} = {money(m.line_cost)}
                  </div>
                  <div className="text-xs text-gray-500">
                    {t('services.stock')}: {quantityWithUnit(t, m.item_quantity_in_stock, m.item_unit)}
                    {m.item_reserved_quantity > 0 &&
                      ` (${fillPlaceholders(t('services.stockReservedBreakdown'), {
                        available: formatQuantity(available),
                        reserved: formatQuantity(m.item_reserved_quantity),
                      })})`}
                  </div>
                </div>
                <button type="button" className="btn-outline px-2 py-1 text-xs text-red-600" onClick={() => askRemove(m)}>
                  {t('services.remove')}
                </button>
              </li>
            );
          })}
        </ul>
        <div className="text-sm font-medium" data-testid="material-totals">
          {t('services.totalMaterialCost')}: {money(service.total_material_cost)} |{' '}
          <CapacityText capacity={service.capacity} limitingFactor={service.limiting_factor} />
        </div>
      </section>

      <section className="space-y-2 border-t border-gray-200 pt-4 dark:border-gray-800">
        <h3 className="text-sm font-semibold">{t('services.addMaterial')}</h3>
        <div className="flex flex-wrap items-end gap-2">
          <div className="min-w-[14rem] flex-1">
            <FieldLabel htmlFor={`${id}-item`}>{t('inventory.item')}</FieldLabel>
            <select id={`${id}-item`} className={inputClass()} value={add.item_id} onChange={(e) => setAdd((a) => ({ ...a, item_id: e.target.value }))}>
              <option value="">{t('services.selectItem')}</option>
              {offered.map((item) => (
                <option key={item.id} value={item.id}>
                  {item.name} ({quantityWithUnit(t, item.quantity_in_stock, item.unit)} {t('services.inStock')})
                </option>
              ))}
            </select>
          </div>
          <div className="w-36">
            <FieldLabel htmlFor={`${id}-qty`}>{t('services.quantityNeeded')}</FieldLabel>
            <input
              id={`${id}-qty`}
              type="number"
              min={0.01}
              step={0.01}
              placeholder={t('services.qty')}
              className={inputClass()}
              value={add.quantity_needed}
              onChange={(e) => setAdd((a) => ({ ...a, quantity_needed: e.target.value }))}
            />
          </div>
          <button type="button" className="btn-primary" disabled={busy || add.item_id === ''} onClick={() => void submit()}>
            {busy ? t('services.adding') : t('services.addMaterial')}
          </button>
        </div>
      </section>
    </Modal>
  );
}
