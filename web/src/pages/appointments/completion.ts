// The rules behind completing a visit and correcting what it used: the rows
// being edited, the local stock check, the request sent to the core, the
// profit preview, the replacement list of a completed visit and the texts of
// the warnings about material drawn without a batch and completions set aside.

import { invoiceRequest, type InvoiceBranding, type InvoiceRequest } from '../../lib/invoiceDefaults';
import type { Translate } from '../../i18n/lookup';
import { formatQuantity, quantityForUnit, quantityWithUnit } from '../../lib/quantity';
import { totalServiceFees } from './visitServices';

/** A planned material of the visit, as the materials summary lists it. */
export type PlannedMaterial = {
  id: string;
  item_id: string;
  item_name: string;
  item_unit: string;
  quantity_planned: number;
  item_cost_per_unit: number;
  line_cost: number;
};

/** A used material or other expense of the visit, as the materials summary lists it. */
export type UsedMaterial = {
  id: string;
  item_id: string | null;
  item_name: string;
  item_unit: string;
  quantity_used: number;
  unit_cost: number;
  total_cost: number;
  is_other_expense: boolean;
  other_expense_description: string | null;
};

export type MaterialsSummary = {
  planned_materials: PlannedMaterial[];
  used_materials: UsedMaterial[];
  total_planned_cost: number;
  total_used_cost: number;
  variance: number;
};

export type ServiceLine = { id: string; service_id: string; service_name: string; service_fee: number };

/** What the stock check and the pickers need of an inventory item. */
export type StockItem = { id: string; name: string; unit: string; quantity_in_stock: number; cost_per_unit: number };

/** A material row being edited; quantity and cost hold the text as typed. */
export type MaterialRow = { id: string; item_id: string; quantity: string; unit_cost: string };
/** An expense row being edited; the amount holds the text as typed. */
export type ExpenseRow = { id: string; description: string; amount: string };

export type UnattributedMaterial = { item_id: string; item_name: string; quantity: number };

export type SetAsideLine = {
  used_id: string;
  item_id: string | null;
  item_name: string | null;
  item_unit: string | null;
  quantity_used: number;
  unit_cost: number;
  is_other_expense: boolean;
  other_expense_description: string | null;
};

export type VisitCompletionConflict = { kept_completion_id: string; set_aside: SetAsideLine[] };

/** The number a field holds: blank or unreadable text is not finite. */
export function fieldNumber(text: string): number {
  return text.trim() === '' ? Number.NaN : Number(text);
}

/** The number a field counts for in totals: unreadable text counts 0. */
export function countedNumber(text: string): number {
  const value = fieldNumber(text);
  return Number.isFinite(value) ? value : 0;
}

/** A row's quantity: whole pieces for an item whose unit is not measured. */
export function rowQuantity(row: MaterialRow, unit: string | null | undefined): number {
  const value = fieldNumber(row.quantity);
  return Number.isFinite(value) ? quantityForUnit(value, unit) : Number.NaN;
}

export const newRowId = (): string => crypto.randomUUID();

/** The row an Add button appends: no item yet, one piece at no cost. */
export const blankMaterialRow = (): MaterialRow => ({ id: newRowId(), item_id: '', quantity: '1', unit_cost: '0' });

/** The rows a completion starts from: one per planned material, at its planned quantity and cost. */
export function actualRowsFromPlan(planned: readonly PlannedMaterial[], newId: () => string = newRowId): MaterialRow[] {
  return planned.map((p) => ({ id: newId(), item_id: p.item_id, quantity: String(p.quantity_planned), unit_cost: String(p.item_cost_per_unit) }));
}

/** The editable rows of a completed visit: its used items keep their line ids. */
export function editRowsFromSummary(used: readonly UsedMaterial[]): { materials: MaterialRow[]; expenses: ExpenseRow[] } {
  const materials: MaterialRow[] = [];
  const expenses: ExpenseRow[] = [];
  for (const u of used) {
    if (u.is_other_expense) expenses.push({ id: u.id, description: u.other_expense_description ?? '', amount: String(u.total_cost) });
    else materials.push({ id: u.id, item_id: u.item_id ?? '', quantity: String(u.quantity_used), unit_cost: String(u.unit_cost) });
  }
  return { materials, expenses };
}

