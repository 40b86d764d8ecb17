// The booking form's own lists: the priced services chosen for the visit, the
// planned-material rows, the materials a treatment-plan template will
// reserve, and the end time a service's duration gives.

import { availableStock, quantityForUnit } from '../../lib/quantity';

/** A service of the catalogue as `get_services_with_materials` gives it. */
export type BookableService = {
  id: string;
  name: string;
  base_price: number | null;
  default_duration: number | null;
  is_active?: number | boolean | null;
};

/** An active treatment-plan template with the materials one session reserves. */
export type PlanTemplate = {
  id: string;
  name: string;
  expected_sessions: number;
  materials?: readonly { inventory_item_id: string; item_name: string; item_unit: string | null; planned_quantity: number; available_stock?: number | null }[] | null;
};

/** A stock item the rows can plan. */
export type PlanItem = { id: string; name: string; unit: string; quantity_in_stock?: number | null; reserved_quantity?: number | null; is_active?: number | null };

export type SelectedService = { service_id: string; service_name: string; service_fee: string };
export type PlannedRow = { id: string; item_id: string; quantity: string };

let rowCount = 0;
export const newPlannedRow = (): PlannedRow => {
  rowCount += 1;
  return { id: `planned-${rowCount}`, item_id: '', quantity: '1' };
};

export const isActiveService = (s: BookableService) => s.is_active === undefined || s.is_active === null || Boolean(s.is_active);

/** A fee as typed; an unreadable one counts as 0. */
export function feeValue(text: string): number {
  const n = Number.parseFloat(text);
  return Number.isFinite(n) ? n : 0;
}

/** A fee is never below 0: the core would bill such a line as typed. */
export const hasNegativeFee = (selected: readonly SelectedService[]) => selected.some((s) => feeValue(s.service_fee) < 0);

export const totalSelectedFees = (selected: readonly SelectedService[]) => selected.reduce((sum, s) => sum + feeValue(s.service_fee), 0);

/** The selected list with the service appended at its base price, or null when it is already there. */
export function withService(selected: readonly SelectedService[], service: BookableService): SelectedService[] | null {
  if (selected.some((s) => s.service_id === service.id)) return null;
  const price = typeof service.base_price === 'number' && Number.isFinite(service.base_price) ? service.base_price : 0;
  return [...selected, { service_id: service.id, service_name: service.name, service_fee: String(price) }];
}

/** The quantity a row will plan: whole pieces unless the item's unit is measured; NaN when unreadable. */
export function rowQuantity(row: PlannedRow, unit: string | null | undefined): number {
  const typed = Number.parseFloat(row.quantity);
  return Number.isFinite(typed) ? quantityForUnit(typed, unit) : Number.NaN;
}

/** The rows that plan something (an item and a finite quantity above 0),
 *  summed per item in the order each item first appears. */
export function plannedMaterialsToReserve(rows: readonly PlannedRow[], unitOf: (itemId: string) => string | null | undefined): { item_id: string; quantity: number }[] {
  const out: { item_id: string; quantity: number }[] = [];
  for (const row of rows) {
    if (row.item_id === '') continue;
    const quantity = rowQuantity(row, unitOf(row.item_id));
    if (!(Number.isFinite(quantity) && quantity > 0)) continue;
    const seen = out.find((m) => m.item_id === row.item_id);
    if (seen) seen.quantity += quantity;
    else out.push({ item_id: row.item_id, quantity });
  }
  // Sums of decimals are held to the two decimals a measured quantity may have.
  return out.map((m) => ({ ...m, quantity: Math.round(m.quantity * 100) / 100 }));
}

/** Each material of the template beside what is available of it now; short when less is available than one session plans. */
export function templateMaterialLines(template: PlanTemplate | null | undefined, items: readonly PlanItem[]) {
  return (template?.materials ?? []).map((m) => {
    const item = items.find((i) => i.id === m.inventory_item_id);
    const available = item ? availableStock(item) : Math.max(0, m.available_stock ?? 0);
    return { id: m.inventory_item_id, name: m.item_name, unit: m.item_unit ?? '', planned: m.planned_quantity, available, short: available < m.planned_quantity };
  });
}

/** The start time plus a number of minutes as HH:MM; past the day's end, "23:59". Null for a start that is not HH:MM. */
export function endAfter(start: string, minutes: number): string | null {
  const m = /^(\d{2}):(\d{2})/.exec(start);
  if (!m) return null;
  const total = Number(m[1]) * 60 + Number(m[2]) + Math.trunc(minutes);
  if (total > 23 * 60 + 59) return '23:59';
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 60))}:${two(total % 60)}`;
}

/** The end a booking takes from its selected services: the start plus the sum
 *  of their catalogue durations. Null when none of them has a duration, or the
 *  start is not HH:MM: the end then stays as it is. */
export function endFromServices(start: string, selected: readonly SelectedService[], services: readonly BookableService[]): string | null {
  let minutes = 0;
  for (const s of selected) {
    const d = services.find((x) => x.id === s.service_id)?.default_duration;
    if (typeof d === 'number' && Number.isFinite(d) && d > 0) minutes += d;
  }
  return minutes > 0 ? endAfter(start, minutes) : null;
}

const minutesOf = (time: string): number | null => {
  const m = /^(\d{2}):(\d{2})/.exec(time);
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
};

/** The end after the start moved from `oldStart` to `newStart`, keeping the
 *  visit's length. Null when the old times give no positive length or a time
 *  is not HH:MM: the end then stays as it is, for the person to set. */
export function endKeepingLength(oldStart: string, oldEnd: string, newStart: string): string | null {
  const from = minutesOf(oldStart);
  const to = minutesOf(oldEnd);
  if (from === null || to === null || !(to > from) || minutesOf(newStart) === null) return null;
  return endAfter(newStart, to - from);
}
