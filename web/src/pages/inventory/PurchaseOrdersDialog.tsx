// The purchase orders dialog of the Inventory page: place orders with vendors,
// edit them, receive them into stock, delete those never delivered, and show
// what LAN sync left to check on an order.
import { useCallback, useId, useMemo, useRef, useState } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLatestOnly } from '../../components/useLatestOnly';
import { toDateKey } from '../../i18n/dates';
import { localeOf } from '../../i18n/language';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { invokeCommand } from '../../lib/commands';
import { SetAsideNotice } from '../../lib/SetAsideNotice';
import { useSyncedData } from '../../state/SyncedData';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import {
  EDITABLE_STATUSES,
  EMPTY_PO_FORM,
  PO_PAGE_SIZE,
  canReceive,
  checkLines,
  createInput,
  formFromOrder,
  lineForItem,
  lineName,
  linesLocked,
  linesToSend,
  orderTotal,
  parseLines,
  readNumber,
  skippedText,
  updateInput,
  type FormLine,
  type PoForm,
  type PurchaseOrder,
  type ReceiptConflict,
  type SkippedLine,
} from './purchaseOrderLogic';
import type { InventoryItem } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';
import { DateField } from '../../components/DateField';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';


const STATUS_BADGE: Record<string, string> = {
  draft: 'bg-gray-100 text-gray-800 dark:bg-gray-800 dark:text-gray-200',
  ordered: 'bg-blue-100 text-blue-800 dark:bg-blue-900/40 dark:text-blue-200',
  received: 'bg-green-100 text-green-800 dark:bg-green-900/40 dark:text-green-200',
  cancelled: 'bg-red-100 text-red-800 dark:bg-red-900/40 dark:text-red-200',
};

const LINE_GRID = 'grid grid-cols-[minmax(0,1fr)_6rem_7rem_auto] gap-2';

type Editing = { order: PurchaseOrder; hasDelivery: boolean; cancelled: boolean };

