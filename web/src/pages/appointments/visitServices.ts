// Rules of the Manage Services dialog: the priced service lines of one visit,
// the materials they plan, and when a removal leaves reservations that no
// service line can account for.

import type { PlannedMaterial, ServiceLine } from './completion';
import { repeatedKeys } from './duplicateAttachments';

export type { MaterialsSummary, PlannedMaterial, ServiceLine } from './completion';

/** The service lines of one visit as the Manage Services dialog last loaded them. */
export type HeldServiceLines = { appointmentId: string; lines: readonly ServiceLine[] };

export type RemovedServiceLine = { provenance_rows: number };

export type CatalogService = { id: string; name: string; base_price: number; is_active?: number | boolean | null };

/** The fee typed in the dialog; an unreadable value counts as 0. */
export function readFee(text: string): number {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? value : 0;
}

/** A service can be added once one is chosen and its fee is above 0. */
export function canAddService(serviceId: string, feeText: string): boolean {
  return serviceId !== '' && readFee(feeText) > 0;
}

/** The visit's service fees added up; a fee that is not a finite number counts 0. */
export function totalServiceFees(lines: readonly ServiceLine[]): number {
  return lines.reduce((sum, l) => sum + (Number.isFinite(l.service_fee) ? l.service_fee : 0), 0);
}

/** Services that appear on the visit more than once (each marked with an asterisk). */
export function repeatedServices(lines: readonly ServiceLine[]): Set<string> {
  return repeatedKeys(lines, (l) => l.service_id);
}

/** A service in the picker: its name, a hyphen, a dollar sign and its base price. */
export function serviceOptionLabel(s: CatalogService): string {
  return `${s.name} - $${s.base_price}`;
}

/**
 * After a line was removed: the number of planned materials that stay
 * reserved with nothing to say which service they came for, or null when the
 * removal could account for them. A line recorded before services linked
 * their materials (no provenance rows) cannot release its share, so the
 * remaining plan is offered for clearing.
 */
export function strandedMaterials(removed: RemovedServiceLine, planned: readonly PlannedMaterial[]): number | null {
  return removed.provenance_rows === 0 && planned.length > 0 ? planned.length : null;
}
