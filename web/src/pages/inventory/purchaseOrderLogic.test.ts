import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import { checkLines, formFromOrder, orderTotal, parseLines, updateInput, type PurchaseOrder } from './purchaseOrderLogic';
import type { InventoryItem } from '../../lib/types/inventory';

const t = translatorFor('en');
const items = [{ id: 'g', name: 'Gloves (box)', cost_per_unit: 4 }] as InventoryItem[];
const order = (over: Partial<PurchaseOrder>): PurchaseOrder => ({
  id: 'po',
  vendor: 'Acme',
  status: 'ordered',
  order_date: '2026-03-01T00:00:00Z',
  expected_date: null,
  received_date: null,
  notes: null,
  lines: '[]',
  created_at: '',
  updated_at: '',
  has_delivery: false,
  ...over,
});

describe('purchase order lines', () => {
  it('reads stored lines, treating unreadable text as none', () => {
    expect(parseLines('not json')).toEqual([]);
    expect(parseLines('{"item_id":"g"}')).toEqual([]);
    const lines = parseLines('[{"item_id":"g","name":"Gloves","quantity":2.0,"unit_cost":1.25},{"item_id":"x","quantity":3}]');
    expect(lines).toEqual([
      { item_id: 'g', name: 'Gloves', quantity: 2, unit_cost: 1.25 },
      { item_id: 'x', name: null, quantity: 3, unit_cost: null },
    ]);
    expect(orderTotal(lines)).toBe(2.5);
  });

  it('blocks lines without items or quantities and names the items', () => {
    expect(checkLines([{ item_id: '', name: null, quantity: '1', unit_cost: '0' }], items, t)).toEqual({
      ok: false,
      message: 'Add at least one item',
    });
    const cleared = checkLines(
      [
        { item_id: 'g', name: 'Old gloves', quantity: '', unit_cost: '4' },
        { item_id: 'gone', name: null, quantity: '0', unit_cost: '1' },
      ],
      items,
      t,
    );
    expect(cleared).toEqual({
      ok: false,
      message: 'These items have no quantity: Gloves (box), gone. Enter a quantity or remove them.',
    });
    expect(checkLines([{ item_id: 'g', name: 'Old gloves', quantity: '2', unit_cost: 'x' }], items, t)).toEqual({
      ok: true,
      lines: [{ item_id: 'g', name: 'Gloves (box)', quantity: 2, unit_cost: 0 }],
    });
  });

  it('sends only the changed descriptive fields, and the lines always', () => {
    const stored = order({ notes: 'call first' });
    const form = { ...formFromOrder(stored), vendor: '', notes: 'call first' };
    expect(form.order_date).toBe('2026-03-01');
    expect(updateInput(stored, form, [])).toEqual({ vendor: null, lines: [] });
    expect(updateInput(stored, { ...form, vendor: 'Acme', status: 'cancelled', expected_date: '2026-04-01' }, [])).toEqual({
      status: 'cancelled',
      expected_date: '2026-04-01',
      lines: [],
    });
  });
});
