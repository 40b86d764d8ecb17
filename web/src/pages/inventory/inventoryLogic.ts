// The Inventory page's arithmetic and choices, apart from the screen.
import type { Translate } from '../../i18n/lookup';
import type { InventoryCategory, InventoryItem } from '../../lib/types/inventory';

export const UNCATEGORIZED = '__uncat__';
export const ITEMS_PAGE_SIZE = 25;
export const HISTORY_PAGE_SIZE = 25;
export const HISTORY_LIMIT = 500;
export const LIST_DELAY_MS = 300;
const DEFAULT_THRESHOLD = 10;

export const UNIT_OPTIONS = ['unit', 'box', 'pack', 'ml', 'mg', 'g', 'pair', 'piece'] as const;

export type Direction = 'in' | 'out' | 'set';
/** Movement types with their direction and label key. */
export const MOVEMENT_TYPES: Record<string, { direction: Direction; label: string }> = {
  add: { direction: 'in', label: 'inventory.addStock' },
  initial: { direction: 'in', label: 'inventory.initialStock' },
  restock: { direction: 'in', label: 'inventory.restock' },
  return: { direction: 'in', label: 'inventory.returnStock' },
  remove: { direction: 'out', label: 'inventory.removeStock' },
  use: { direction: 'out', label: 'inventory.usedOnPatient' },
  waste: { direction: 'out', label: 'inventory.waste' },
  expired: { direction: 'out', label: 'inventory.expired' },
  adjustment: { direction: 'set', label: 'inventory.setExact' },
};
/** The types the adjustment dialog offers, in order. */
export const ADJUSTMENT_TYPES = ['add', 'remove', 'waste', 'expired', 'return', 'adjustment'] as const;

export function movementDirection(type: string): Direction {
  return MOVEMENT_TYPES[type]?.direction ?? 'set';
}

/** The stock a movement would leave: set, take (never below 0) or add. */
export function projectStock(current: number, type: string, quantity: number): number {
  if (type === 'adjustment') return quantity;
  if (type === 'remove' || type === 'use' || type === 'waste' || type === 'expired') return Math.max(0, current - quantity);
  if (type === 'add' || type === 'restock' || type === 'return') return current + quantity;
  return current;
}

/** Whether the adjustment dialog may send this quantity: 0 sets an exact count, other types need more than 0. */
export function adjustmentQuantityValid(type: string, quantity: number): boolean {
  return type === 'adjustment' ? quantity >= 0 : quantity > 0;
}

export type CategoryOverview = { count: number; low: number; value: number };

/** Whether the item is at or below its alert level by what is available. */
export function isLowStock(item: InventoryItem): boolean {
  const available = item.quantity_in_stock - (item.reserved_quantity ?? 0);
  const threshold = item.min_stock_alert ?? DEFAULT_THRESHOLD;
  if (!Number.isFinite(available) || !Number.isFinite(threshold)) return !!item.stock_status && item.stock_status !== 'GOOD';
  return available <= threshold;
}

/** Per category id (and UNCATEGORIZED): item count, low count and stock value. */
export function computeOverview(items: readonly InventoryItem[]): Map<string, CategoryOverview> {
  const out = new Map<string, CategoryOverview>();
  for (const item of items) {
    const key = item.category_id || UNCATEGORIZED;
    const entry = out.get(key) ?? { count: 0, low: 0, value: 0 };
    entry.count += 1;
    if (isLowStock(item)) entry.low += 1;
    const value = item.quantity_in_stock * item.cost_per_unit;
    if (Number.isFinite(value)) entry.value += value;
    out.set(key, entry);
  }
  return out;
}

export function overviewTotals(overview: Map<string, CategoryOverview>): CategoryOverview {
  const total = { count: 0, low: 0, value: 0 };
  for (const entry of overview.values()) {
    total.count += entry.count;
    total.low += entry.low;
    total.value += entry.value;
  }
  return total;
}

export type ListRequest = { command: string; args?: Record<string, unknown>; uncategorizedOnly?: boolean };

/** Which read fills the list: low stock, a search, one category, uncategorized items, or all. */
export function listRequest(lowStockOnly: boolean, search: string, category: string | null): ListRequest {
  if (lowStockOnly) return { command: 'get_low_stock_items' };
  if (search.trim() !== '') return { command: 'search_inventory_items', args: { query: search } };
  if (category === UNCATEGORIZED) return { command: 'get_inventory_items', uncategorizedOnly: true };
  if (category) return { command: 'get_inventory_by_category', args: { categoryId: category } };
  return { command: 'get_inventory_items' };
}

/** Colour of the Available cell: red at 0 or below, yellow below the alert level, else green. */
export function availableTone(item: InventoryItem): 'red' | 'yellow' | 'green' {
  const available = item.quantity_in_stock - (item.reserved_quantity ?? 0);
  if (available <= 0) return 'red';
  if (available < (item.min_stock_alert ?? 0)) return 'yellow';
  return 'green';
}

export type ItemForm = {
  category_id: string;
  name: string;
  description: string;
  sku: string;
  unit: string;
  quantity_in_stock: string;
  min_stock_alert: string;
  cost_per_unit: string;
  supplier: string;
  image_url: string;
};

export const EMPTY_ITEM_FORM: ItemForm = {
  category_id: '',
  name: '',
  description: '',
  sku: '',
  unit: 'unit',
  quantity_in_stock: '0',
  min_stock_alert: '10',
  cost_per_unit: '0',
  supplier: '',
  image_url: '',
};

