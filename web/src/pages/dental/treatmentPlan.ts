// Treatment plan rules: item labels, what can be billed and the plan total.

import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import { invoiceRequest, type InvoiceBranding } from '../../lib/invoiceDefaults';
import type { PlanItem, Procedure } from './dental.service';

export const PLAN_STATUSES = ['planned', 'approved', 'completed', 'cancelled'] as const;
export const PLAN_PAGE_SIZE = 20;

/** The procedure's catalogue name, else the name the item kept (marked when
 *  the procedure left the catalogue), else "-". */
export function itemLabel(item: PlanItem, procedures: readonly Procedure[], t: Translate): string {
  const procedure = procedures.find((p) => p.id === item.procedure_id);
  if (procedure) return procedure.name;
  if (item.procedure_name) {
    return item.procedure_retired ? fillPlaceholders(t('dental.procedureRetired'), { name: item.procedure_name }) : item.procedure_name;
  }
  return '-';
}

/** Approved and completed items not yet on an invoice, in list order. */
export function billableItems(items: readonly PlanItem[]): PlanItem[] {
  return items.filter((i) => !i.invoice_item_id && (i.status === 'approved' || i.status === 'completed'));
}

/** The `bill_treatment_items` input for the billable items of the list, in
 *  list order; the branding's tax and currency only once it has loaded (null
 *  before), so that the core fills in the practice's defaults meanwhile. */
export function billPlanInput(patientId: string, items: readonly PlanItem[], branding: InvoiceBranding | null) {
  return { patient_id: patientId, item_ids: billableItems(items).map((i) => i.id), ...invoiceRequest(branding) };
}

/** Sum of the costs of every item that is not cancelled (a missing cost counts 0). */
export function planTotal(items: readonly PlanItem[]): number {
  return items.filter((i) => i.status !== 'cancelled').reduce((sum, i) => sum + (i.cost ?? 0), 0);
}

/** Plan items ordered for a finding's link list: those on its tooth first. */
export function itemsForTooth(items: readonly PlanItem[], fdi: number): PlanItem[] {
  return [...items.filter((i) => i.tooth_fdi === fdi), ...items.filter((i) => i.tooth_fdi !== fdi)];
}