const unitOf = (items: ReadonlyMap<string, StockItem>, id: string) => items.get(id)?.unit;

/** Rows that will be sent: an item chosen and a quantity above 0. */
function sentRows(rows: readonly MaterialRow[], items: ReadonlyMap<string, StockItem>) {
  const out: { row: MaterialRow; quantity: number }[] = [];
  for (const row of rows) {
    if (!row.item_id) continue;
    const quantity = rowQuantity(row, unitOf(items, row.item_id));
    if (Number.isFinite(quantity) && quantity > 0) out.push({ row, quantity });
  }
  return out;
}

export type StockProblem =
  | { kind: 'missing'; item_id: string }
  | { kind: 'insufficient'; name: string; unit: string; requested: number; available: number };

/** The first item whose summed quantity the stock cannot give, in order of first appearance. */
export function stockProblem(rows: readonly MaterialRow[], items: ReadonlyMap<string, StockItem>): StockProblem | null {
  const totals = new Map<string, number>();
  for (const { row, quantity } of sentRows(rows, items)) totals.set(row.item_id, (totals.get(row.item_id) ?? 0) + quantity);
  for (const [id, requested] of totals) {
    const item = items.get(id);
    if (!item) return { kind: 'missing', item_id: id };
    if (requested > item.quantity_in_stock) return { kind: 'insufficient', name: item.name, unit: item.unit, requested, available: item.quantity_in_stock };
  }
  return null;
}

export { invoiceRequest, type InvoiceBranding, type InvoiceRequest } from '../../lib/invoiceDefaults';

export type CompleteVisitInput = {
  appointment_id: string;
  materials: { item_id: string; quantity_used: number; unit_cost: number }[];
  other_expenses: { description: string; amount: number }[];
  invoice: InvoiceRequest | null;
};

/** The `complete_visit` input: lines with an item and a quantity, expenses
 *  with a description and an amount, and the invoice when asked for. */
export function completeVisitInput(
  appointmentId: string,
  rows: readonly MaterialRow[],
  expenses: readonly ExpenseRow[],
  items: ReadonlyMap<string, StockItem>,
  invoice: { wanted: boolean; branding: InvoiceBranding | null; language?: string },
): CompleteVisitInput {
  return {
    appointment_id: appointmentId,
    materials: sentRows(rows, items).map(({ row, quantity }) => ({ item_id: row.item_id, quantity_used: quantity, unit_cost: countedNumber(row.unit_cost) })),
    other_expenses: expenses
      .filter((e) => e.description.trim() !== '' && countedNumber(e.amount) > 0)
      .map((e) => ({ description: e.description, amount: countedNumber(e.amount) })),
    // The texts the core writes into the invoice's lines read in the language shown here.
    invoice: invoice.wanted ? { ...invoiceRequest(invoice.branding), ...(invoice.language ? { language: invoice.language } : {}) } : null,
  };
}

export type Profit = { revenue: number; materialCosts: number; expenses: number; net: number; margin: number | null };

/** The sum of the expense rows, unreadable amounts counting 0. */
export const expenseTotal = (rows: readonly ExpenseRow[]): number => rows.reduce((sum, r) => sum + countedNumber(r.amount), 0);

/** The sum of the material rows' line totals. */
export const materialsTotal = (rows: readonly MaterialRow[], items: ReadonlyMap<string, StockItem>): number =>
  rows.reduce((sum, r) => sum + lineTotal(r, items), 0);

/** The profit preview; the margin only when the visit has a service line. */
/** The service lines the visit's invoice will bill: its booked services, or,
 *  when it has none, one line for the appointment's own fee above 0, named
 *  `ownFeeName` (its service, else its type in the reader's language). */
export function billedServiceLines(
  booked: readonly ServiceLine[],
  appointment: { id: string; service_id?: string | null; service_fee?: number | null },
  ownFeeName: string,
): ServiceLine[] {
  if (booked.length > 0) return [...booked];
  const fee = appointment.service_fee;
  if (typeof fee !== 'number' || !Number.isFinite(fee) || fee <= 0) return [];
  return [{ id: `own-fee:${appointment.id}`, service_id: appointment.service_id ?? '', service_name: ownFeeName, service_fee: fee }];
}