export function formFromItem(item: InventoryItem): ItemForm {
  return {
    category_id: item.category_id ?? '',
    name: item.name,
    description: item.description ?? '',
    sku: item.sku ?? '',
    unit: item.unit,
    quantity_in_stock: String(item.quantity_in_stock),
    min_stock_alert: String(item.min_stock_alert ?? 10),
    cost_per_unit: String(item.cost_per_unit),
    supplier: item.supplier ?? '',
    image_url: item.image_url ?? '',
  };
}

const numberOr = (text: string, fallback: number) => {
  const n = Number(text);
  return text.trim() !== '' && Number.isFinite(n) ? n : fallback;
};
const textOrNull = (text: string) => (text.trim() === '' ? null : text);

/** The create input: the whole form, with whole pieces for units that are not measured. */
export function createItemInput(form: ItemForm, quantity: number): Record<string, unknown> {
  return {
    category_id: textOrNull(form.category_id),
    name: form.name.trim(),
    description: textOrNull(form.description),
    sku: textOrNull(form.sku),
    unit: form.unit,
    quantity_in_stock: quantity,
    min_stock_alert: numberOr(form.min_stock_alert, 10),
    cost_per_unit: numberOr(form.cost_per_unit, 0),
    supplier: textOrNull(form.supplier),
    image_url: textOrNull(form.image_url),
  };
}

const UPDATE_FIELDS = ['category_id', 'name', 'description', 'sku', 'unit', 'min_stock_alert', 'cost_per_unit', 'supplier', 'image_url'] as const;

/** The update input: only the fields that changed; the stock is never sent. */
export function updateItemInput(before: ItemForm, after: ItemForm): Record<string, unknown> {
  const full = createItemInput(after, 0);
  const base = createItemInput(before, 0);
  const input: Record<string, unknown> = {};
  for (const field of UPDATE_FIELDS) if (full[field] !== base[field]) input[field] = full[field];
  return input;
}

export type CategoryForm = { name: string; description: string; color: string; image_url: string };
export const EMPTY_CATEGORY_FORM: CategoryForm = { name: '', description: '', color: '#6366f1', image_url: '' };

export function categoryFormFrom(c: InventoryCategory): CategoryForm {
  return { name: c.name, description: c.description ?? '', color: c.color ?? '', image_url: c.image_url ?? '' };
}

/** The changed category fields, empty values as null. */
export function categoryUpdateInput(before: CategoryForm, after: CategoryForm): Record<string, unknown> {
  const input: Record<string, unknown> = {};
  for (const field of ['name', 'description', 'color', 'image_url'] as const) {
    if (after[field] !== before[field]) input[field] = after[field].trim() === '' ? null : after[field];
  }
  return input;
}

export function categoryCreateInput(form: CategoryForm): Record<string, unknown> {
  return {
    name: form.name.trim(),
    description: textOrNull(form.description),
    color: textOrNull(form.color),
    image_url: textOrNull(form.image_url),
  };
}

/** The item count of the core's refusal to delete a category still in use, or null. */
export function categoryInUseCount(errorText: string): number | null {
  const match = /^Cannot delete category with (\d+) active item/.exec(errorText);
  return match ? Number(match[1]) : null;
}

/** The categories every database starts with, as they are stored: shown in the
 *  reader's language for as long as the practice has not renamed them. */
const SEEDED_CATEGORIES: Readonly<Record<string, { key: string; name: string; description: string }>> = {
  'cat-consumables': { key: 'consumables', name: 'Consumables', description: 'Single-use items like gloves, syringes, gauze' },
  'cat-medications': { key: 'medications', name: 'Medications', description: 'Medicines and pharmaceutical products' },
  'cat-equipment': { key: 'equipment', name: 'Equipment', description: 'Reusable medical equipment' },
  'cat-anesthesia': { key: 'anesthesia', name: 'Anesthesia', description: 'Anesthetic supplies and medications' },
  'cat-tools': { key: 'tools', name: 'Tools', description: 'Medical tools and instruments' },
};

/** A category's name to show: a built-in one still under its stored name reads in the reader's language. */
export function categoryLabel(t: Translate, id: string | null | undefined, name: string | null | undefined): string {
  const seeded = id ? SEEDED_CATEGORIES[id] : undefined;
  if (seeded && name === seeded.name) return t(`inventory.seededCategory.${seeded.key}`, name);
  return name ?? '';
}

/** A category's description to show, translated on the same terms as its name. */
export function categoryDescriptionLabel(t: Translate, id: string | null | undefined, description: string | null | undefined): string {
  const seeded = id ? SEEDED_CATEGORIES[id] : undefined;
  if (seeded && description === seeded.description) return t(`inventory.seededCategory.${seeded.key}Description`, description);
  return description ?? '';
}

/** The note the core stores on the first stock of a new item, as it is stored. */
const INITIAL_STOCK_NOTE = 'Initial stock';

/** A movement's note to show: the core's own note on an initial stock reads in the reader's language. */
export function movementNote(t: Translate, transactionType: string, notes: string | null | undefined): string {
  if (transactionType === 'initial' && notes === INITIAL_STOCK_NOTE) return t('inventory.initialStockNote', notes);
  return notes ?? '';
}
