// How much of an item sits at each location, with a field per location to
// change the amount placed there.
import { useCallback, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { quantityWithUnit, unitName } from '../../lib/quantity';
import { useSyncedData } from '../../state/SyncedData';
import { UNSET_LOCATION_COLOR } from './lotsLogic';
import type { InventoryItem, InventoryLocation, StockAssignment } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';
import { useRead } from '../../lib/useRead';


export function StockByLocationSection({ item }: { item: InventoryItem }) {
  const { t } = useLanguage();
  const toast = useToast();
  const begin = useLatestOnly();
  const [assignment, setAssignment] = useState<StockAssignment | null>(null);
  const [locations, setLocations] = useState<InventoryLocation[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [typed, setTyped] = useState<Record<string, string>>({});
  const [savingRow, setSavingRow] = useState<string | null>(null);

  const load = useCallback(async () => {
    const isLatest = begin();
    try {
      const [stock, places] = await Promise.all([
        invokeCommand<StockAssignment>('get_item_stock_by_location', { itemId: item.id }),
        invokeCommand<InventoryLocation[]>('get_inventory_locations'),
      ]);
      if (!isLatest()) return;
      setAssignment(stock);
      setLocations(places ?? []);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    }
  }, [begin, item.id]);
  useRead(load);
  useSyncedData('inventory_stock', undefined, () => void load());
  useSyncedData('inventory_location', undefined, () => void load());

  const save = async (locationId: string) => {
    const value = Number.parseFloat(typed[locationId] ?? '');
    if (!Number.isFinite(value) || value < 0) return;
    setSavingRow(locationId);
    try {
      const next = await invokeCommand<StockAssignment>('set_item_stock_at_location', {
        input: { item_id: item.id, location_id: locationId, quantity: value, reorder_point: null },
      });
      setAssignment(next);
      setTyped(({ [locationId]: _dropped, ...rest }) => rest);
      toast.success(t('common.saved'));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setSavingRow(null);
    }
  };

  if (loadError !== null) return <LoadFailedNotice message={loadError} onRetry={() => void load()} />;
  if (!assignment) return null;
  if (locations.length === 0) return <p className="text-sm text-gray-500">{t('inventory.noLocationsForStock')}</p>;
  const placed = new Map(assignment.by_location.map((p) => [p.location_id, p.quantity]));
  return (
    <div className="space-y-2" data-testid="stock-by-location">
      <p className="text-sm">
        {t('inventory.total')}: {quantityWithUnit(t, assignment.total, item.unit)} · {t('inventory.unassigned')}:{' '}
        {quantityWithUnit(t, assignment.unassigned, item.unit)}
      </p>
      {assignment.over_assigned && (
        <p role="status" className="rounded-md border border-orange-300 bg-orange-50 p-2 text-sm text-orange-900 dark:border-orange-700 dark:bg-orange-950 dark:text-orange-100">
          {t('inventory.overAssignedWarning')}
        </p>
      )}
      <ul className="divide-y divide-gray-100 dark:divide-gray-800">
        {locations.map((l) => {
          const value = typed[l.id] ?? String(placed.get(l.id) ?? 0);
          return (
            <li key={l.id} className="flex items-center gap-3 py-2">
              <span aria-hidden="true" className="h-3 w-3 shrink-0 rounded-full" style={{ backgroundColor: l.color ?? UNSET_LOCATION_COLOR }} />
              <span className="min-w-0 flex-1 truncate text-sm">{l.name}</span>
              <input
                type="number"
                min={0}
                step={1}
                aria-label={fillPlaceholders(t('inventory.placedAt'), { name: l.name })}
                className="w-24 rounded-md border border-gray-300 px-2 py-1 text-sm dark:border-gray-700 dark:bg-gray-800"
                value={value}
                onChange={(e) => setTyped((all) => ({ ...all, [l.id]: e.target.value }))}
              />
              <span className="w-12 text-sm text-gray-500">{unitName(t, item.unit, Number(value))}</span>
              <button
                type="button"
                className="btn-outline px-2 py-1 text-xs"
                disabled={typed[l.id] === undefined || savingRow === l.id}
                onClick={() => void save(l.id)}
              >
                {savingRow === l.id ? t('inventory.saving') : t('common.save')}
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
