import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import {
  actualRowsFromPlan,
  billedServiceLines,
  completeVisitInput,
  editRowsFromSummary,
  invoiceRequest,
  planUsedMaterialsReplacement,
  profitAnalysis,
  setAsideLineText,
  stockProblem,
  unattributedItems,
  varianceTone,
  type ExpenseRow,
  type MaterialRow,
  type StockItem,
  type UsedMaterial,
} from './completion';

const catalogue = (...list: StockItem[]) => new Map(list.map((i) => [i.id, i]));
const gloves: StockItem = { id: 'gloves', name: 'Gloves', unit: 'box', quantity_in_stock: 3, cost_per_unit: 2 };
const resin: StockItem = { id: 'resin', name: 'Resin', unit: 'ml', quantity_in_stock: 10, cost_per_unit: 0.5 };
const items = catalogue(gloves, resin);
const row = (item_id: string, quantity: string, unit_cost = '1', id = `r-${item_id}-${quantity}`): MaterialRow => ({ id, item_id, quantity, unit_cost });
const expense = (description: string, amount: string, id = `e-${description}`): ExpenseRow => ({ id, description, amount });

describe('the stock check before completing', () => {
  it('sums two rows of one item and names the summed quantity', () => {
    expect(stockProblem([row('gloves', '2'), row('resin', '1'), row('gloves', '2')], items)).toEqual({
      kind: 'insufficient',
      name: 'Gloves',
      unit: 'box',
      requested: 4,
      available: 3,
    });
  });

  it.each([
    ['exactly the stock', [row('gloves', '3')], null],
    ['rows without an item or with no quantity', [row('', '9'), row('gloves', '0'), row('gloves', '')], null],
    ['a fraction of a piece cut down', [row('gloves', '3.7')], null],
    ['a measured unit keeps decimals', [row('resin', '10.01')], { kind: 'insufficient', name: 'Resin', unit: 'ml', requested: 10.01, available: 10 }],
    ['an item no longer listed', [row('gloves', '1'), row('gone', '1')], { kind: 'missing', item_id: 'gone' }],
  ])('%s', (_name, rows, expected) => {
    expect(stockProblem(rows, items)).toEqual(expected);
  });
});

describe('the complete_visit request', () => {
  const branding = { tax_base: 'post_discount', default_tax_rate: 16, default_currency: ' mxn ', tax_rounding: 'down' };

  it('sends lines with an item and a quantity, expenses with a description and an amount', () => {
    const input = completeVisitInput(
      'a1',
      [row('gloves', '2', '2.5'), row('gloves', '0'), row('', '4'), row('resin', '1.5', '')],
      [expense('Lab fee', '40'), expense('Taxi', '0'), expense('  ', '9')],
      items,
      { wanted: true, branding, language: 'es' },
    );
    expect(input).toEqual({
      appointment_id: 'a1',
      materials: [
        { item_id: 'gloves', quantity_used: 2, unit_cost: 2.5 },
        { item_id: 'resin', quantity_used: 1.5, unit_cost: 0 },
      ],
      other_expenses: [{ description: 'Lab fee', amount: 40 }],
      invoice: { tax_base: 'post_discount', tax_rate: 16, currency: 'MXN', tax_rounding: 'down', language: 'es' },
    });
  });

  it('sends no invoice when the box is unticked', () => {
    expect(completeVisitInput('a1', [], [], items, { wanted: false, branding }).invoice).toBeNull();
  });

  it.each([
    ['branding not loaded', null, {}],
    ['defaults for unknown values', { tax_base: 'x', default_tax_rate: Number.NaN, default_currency: '  ', tax_rounding: 'half' }, { tax_base: 'pre_discount', tax_rate: 0, tax_rounding: 'nearest' }],
    ['a rate given as text is not a number', { default_tax_rate: '16', tax_rounding: 'up' }, { tax_base: 'pre_discount', tax_rate: 0, tax_rounding: 'up' }],
  ])('invoice request: %s', (_name, given, expected) => {
    expect(invoiceRequest(given)).toEqual(expected);
  });
});

describe('the profit preview', () => {
  it('takes costs and expenses from revenue and gives the margin', () => {
    const services = [
      { id: 's1', service_id: 'x', service_name: 'Cleaning', service_fee: 100 },
      { id: 's2', service_id: 'y', service_name: 'X-ray', service_fee: 50 },
    ];
    const p = profitAnalysis(services, [row('gloves', '2', '10'), row('resin', 'abc', '3')], [expense('Lab', '30'), expense('Bad', 'x')], items);
    expect(p).toEqual({ revenue: 150, materialCosts: 20, expenses: 30, net: 100, margin: (100 / 150) * 100 });
  });

  it('has no margin without services and a margin of 0 for no revenue', () => {
    expect(profitAnalysis([], [row('gloves', '1', '5')], [], items)).toMatchObject({ net: -5, margin: null });
    expect(profitAnalysis([{ id: 's', service_id: 'x', service_name: 'Free', service_fee: 0 }], [row('gloves', '1', '5')], [], items).margin).toBe(0);
  });
});

describe('the lines the visit will bill', () => {
  const cleaning = { id: 's1', service_id: 'clean', service_name: 'Cleaning', service_fee: 400 };
  it.each([
    ['booked services, over the own fee', [cleaning], { id: 'a', service_fee: 452.86 }, [cleaning]],
    [
      'no booked services: the own fee, under the given name',
      [],
      { id: 'a', service_id: 'consult', service_fee: 452.86 },
      [{ id: 'own-fee:a', service_id: 'consult', service_name: 'Consulta', service_fee: 452.86 }],
    ],
    ['no booked services and no fee', [], { id: 'a', service_fee: null }, []],
    ['no booked services and a fee of 0', [], { id: 'a', service_fee: 0 }, []],
  ])('%s', (_name, booked, appointment, expected) => {
    const lines = billedServiceLines(booked, appointment, 'Consulta');
    expect(lines).toEqual(expected);
    expect(profitAnalysis(lines, [], [], items).revenue).toBe(expected.reduce((sum, l) => sum + l.service_fee, 0));
  });
});