export function PurchaseOrdersDialog({ onClose, onReceived }: { onClose: () => void; onReceived: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm, isOpen: confirmOpen } = useConfirmDialog();
  const formId = useId();
  const [orders, setOrders] = useState<PurchaseOrder[]>([]);
  const [items, setItems] = useState<InventoryItem[]>([]);
  const [conflicts, setConflicts] = useState<Map<string, ReceiptConflict>>(new Map());
  const [loadError, setLoadError] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const [form, setForm] = useState<PoForm>(EMPTY_PO_FORM);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [busy, setBusy] = useState(false);
  const writing = useRef(false);
  const beginLoad = useLatestOnly();
  const tRef = useLatest(t);

  const load = useCallback(async () => {
    const isLatest = beginLoad();
    try {
      const [list, every] = await Promise.all([
        invokeCommand<PurchaseOrder[]>('get_purchase_orders'),
        invokeCommand<InventoryItem[]>('get_inventory_items'),
      ]);
      if (!isLatest()) return;
      setOrders(list ?? []);
      setItems(every ?? []);
      setLoadError(null);
    } catch (error) {
      if (!isLatest()) return;
      toast.error(tRef.current('common.error'), errorText(error));
      setLoadError(errorText(error));
      return;
    }
    try {
      const found = (await invokeCommand<ReceiptConflict[]>('get_po_receipt_conflicts')) ?? [];
      if (isLatest()) setConflicts(new Map(found.map((c) => [c.purchase_order_id, c])));
    } catch {
      if (isLatest()) setConflicts(new Map());
    }
  }, [beginLoad, tRef, toast]);

  useRead(load);
  useSyncedData('purchase_order', undefined, () => void load());

  const numberFormat = useMemo(() => new Intl.NumberFormat(localeOf(language)), [language]);
  const dateTimeFormat = useMemo(
    () => new Intl.DateTimeFormat(localeOf(language), { dateStyle: 'short', timeStyle: 'short' }),
    [language],
  );
  const showTime = (text: string) => {
    const d = new Date(text);
    return text === '' || Number.isNaN(d.getTime()) ? text : dateTimeFormat.format(d);
  };
  const money = (amount: number) => formatMoney(amount, language);

  const endEditing = () => {
    setEditing(null);
    setForm(EMPTY_PO_FORM);
  };
  useEscapeKey(() => {
    if (confirmOpen) return;
    if (editing) endEditing();
    else onClose();
  });

  const locked = editing !== null && linesLocked(form.status, editing.hasDelivery);
  const set = <K extends keyof PoForm>(key: K, value: PoForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const setLine = (index: number, patch: Partial<FormLine>) =>
    setForm((f) => ({ ...f, lines: f.lines.map((l, i) => (i === index ? { ...l, ...patch } : l)) }));

  const startEditing = (order: PurchaseOrder) => {
    setEditing({ order, hasDelivery: order.has_delivery, cancelled: order.status === 'cancelled' });
    setForm(formFromOrder(order));
  };
  const copyToNew = () => {
    const { vendor, lines } = form;
    setEditing(null);
    setForm({ ...EMPTY_PO_FORM, vendor, lines: lines.map((l) => ({ ...l })) });
  };

  const write = async (action: () => Promise<void>) => {
    if (writing.current) return;
    writing.current = true;
    setBusy(true);
    try {
      await action();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      writing.current = false;
      setBusy(false);
    }
  };

  const submit = () =>
    write(async () => {
      let lines;
      if (editing && locked) lines = linesToSend(form.lines, items);
      else {
        const checked = checkLines(form.lines, items, t);
        if (!checked.ok) {
          toast.error(t('common.error'), checked.message);
          return;
        }
        lines = checked.lines;
      }
      if (editing) {
        await invokeCommand<PurchaseOrder>('update_purchase_order', {
          id: editing.order.id,
          input: updateInput(editing.order, form, lines),
        });
        endEditing();
        void load();
        toast.success(t('inventory.poUpdated'));
      } else {
        await invokeCommand<PurchaseOrder>('create_purchase_order', {
          input: createInput(form, lines, toDateKey()),
        });
        endEditing();
        void load();
        toast.success(t('inventory.poCreated'));
      }
    });

  const summary = (order: PurchaseOrder) => {
    const lines = parseLines(order.lines);
    return `${pluralize(t, 'inventory.itemCount', lines.length)} · ${money(orderTotal(lines))}`;
  };
  const vendorName = (order: PurchaseOrder) => order.vendor || t('inventory.noVendor');

  const askReceive = (order: PurchaseOrder) =>
    confirm({
      title: t('inventory.receivePoTitle'),
      objectName: `${vendorName(order)} · ${summary(order)}`,
      message: t('inventory.receivePoConfirm'),
      variant: 'info',
      confirmText: t('inventory.receive'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        write(async () => {
          const reply = await invokeCommand<{ purchase_order: PurchaseOrder; skipped_lines: SkippedLine[] }>(
            'receive_purchase_order',
            { id: order.id },
          );
          void load();
          onReceived();
          toast.success(t('inventory.poReceived'));
          if (reply.skipped_lines.length > 0)
            toast.warning(
              t('inventory.receiveSkippedTitle'),
              `${t('inventory.receiveSkippedLines')}\n\n${skippedText(reply.skipped_lines, (n) => numberFormat.format(n))}`,
            );
        }),
    });

  const askDelete = (order: PurchaseOrder) =>
    confirm({
      title: t('inventory.deletePo'),
      message: t('inventory.deletePoConfirm'),
      objectName: vendorName(order),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        write(async () => {
          await invokeCommand('delete_purchase_order', { id: order.id });
          if (editing?.order.id === order.id) endEditing();
          void load();
        }),
    });

  const conflictNotices = (order: PurchaseOrder) => {
    const conflict = conflicts.get(order.id);
    if (!conflict) return null;
    return (
      <div className="mt-2 space-y-2">
        {conflict.differences.length > 0 && (
          <SetAsideNotice
            title={t('inventory.poSetAside.receivedTwiceTitle')}
            message={t('inventory.poSetAside.receivedTwiceBody')}
            lines={conflict.differences.map((d) =>
              fillPlaceholders(t('inventory.poSetAside.receivedTwiceLine'), {
                item: d.item_name,
                counted: numberFormat.format(d.counted_quantity),
                countedAt: showTime(d.counted_at),
                setAside: numberFormat.format(d.set_aside_quantity),
                setAsideAt: showTime(d.set_aside_at),
              }),
            )}
            action={t('inventory.poSetAside.receivedTwiceAction')}
          />
        )}
        {conflict.cancelled_holding_stock && (
          <SetAsideNotice
            title={t('inventory.poSetAside.cancelledReceivedTitle')}
            message={t('inventory.poSetAside.cancelledReceivedBody')}
          />
        )}
      </div>
    );
  };

  const shown = paginate(orders, PO_PAGE_SIZE, page);
  const statusOptions = EDITABLE_STATUSES.includes(form.status as (typeof EDITABLE_STATUSES)[number])
    ? [...EDITABLE_STATUSES]
    : [form.status, ...EDITABLE_STATUSES];
  const statusLabel = (status: string) => t(`inventory.poStatus.${status}`, status);

  return (
    <Modal title={t('inventory.purchaseOrders')} onClose={onClose} wide>
      <section className="space-y-3" aria-labelledby={`${formId}-heading`}>
        <h3 id={`${formId}-heading`} className="text-sm font-semibold">
          {editing ? t('inventory.editPurchaseOrder') : t('inventory.newPurchaseOrder')}
        </h3>
        <div>
          <FieldLabel htmlFor={`${formId}-vendor`}>{t('inventory.vendor')}</FieldLabel>
          <input id={`${formId}-vendor`} className={inputClass()} value={form.vendor} onChange={(e) => set('vendor', e.target.value)} />
        </div>
        {editing && (
          <div className="grid gap-3 sm:grid-cols-2">
            <div>
              <FieldLabel htmlFor={`${formId}-ordered`}>{t('inventory.orderDate')}</FieldLabel>
              <DateField id={`${formId}-ordered`} className={inputClass()} value={form.order_date} onChange={(iso) => set('order_date', iso)} />
            </div>
            <div>
              <FieldLabel htmlFor={`${formId}-expected`}>{t('inventory.expectedDate')}</FieldLabel>
              <DateField id={`${formId}-expected`} className={inputClass()} value={form.expected_date} onChange={(iso) => set('expected_date', iso)} />
            </div>
          </div>
        )}
        {editing?.cancelled && (
          <div className="space-y-2 rounded-md border border-gray-200 bg-gray-50 p-3 text-sm dark:border-gray-700 dark:bg-gray-800/50">
            <p>{t('inventory.poCancelledCannotReopen')}</p>
            <button type="button" className="btn-outline" onClick={copyToNew}>
              {t('inventory.poCopyToNew')}
            </button>
          </div>
        )}
        {editing && !editing.cancelled && !locked && (
          <div>
            <FieldLabel htmlFor={`${formId}-status`}>{t('common.status')}</FieldLabel>
            <select id={`${formId}-status`} className={inputClass()} value={form.status} onChange={(e) => set('status', e.target.value)}>
              {statusOptions.map((s) => (
                <option key={s} value={s}>
                  {statusLabel(s)}
                </option>
              ))}
            </select>
          </div>
        )}
        {editing && (
          <div>
            <FieldLabel htmlFor={`${formId}-notes`}>{t('common.notes')}</FieldLabel>
            <textarea id={`${formId}-notes`} rows={2} className={inputClass()} value={form.notes} onChange={(e) => set('notes', e.target.value)} />
          </div>
        )}
        {locked ? (
          <div className="space-y-2">
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.poReceivedLinesLocked')}</p>
            <ul className="space-y-1 text-sm">
              {form.lines.map((l, i) => (
                <li key={i} className="rounded-md bg-gray-50 px-3 py-2 dark:bg-gray-800/50">
                  {lineName(l, items)} · {numberFormat.format(readNumber(l.quantity))} · {money(readNumber(l.unit_cost))}
                </li>
              ))}
            </ul>
          </div>
        ) : (
          <div className="space-y-2">
            {form.lines.length > 0 && (
              <div aria-hidden="true" className={`${LINE_GRID} text-xs font-medium text-gray-600 dark:text-gray-400`}>
                <span>{t('inventory.item')}</span>
                <span>{t('common.quantity')}</span>
                <span>{t('inventory.unitCost')}</span>
                <span className="w-7" />
              </div>
            )}
            {form.lines.map((l, i) => (
              <div key={i} className={`${LINE_GRID} items-center`}>
                <select
                  aria-label={t('inventory.item')}
                  className={inputClass()}
                  value={l.item_id}
                  onChange={(e) => {
                    const item = items.find((it) => it.id === e.target.value);
                    setLine(i, item ? { item_id: item.id, name: item.name, unit_cost: String(item.cost_per_unit ?? 0) } : { item_id: e.target.value });
                  }}
                >
                  {!items.some((it) => it.id === l.item_id) && <option value={l.item_id}>{lineName(l, items)}</option>}
                  {items.map((it) => (
                    <option key={it.id} value={it.id}>
                      {it.name}
                    </option>
                  ))}
                </select>
                <input
                  aria-label={t('common.quantity')}
                  type="number"
                  min={1}
                  className={inputClass()}
                  value={l.quantity}
                  onChange={(e) => setLine(i, { quantity: e.target.value })}
                />
                <input
                  aria-label={t('inventory.unitCost')}
                  type="number"
                  min={0}
                  step={0.01}
                  className={inputClass()}
                  value={l.unit_cost}
                  onChange={(e) => setLine(i, { unit_cost: e.target.value })}
                />
                <button
                  type="button"
                  className="rounded px-2 py-1 text-lg leading-none text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800"
                  aria-label={`${t('common.remove')}: ${lineName(l, items)}`}
                  onClick={() => set('lines', form.lines.filter((_, k) => k !== i))}
                >
                  ×
                </button>
              </div>
            ))}
            {items.length === 0 && <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.poNeedsInventoryItems')}</p>}
          </div>
        )}
        <div className="flex flex-wrap items-center justify-between gap-2">
          <button
            type="button"
            className="btn-outline"
            disabled={items.length === 0 || locked}
            onClick={() => set('lines', [...form.lines, lineForItem(items[0])])}
          >
            + {t('inventory.addLine')}
          </button>
          <div className="flex gap-2">
            {editing ? (
              <>
                <button type="button" className="btn-outline" onClick={endEditing}>
                  {t('common.cancel')}
                </button>
                <button type="button" className="btn-primary" disabled={busy} onClick={() => void submit()}>
                  {t('common.save')}
                </button>
              </>
            ) : (
              <button type="button" className="btn-primary" disabled={busy || form.lines.length === 0} onClick={() => void submit()}>
                {t('inventory.create')}
              </button>
            )}
          </div>
        </div>
      </section>

      <section className="space-y-3 border-t border-gray-200 pt-4 dark:border-gray-800">
        {loadError !== null ? (
          <LoadFailedNotice message={`${t('inventory.loadPurchaseOrdersFailed')}: ${loadError}`} onRetry={() => void load()} />
        ) : orders.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.noPurchaseOrders')}</p>
        ) : (
          <ul className="divide-y divide-gray-100 dark:divide-gray-800">
            {shown.items.map((order) => (
              <li key={order.id} className="py-3" data-testid="purchase-order">
                <div className="flex flex-wrap items-start justify-between gap-2">
                  <div className="min-w-0">
                    <p className="font-medium">{vendorName(order)}</p>
                    <p className="text-sm text-gray-600 dark:text-gray-400">
                      {summary(order)}
                      {order.received_date && ` · ${t('inventory.receivedOn')} ${showTime(order.received_date)}`}
                    </p>
                  </div>
                  <div className="flex flex-wrap items-center gap-2">
                    <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${STATUS_BADGE[order.status] ?? STATUS_BADGE.draft}`}>
                      {statusLabel(order.status)}
                    </span>
                    <button type="button" className="btn-outline px-2 py-1 text-xs" aria-label={`${t('common.edit')}: ${vendorName(order)}`} onClick={() => startEditing(order)}>
                      {t('common.edit')}
                    </button>
                    {canReceive(order) && (
                      <button type="button" className="btn-primary px-2 py-1 text-xs" aria-label={`${t('inventory.receive')}: ${vendorName(order)}`} disabled={busy} onClick={() => askReceive(order)}>
                        {t('inventory.receive')}
                      </button>
                    )}
                    {!order.has_delivery && (
                      <button type="button" className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-400" aria-label={`${t('common.delete')}: ${vendorName(order)}`} disabled={busy} onClick={() => askDelete(order)}>
                        {t('common.delete')}
                      </button>
                    )}
                  </div>
                </div>
                {conflictNotices(order)}
              </li>
            ))}
          </ul>
        )}
        {shown.hasPages && <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('inventory.poPagination')} />}
      </section>
      <div className="flex justify-end">
        <button type="button" className="btn-outline" onClick={onClose}>
          {t('common.close')}
        </button>
      </div>
    </Modal>
  );
}

