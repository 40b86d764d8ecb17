// Purchase orders as the dialog sees them: stored lines, totals, the line
// check before a write and the input of a create or an edit.
import { changedFields } from '../../components/changedFields';
import type { Translate } from '../../i18n/lookup';
import { fillPlaceholders } from '../../i18n/lookup';
import type { InventoryItem } from '../../lib/types/inventory';

export const PO_PAGE_SIZE = 15;
/** Statuses the edit form offers; 'received' is set only by receiving. */
export const EDITABLE_STATUSES = ['draft', 'ordered', 'cancelled'] as const;

export type PurchaseOrder = {
  id: string;
  vendor: string | null;
  status: string;
  order_date: string | null;
  expected_date: string | null;
  received_date: string | null;
  notes: string | null;
  lines: string;
  created_at: string;
  updated_at: string;
  has_delivery: boolean;
};

export type PoLine = { item_id: string; name: string | null; quantity: number; unit_cost: number | null };

export type ReceiptDifference = {
  item_id: string;
  item_name: string;
  counted_quantity: number;
  set_aside_quantity: number;
  counted_at: string;
  set_aside_at: string;
};
export type ReceiptConflict = { purchase_order_id: string; differences: ReceiptDifference[]; cancelled_holding_stock: boolean };
export type SkippedLine = { item_id: string; item_name: string; quantity: number };

/** A line as the form holds it: the quantity and cost as typed. */
export type FormLine = { item_id: string; name: string | null; quantity: string; unit_cost: string };
export type PoForm = {
  vendor: string;
  order_date: string;
  expected_date: string;
  status: string;
  notes: string;
  lines: FormLine[];
};
export const EMPTY_PO_FORM: PoForm = { vendor: '', order_date: '', expected_date: '', status: 'draft', notes: '', lines: [] };

const finiteOr = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

/** The stored lines text as lines; text that does not parse counts as no lines. */
export function parseLines(text: string | null | undefined): PoLine[] {
  if (!text) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value
    .filter((l): l is Record<string, unknown> => !!l && typeof l === 'object' && typeof (l as { item_id?: unknown }).item_id === 'string')
    .map((l) => ({
      item_id: l.item_id as string,
      name: typeof l.name === 'string' ? l.name : null,
      quantity: finiteOr(l.quantity, 0),
      unit_cost: typeof l.unit_cost === 'number' && Number.isFinite(l.unit_cost) ? l.unit_cost : null,
    }));
}

/** A typed number; an unreadable value counts 0. */
export function readNumber(text: string): number {
  const n = Number.parseFloat(text);
  return Number.isFinite(n) ? n : 0;
}

/** Sum of quantity times unit cost, a missing cost counting 0. */
export function orderTotal(lines: readonly PoLine[]): number {
  return lines.reduce((sum, l) => sum + l.quantity * (l.unit_cost ?? 0), 0);
}

/** The item's current name, else the stored name, else the item id. */
export function lineName(line: { item_id: string; name: string | null }, items: readonly InventoryItem[]): string {
  return items.find((i) => i.id === line.item_id)?.name ?? line.name ?? line.item_id;
}

export const toFormLine = (l: PoLine): FormLine => ({
  item_id: l.item_id,
  name: l.name,
  quantity: String(l.quantity),
  unit_cost: String(l.unit_cost ?? 0),
});

/** A new line for an item: quantity 1 at the item's cost. */
export const lineForItem = (item: InventoryItem): FormLine => ({
  item_id: item.id,
  name: item.name,
  quantity: '1',
  unit_cost: String(finiteOr(item.cost_per_unit, 0)),
});

/** The lines as sent, each named after the item's current name (else the stored one). */
export function linesToSend(lines: readonly FormLine[], items: readonly InventoryItem[]): PoLine[] {
  return lines.map((l) => ({
    item_id: l.item_id,
    name: items.find((i) => i.id === l.item_id)?.name ?? l.name ?? null,
    quantity: readNumber(l.quantity),
    unit_cost: readNumber(l.unit_cost),
  }));
}

export type LineCheck = { ok: true; lines: PoLine[] } | { ok: false; message: string };

/** The check before a create or a save with unlocked lines. */
export function checkLines(lines: readonly FormLine[], items: readonly InventoryItem[], t: Translate): LineCheck {
  const kept = lines.filter((l) => l.item_id !== '');
  if (kept.length === 0) return { ok: false, message: t('inventory.poNeedsLines') };
  const empty = kept.filter((l) => !(readNumber(l.quantity) > 0));
  if (empty.length > 0)
    return {
      ok: false,
      message: fillPlaceholders(t('inventory.poLineNeedsQuantity'), { items: empty.map((l) => lineName(l, items)).join(', ') }),
    };
  return { ok: true, lines: linesToSend(kept, items) };
}

const orNull = (text: string | null | undefined) => (text === null || text === undefined || text === '' ? null : text);
const dateOrNull = (text: string | null | undefined) => orNull(text ? text.slice(0, 10) : null);

/** The form an order opens with in the editor. */
export function formFromOrder(order: PurchaseOrder): PoForm {
  return {
    vendor: order.vendor ?? '',
    order_date: dateOrNull(order.order_date) ?? '',
    expected_date: dateOrNull(order.expected_date) ?? '',
    status: order.status,
    notes: order.notes ?? '',
    lines: parseLines(order.lines).map(toFormLine),
  };
}

/** The update input: the changed ones of the descriptive fields (empty as null) and the lines always. */
export function updateInput(order: PurchaseOrder, form: PoForm, lines: PoLine[]): Record<string, unknown> {
  const opened = {
    vendor: orNull(order.vendor),
    status: order.status,
    order_date: dateOrNull(order.order_date),
    expected_date: dateOrNull(order.expected_date),
    notes: orNull(order.notes),
  };
  const edited = {
    vendor: orNull(form.vendor),
    status: form.status,
    order_date: orNull(form.order_date),
    expected_date: orNull(form.expected_date),
    notes: orNull(form.notes),
  };
  return { ...changedFields(opened, edited), lines };
}

export function createInput(form: PoForm, lines: PoLine[], today: string): Record<string, unknown> {
  return { vendor: orNull(form.vendor), status: 'ordered', order_date: today, expected_date: null, notes: null, lines };
}

/** Lines are locked once the order was received or has a recorded delivery. */
export const linesLocked = (status: string, hasDelivery: boolean) => status === 'received' || hasDelivery;
export const canReceive = (order: PurchaseOrder) => order.status !== 'received' && order.status !== 'cancelled';

/** "name (x2), other (x1.5)" of the lines a receipt skipped. */
export function skippedText(lines: readonly SkippedLine[], formatNumber: (n: number) => string): string {
  return lines.map((l) => `${l.item_name} (x${formatNumber(l.quantity)})`).join(', ');
}
