// What the records page computes over the visit history: the search, the
// summary counts and the invoiced totals of a visit.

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
export const HISTORY_LIMIT = 500;

/** Visits whose patient name, notes or any note's title or content hold the text. */
export function searchVisits(visits: readonly Visit[], text: string): Visit[] {
  const needle = text.toLowerCase();
  if (needle === '') return [...visits];
  const has = (s: string | null | undefined) => !!s && s.toLowerCase().includes(needle);
  return visits.filter(
    (v) => has(v.patient_name) || has(v.notes) || (v.records ?? []).some((r) => has(r.title) || has(r.content)),
  );
}

export function summaryCounts(visits: readonly Visit[]) {
  let services = 0;
  let treatments = 0;
  let prescriptions = 0;
  let notes = 0;
  for (const v of visits) {
    services += v.services?.length ?? 0;
    treatments += v.treatment_plans?.length ?? 0;
    prescriptions += v.prescriptions?.length ?? 0;
    notes += v.records?.length ?? 0;
  }
  return { visits: visits.length, services, treatments, prescriptions, notes };
}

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
