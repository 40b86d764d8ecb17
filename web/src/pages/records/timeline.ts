// What the records page reads of the visit history and computes over a
// visit: whether it is empty and its invoiced totals.

import { sumByCurrency, type CurrencyTotal } from '../../components/CurrencyTotals';
import type { HistoryVisit } from '../../lib/types/patients';

export type VisitNote = { id: string; record_type: string; title: string; content: string };
export type Visit = Omit<HistoryVisit, 'treatment_plans'> & {
  patient_id: string;
  patient_name: string;
  treatment_plans: (HistoryVisit['treatment_plans'][number] & { clinician_notes?: string | null })[];
  records: VisitNote[];
};

export const VISIT_PAGE_SIZE = 25;

/** One page of the visit history as the core reads it: the page's visits,
 *  the number of visits the filters and the search choose, the number the
 *  filters alone choose, and what all of the chosen visits hold. */
export type HistoryPage = {
  visits: Visit[];
  total: number;
  offset: number;
  unsearched: number;
  counts: { services: number; treatments: number; prescriptions: number; notes: number; statuses: Partial<Record<string, number>> };
};

/** Whether a visit has nothing recorded at all. */
export function isEmptyVisit(v: Visit): boolean {
  return (
    !v.services?.length &&
    !v.treatment_plans?.length &&
    !v.prescriptions?.length &&
    !v.materials_used?.length &&
    !v.invoices?.length &&
    !v.records?.length &&
    !(v.notes && v.notes.trim() !== '')
  );
}

/** Per-currency totals of the visit's invoices that are not cancelled. */
export function invoicedTotals(v: Visit): CurrencyTotal[] {
  return sumByCurrency(
    (v.invoices ?? []).filter((i) => i.status !== 'cancelled').map((i) => ({ currency: i.currency, amount: i.total_amount })),
  );
}
