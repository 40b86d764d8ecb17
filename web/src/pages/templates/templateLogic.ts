// What the treatment-plan and prescription template pages share: capacity
// badges, search, whole-number rules, materials listed before a template
// exists, and the notice after a partly saved template.
import { isMeasuredUnit } from '../../lib/quantity';

export const TEMPLATES_PAGE_SIZE = 20;

export type Milestone = {
  id: string;
  template_id: string;
  title: string;
  description: string | null;
  day_offset: number | null;
  order_index: number;
  created_at: string;
};

export type PlannedMaterial = {
  id: string;
  template_id: string;
  inventory_item_id: string;
  item_name: string;
  item_unit: string | null;
  planned_quantity: number;
  available_stock: number | null;
  notes: string | null;
  created_at: string;
};

export type TreatmentPlanTemplate = {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  expected_sessions: number;
  estimated_duration_days: number | null;
  color: string | null;
  is_active: number;
  notes: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
  milestones: Milestone[];
  materials: PlannedMaterial[];
  capacity_applications: number;
};

export type MedicationLine = {
  id: string;
  template_id: string;
  inventory_item_id: string | null;
  item_name: string | null;
  item_unit: string | null;
  available_stock: number | null;
  medication_name: string;
  dosage: string;
  frequency: string;
  duration: string | null;
  quantity_per_dispense: number;
  instructions: string | null;
  refills_allowed: number;
  order_index: number;
  created_at: string;
};

export type PrescriptionTemplate = {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  is_active: number;
  notes: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
  items: MedicationLine[];
  capacity_fills: number;
};

export type CapacityTone = 'none' | 'red' | 'yellow' | 'green';

/** A negative capacity sets no limit; 0 is red, 1 or 2 yellow, 3 and more green. */
export function capacityTone(capacity: number): CapacityTone {
  if (capacity < 0) return 'none';
  if (capacity === 0) return 'red';
  return capacity <= 2 ? 'yellow' : 'green';
}

/** Whether the template's name or description holds the trimmed query, ignoring case. */
export function matchesTemplate(template: { name: string; description: string | null }, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return template.name.toLowerCase().includes(q) || (template.description ?? '').toLowerCase().includes(q);
}

/** A fraction of something counted in whole pieces. */
export function rejectsFraction(unit: string | null | undefined, quantity: number): boolean {
  return !isMeasuredUnit(unit) && !Number.isInteger(quantity);
}

/** True for a line linked to stock counted in whole pieces whose quantity is
 *  not whole; an unlinked line is filled outside and takes any quantity. */
export function rejectsFractionalDispense(unit: string | null | undefined, linked: boolean, quantity: number): boolean {
  return linked && rejectsFraction(unit, quantity);
}

/** The typed number, or `fallback` when it cannot be read. */
export function readNumber(text: string, fallback: number): number {
  if (text.trim() === '') return fallback;
  const n = Number(text);
  return Number.isFinite(n) ? n : fallback;
}

/** A milestone's day: the typed number rounded when finite and not negative, else none. */
export function dayOffset(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isFinite(n) && n >= 0 ? Math.round(n) : null;
}

/** Refills as stored: whole and never below 0. */
export function refillsCount(text: string): number {
  const n = readNumber(text, 0);
  return Math.max(0, Math.trunc(n));
}

/** Trimmed text, or null when blank. */
export const textOrNull = (text: string): string | null => (text.trim() === '' ? null : text.trim());

export type PendingMaterial = { inventory_item_id: string; item_name: string; item_unit: string; planned_quantity: number };

/** Adds a material to a list held before the template exists: an item already
 *  listed has its quantity raised instead of a second entry. */
export function addPendingMaterial(list: readonly PendingMaterial[], entry: PendingMaterial): PendingMaterial[] {
  const at = list.findIndex((m) => m.inventory_item_id === entry.inventory_item_id);
  if (at < 0) return [...list, entry];
  return list.map((m, i) => (i === at ? { ...m, planned_quantity: m.planned_quantity + entry.planned_quantity } : m));
}

export type PartialNoticeKeys = { only: string; single: string; many: string };

/** Which text explains a partly saved template: the only entry failed, one
 *  of several failed, or several failed. */
export function partialNoticeKey(failed: number, total: number, keys: PartialNoticeKeys): string {
  if (total === 1) return keys.only;
  return failed === 1 ? keys.single : keys.many;
}
