import { describe, expect, it } from 'vitest';
import { projectStock } from './InventoryPage';
import { translatorFor } from '../../i18n/lookup';
import {
  EMPTY_ITEM_FORM,
  categoryDescriptionLabel,
  categoryLabel,
  movementNote,
  UNCATEGORIZED,
  adjustmentQuantityValid,
  availableTone,
  categoryInUseCount,
  categoryUpdateInput,
  computeOverview,
  formFromItem,
  listRequest,
  updateItemInput,
} from './inventoryLogic';
import type { InventoryItem } from '../../lib/types/inventory';

const item = (over: Partial<InventoryItem>): InventoryItem => ({
  id: 'i',
  category_id: null,
  name: 'Gauze',
  description: null,
  sku: null,
  unit: 'unit',
  quantity_in_stock: 0,
  reserved_quantity: 0,
  min_stock_alert: 10,
  cost_per_unit: 0,
  supplier: null,
  image_url: null,
  is_active: 1,
  stock_status: 'OK',
  created_at: '',
  updated_at: '',
  ...over,
});

describe('projectStock', () => {
  it('sets, takes never below 0, adds, or keeps', () => {
    expect(projectStock(5, 'remove', 8)).toBe(0);
    expect(projectStock(5, 'adjustment', 0)).toBe(0);
    expect(projectStock(5, 'initial', 3)).toBe(5);
    expect(projectStock(5, 'return', 2.5)).toBe(7.5);
    expect(projectStock(5, 'expired', 1)).toBe(4);
  });

  it('accepts a count of 0 only as an exact quantity', () => {
    expect(adjustmentQuantityValid('adjustment', 0)).toBe(true);
    expect(adjustmentQuantityValid('remove', 0)).toBe(false);
    expect(adjustmentQuantityValid('adjustment', -1)).toBe(false);
  });
});

describe('overview', () => {
  it('counts items at their alert level as low while the cell stays green', () => {
    const atLevel = item({ id: 'a', category_id: 'c1', quantity_in_stock: 10, cost_per_unit: 2 });
    const below = item({ id: 'b', category_id: 'c1', quantity_in_stock: 9 });
    const none = item({ id: 'u', quantity_in_stock: 50, cost_per_unit: 0.5, min_stock_alert: null });
    const overview = computeOverview([atLevel, below, none]);
    expect(overview.get('c1')).toEqual({ count: 2, low: 2, value: 20 });
    expect(overview.get(UNCATEGORIZED)).toEqual({ count: 1, low: 0, value: 25 });
    expect(availableTone(atLevel)).toBe('green');
    expect(availableTone(below)).toBe('yellow');
    expect(availableTone(item({ quantity_in_stock: 3, reserved_quantity: 3 }))).toBe('red');
  });
});

describe('list request', () => {
  it('prefers the low-stock filter, then the search, then the category', () => {
    expect(listRequest(true, 'x', 'c1').command).toBe('get_low_stock_items');
    expect(listRequest(false, ' gauze ', 'c1')).toEqual({ command: 'search_inventory_items', args: { query: ' gauze ' } });
    expect(listRequest(false, '', UNCATEGORIZED)).toEqual({ command: 'get_inventory_items', uncategorizedOnly: true });
    expect(listRequest(false, '', 'c1')).toEqual({ command: 'get_inventory_by_category', args: { categoryId: 'c1' } });
    expect(listRequest(false, '  ', null).command).toBe('get_inventory_items');
  });
});

describe('forms', () => {
  it('sends only changed fields and never the stock', () => {
    const before = formFromItem(item({ sku: 'G-1', quantity_in_stock: 4 }));
    const after = { ...before, sku: '', quantity_in_stock: '99', supplier: 'Acme' };
    expect(updateItemInput(before, after)).toEqual({ sku: null, supplier: 'Acme' });
    expect(updateItemInput(EMPTY_ITEM_FORM, EMPTY_ITEM_FORM)).toEqual({});
  });

  it('clears emptied category fields', () => {
    const before = { name: 'Tools', description: 'd', color: '#111111', image_url: '' };
    expect(categoryUpdateInput(before, { ...before, description: '' })).toEqual({ description: null });
  });

  it('reads the item count of a refused category deletion', () => {
    expect(categoryInUseCount('Cannot delete category with 3 active item(s). Please delete or reassign all items in this category first.')).toBe(3);
    expect(categoryInUseCount('database is locked')).toBeNull();
  });
});

describe('built-in names in the reader\'s language', () => {
  const es = translatorFor('es');
  it.each([
    ['cat-consumables', 'Consumables', 'Consumibles'],
    ['cat-tools', 'Tools', 'Herramientas'],
    ['cat-tools', 'Instrumental', 'Instrumental'],
    ['cat-mine', 'Equipment', 'Equipment'],
    [null, 'Medications', 'Medications'],
  ])('category %s named %s reads %s', (id, name, shown) => {
    expect(categoryLabel(es, id, name)).toBe(shown);
  });

  it('translates a built-in description only while it is unchanged', () => {
    expect(categoryDescriptionLabel(es, 'cat-equipment', 'Reusable medical equipment')).toBe('Equipo médico reutilizable');
    expect(categoryDescriptionLabel(es, 'cat-equipment', 'Sillones y lámparas')).toBe('Sillones y lámparas');
  });

  it.each([
    ['initial', 'Initial stock', 'Existencia inicial'],
    ['initial', 'Stock de apertura', 'Stock de apertura'],
    ['adjustment', 'Initial stock', 'Initial stock'],
  ])('a %s movement noted %s reads %s', (type, note, shown) => {
    expect(movementNote(es, type, note)).toBe(shown);
  });
});