export function profitAnalysis(
  services: readonly ServiceLine[],
  rows: readonly MaterialRow[],
  expenses: readonly ExpenseRow[],
  items: ReadonlyMap<string, StockItem>,
): Profit {
  const revenue = totalServiceFees(services);
  const materialCosts = materialsTotal(rows, items);
  const otherExpenses = expenseTotal(expenses);
  const net = revenue - materialCosts - otherExpenses;
  const margin = services.length === 0 ? null : revenue > 0 ? (net / revenue) * 100 : 0;
  return { revenue, materialCosts, expenses: otherExpenses, net, margin };
}

/** Quantity times unit cost of a row; unreadable fields count 0. */
export function lineTotal(row: MaterialRow, items: ReadonlyMap<string, StockItem>): number {
  const quantity = rowQuantity(row, unitOf(items, row.item_id));
  return (Number.isFinite(quantity) ? quantity : 0) * countedNumber(row.unit_cost);
}

export type ReplacementLine = {
  id: string;
  item_id: string | null;
  quantity_used: number;
  unit_cost: number;
  is_other_expense: boolean;
  other_expense_description: string | null;
};

/** Why a row cannot be saved: the dictionary key of the reason, and the row's
 *  label (an item or expense name, or null for the section's own name). */
export type ReplacementRefusal = {
  section: 'materials' | 'expenses';
  label: string | null;
  reason: 'quantityPositive' | 'priceNegative';
};

/** The whole list a completed visit's used materials become. Rows keep their
 *  ids, so a resent list records nothing twice. The first invalid row stops it. */
export function planUsedMaterialsReplacement(
  materials: readonly MaterialRow[],
  expenses: readonly ExpenseRow[],
  items: ReadonlyMap<string, StockItem>,
): { lines: ReplacementLine[] } | { refusal: ReplacementRefusal } {
  const lines: ReplacementLine[] = [];
  for (const row of materials) {
    if (!row.item_id) continue;
    const label = items.get(row.item_id)?.name ?? null;
    const quantity = rowQuantity(row, unitOf(items, row.item_id));
    if (!Number.isFinite(quantity) || quantity <= 0) return { refusal: { section: 'materials', label, reason: 'quantityPositive' } };
    const cost = fieldNumber(row.unit_cost);
    if (!Number.isFinite(cost) || cost < 0) return { refusal: { section: 'materials', label, reason: 'priceNegative' } };
    lines.push({ id: row.id, item_id: row.item_id, quantity_used: quantity, unit_cost: cost, is_other_expense: false, other_expense_description: null });
  }
  for (const row of expenses) {
    if (row.description.trim() === '') continue;
    const amount = fieldNumber(row.amount);
    if (!Number.isFinite(amount) || amount < 0) return { refusal: { section: 'expenses', label: row.description, reason: 'priceNegative' } };
    lines.push({ id: row.id, item_id: null, quantity_used: 1, unit_cost: amount, is_other_expense: true, other_expense_description: row.description });
  }
  return { lines };
}

/** "{name} ({quantity})" for each entry, joined by a comma and a blank. */
export function unattributedItems(list: readonly UnattributedMaterial[]): string {
  return list.map((u) => `${u.item_name} (${formatQuantity(u.quantity)})`).join(', ');
}

/** A line set aside by a later completion: an expense with its cost, an item with its quantity. */
export function setAsideLineText(t: Translate, line: SetAsideLine, money: (amount: number) => string): string {
  if (line.is_other_expense) return `${line.other_expense_description ?? ''}: ${money(line.quantity_used * line.unit_cost)}`;
  return `${line.item_name ?? ''} x ${quantityWithUnit(t, line.quantity_used, line.item_unit)}`;
}

/** How the difference between used and planned cost reads. */
export function varianceTone(variance: number): 'over' | 'under' | 'even' {
  if (!Number.isFinite(variance) || variance === 0) return 'even';
  return variance > 0 ? 'over' : 'under';
}
