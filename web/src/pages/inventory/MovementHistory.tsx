// The movement history of an item, newest first, from which a hand-made
// movement can be voided; and the dialog that shows it on its own.
import { useCallback, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { useRemoteReload } from '../../state/SyncedData';
import { quantityWithUnit } from '../../lib/quantity';
import {
  HISTORY_LIMIT,
  HISTORY_PAGE_SIZE,
  MOVEMENT_TYPES,
  movementDirection,
  movementNote,
} from './inventoryLogic';
import { Modal } from '../../components/Modal';
import type { InventoryItem, Movement } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';


function movementTime(text: string, language: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(language === 'es' ? 'es-MX' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' });
}

export function MovementHistory({ item, onChanged }: { item: InventoryItem; onChanged: () => void }) {
  const { t, language } = useLanguage();
  const { confirm } = useConfirmDialog();
  const [movements, setMovements] = useState<Movement[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [voidError, setVoidError] = useState<string | null>(null);
  const [recountNote, setRecountNote] = useState(false);
  const [page, setPage] = useState(0);
  const begin = useLatestOnly();

  const load = useCallback(async () => {
    const isLatest = begin();
    try {
      const list = await invokeCommand<Movement[]>('get_item_transactions', { itemId: item.id, limit: HISTORY_LIMIT });
      if (!isLatest()) return;
      setMovements(list ?? []);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    }
  }, [begin, item.id]);

  // A movement recorded or voided on another computer shows at once.
  useRemoteReload(['inventory_transaction'], () => void load());
  useOnChange([item.id], () => setPage(0));
  useRead(load);

  const label = (m: Movement) => (MOVEMENT_TYPES[m.transaction_type] ? t(MOVEMENT_TYPES[m.transaction_type].label) : m.transaction_type);

  const askVoid = (m: Movement) =>
    confirm({
      title: t('inventory.voidMovementTitle'),
      message: t('inventory.voidMovementWarning'),
      objectName: `${label(m)} · ${quantityWithUnit(t, m.quantity, item.unit)}`,
      variant: 'danger',
      confirmText: t('inventory.voidMovementConfirm'),
      cancelText: t('common.cancel'),
      busyText: t('inventory.voidMovementBusy'),
      awaitConfirm: true,
      onConfirm: async () => {
        setVoidError(null);
        setRecountNote(false);
        try {
          const result = await invokeCommand<{ item: InventoryItem; requires_recount: boolean }>('void_inventory_movement', {
            movementId: m.id,
          });
          if (result?.requires_recount) setRecountNote(true);
          void load();
          onChanged();
        } catch (error) {
          setVoidError(errorText(error));
        }
      },
    });

  if (loadError !== null)
    return <LoadFailedNotice message={`${t('inventory.historyLoadFailed')}: ${loadError}`} onRetry={() => void load()} />;
  if (movements === null) return <p className="text-sm text-gray-500">{t('common.loading')}</p>;

  const shown = paginate(movements, HISTORY_PAGE_SIZE, page);
  return (
    <div className="space-y-2">
      {recountNote && (
        <p role="status" className="rounded-md border border-amber-300 bg-amber-50 p-2 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
          {t('inventory.voidRemovedTheOnlyCount')}
        </p>
      )}
      {movements.length === 0 ? (
        <p className="text-sm text-gray-500">{t('inventory.noHistory')}</p>
      ) : (
        <ul className="divide-y divide-gray-100 text-sm dark:divide-gray-800" aria-label={t('inventory.stockHistory')}>
          {shown.items.map((m) => {
            const direction = movementDirection(m.transaction_type);
            const sign = direction === 'in' ? '+' : direction === 'out' ? '-' : '=';
            const tone = direction === 'in' ? 'text-green-600 dark:text-green-400' : direction === 'out' ? 'text-red-600 dark:text-red-400' : '';
            return (
              <li key={m.id} className="flex flex-wrap items-center gap-3 py-2" data-testid="movement">
                <div className="min-w-0 flex-1">
                  <div className="text-xs text-gray-500">{movementTime(m.created_at, language)}</div>
                  <div>
                    {label(m)}
                    {m.lot_number && ` · ${t('inventory.lotNumber')} ${m.lot_number}`}
                    {m.notes && ` · ${movementNote(t, m.transaction_type, m.notes)}`}
                  </div>
                </div>
                <span className={`font-semibold ${tone}`}>
                  {sign}
                  {quantityWithUnit(t, Math.abs(m.quantity), item.unit)}
                </span>
                {m.reference_type ? (
                  <span className="text-xs text-gray-500">{t('inventory.voidOwnedElsewhere')}</span>
                ) : (
                  <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => askVoid(m)}>
                    {t('inventory.voidMovement')}
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {movements.length >= HISTORY_LIMIT && (
        <p className="text-xs text-gray-500">{fillPlaceholders(t('inventory.historyTruncated'), { n: HISTORY_LIMIT })}</p>
      )}
      <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('inventory.historyPagination')} />
      {voidError && (
        <p role="alert" className="text-sm text-red-600 dark:text-red-400">
          {voidError}
        </p>
      )}
    </div>
  );
}

export function HistoryDialog({
  item,
  onClose,
  onAdjust,
  onChanged,
}: {
  item: InventoryItem;
  onClose: () => void;
  onAdjust: () => void;
  onChanged: () => void;
}) {
  const { t } = useLanguage();
  return (
    <Modal
      title={t('inventory.stockHistory')}
      onClose={onClose}
      wide
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.close')}
          </button>
          <button type="button" className="btn-primary" onClick={onAdjust}>
            {t('inventory.adjustStock')}
          </button>
        </>
      }
    >
      <div>
        <p className="font-medium">{item.name}</p>
        <p className="text-sm text-gray-600 dark:text-gray-400">
          {t('inventory.currentStock')}: {quantityWithUnit(t, item.quantity_in_stock, item.unit)}
        </p>
      </div>
      <MovementHistory item={item} onChanged={onChanged} />
    </Modal>
  );
}