describe('editing a completed visit', () => {
  const used: UsedMaterial[] = [
    { id: 'u1', item_id: 'gloves', item_name: 'Gloves', item_unit: 'box', quantity_used: 2, unit_cost: 2, total_cost: 4, is_other_expense: false, other_expense_description: null },
    { id: 'u2', item_id: null, item_name: '', item_unit: '', quantity_used: 1, unit_cost: 40, total_cost: 40, is_other_expense: true, other_expense_description: 'Lab fee' },
  ];

  it('starts from the used lines with their ids and sends them back unchanged', () => {
    const rows = editRowsFromSummary(used);
    expect(rows).toEqual({ materials: [{ id: 'u1', item_id: 'gloves', quantity: '2', unit_cost: '2' }], expenses: [{ id: 'u2', description: 'Lab fee', amount: '40' }] });
    expect(planUsedMaterialsReplacement(rows.materials, rows.expenses, items)).toEqual({
      lines: [
        { id: 'u1', item_id: 'gloves', quantity_used: 2, unit_cost: 2, is_other_expense: false, other_expense_description: null },
        { id: 'u2', item_id: null, quantity_used: 1, unit_cost: 40, is_other_expense: true, other_expense_description: 'Lab fee' },
      ],
    });
  });

  it('drops rows without an item and expenses with a blank description', () => {
    const plan = planUsedMaterialsReplacement([row('', '1'), row('resin', '0.25', '0', 'n1')], [expense('   ', '-5'), expense(' Courier ', '0', 'n2')], items);
    expect(plan).toEqual({
      lines: [
        { id: 'n1', item_id: 'resin', quantity_used: 0.25, unit_cost: 0, is_other_expense: false, other_expense_description: null },
        { id: 'n2', item_id: null, quantity_used: 1, unit_cost: 0, is_other_expense: true, other_expense_description: ' Courier ' },
      ],
    });
  });

  it.each([
    ['a zero quantity', [row('gloves', '0')], [], { section: 'materials', label: 'Gloves', reason: 'quantityPositive' }],
    ['a piece fraction cut to 0', [row('gloves', '0.5')], [], { section: 'materials', label: 'Gloves', reason: 'quantityPositive' }],
    ['a blank quantity', [row('resin', ' ')], [], { section: 'materials', label: 'Resin', reason: 'quantityPositive' }],
    ['a negative cost', [row('gloves', '1', '-1')], [], { section: 'materials', label: 'Gloves', reason: 'priceNegative' }],
    ['a blank cost', [row('gloves', '1', '')], [], { section: 'materials', label: 'Gloves', reason: 'priceNegative' }],
    ['an item no longer listed', [row('gone', '0')], [], { section: 'materials', label: null, reason: 'quantityPositive' }],
    ['a negative expense', [row('gloves', '1')], [expense('Lab', '-3')], { section: 'expenses', label: 'Lab', reason: 'priceNegative' }],
    ['the first invalid row', [row('gloves', '1', 'x'), row('resin', '0')], [], { section: 'materials', label: 'Gloves', reason: 'priceNegative' }],
  ])('refuses %s', (_name, materials, expenses, refusal) => {
    expect(planUsedMaterialsReplacement(materials, expenses, items)).toEqual({ refusal });
  });

  it('gives new rows fresh ids from the plan', () => {
    let n = 0;
    const rows = actualRowsFromPlan(
      [{ id: 'p1', item_id: 'gloves', item_name: 'Gloves', item_unit: 'box', quantity_planned: 2, item_cost_per_unit: 1.25, line_cost: 2.5 }],
      () => `id-${++n}`,
    );
    expect(rows).toEqual([{ id: 'id-1', item_id: 'gloves', quantity: '2', unit_cost: '1.25' }]);
  });
});

describe('warning texts', () => {
  it('lists material drawn without a batch', () => {
    expect(
      unattributedItems([
        { item_id: 'a', item_name: 'Gloves', quantity: 2 },
        { item_id: 'b', item_name: 'Resin', quantity: 0.125 },
      ]),
    ).toBe('Gloves (2), Resin (0.13)');
  });

  it('writes a set-aside item with its quantity and an expense with its cost', () => {
    const money = (n: number) => `$${n.toFixed(2)}`;
    const base = { used_id: 'u', item_id: null, item_name: null, item_unit: null, unit_cost: 12.5, is_other_expense: true, other_expense_description: 'Lab', quantity_used: 2 };
    const item = { ...base, is_other_expense: false, item_id: 'g', item_name: 'Suturas', item_unit: 'pieza' };
    expect(setAsideLineText(translatorFor('en'), base, money)).toBe('Lab: $25.00');
    expect(setAsideLineText(translatorFor('es'), item, money)).toBe('Suturas x 2 piezas');
    expect(setAsideLineText(translatorFor('en'), { ...item, quantity_used: 1 }, money)).toBe('Suturas x 1 piece');
    expect(setAsideLineText(translatorFor('es'), { ...item, item_unit: 'ml' }, money)).toBe('Suturas x 2 ml');
  });

  it.each([
    [5, 'over'],
    [-0.01, 'under'],
    [0, 'even'],
  ] as const)('variance %s reads %s', (variance, tone) => {
    expect(varianceTone(variance)).toBe(tone);
  });
});
