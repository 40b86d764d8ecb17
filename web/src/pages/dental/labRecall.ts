// The vocabularies and small rules of the lab cases and recall section.

import { addMonthsToDateKey, toDateKey } from '../../i18n/dates';
import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import type { LabCase } from './dental.service';

export const LAB_CASE_TYPES = ['crown', 'bridge', 'denture', 'aligner', 'other'] as const;
export const LAB_STATUSES = ['draft', 'sent', 'in_lab', 'received', 'seated', 'cancelled'] as const;
export const RECARE_TYPES = ['hygiene', 'perio_maintenance', 'exam'] as const;
export const RECARE_INTERVALS = [3, 4, 6, 12] as const;
export const DEFAULT_RECARE_INTERVAL = 6;
export const LAB_PAGE_SIZE = 20;

const NAMED_CASE_TYPES = new Set<string>(['crown', 'bridge', 'denture', 'aligner']);

/** The default next due date: the day `months` after today, the day of the
 *  month clamped to the target month's last day. */
export function defaultNextDue(months: number, today: Date = new Date()): string {
  return addMonthsToDateKey(toDateKey(today), months);
}

/** The upsert that changes a case's status. The upsert replaces every field
 *  of the case, so the whole loaded case goes with it: sending only the
 *  status would clear its dates, cost and note. */
export function statusChangeInput(labCase: LabCase, status: string): Record<string, unknown> {
  return {
    id: labCase.id,
    patient_id: labCase.patient_id,
    appointment_id: labCase.appointment_id,
    case_type: labCase.case_type,
    lab_vendor: labCase.lab_vendor,
    sent_at: labCase.sent_at,
    due_at: labCase.due_at,
    received_at: labCase.received_at,
    status,
    cost: labCase.cost,
    note: labCase.note,
  };
}

/** The label of a case type; a type outside the list shows as written. */
export function caseTypeLabel(caseType: string, t: Translate): string {
  return (LAB_CASE_TYPES as readonly string[]).includes(caseType) ? t(`dental.caseType.${caseType}`) : caseType;
}

/** The question asked before a lab case is deleted. */
export function deleteLabCaseMessage(labCase: Pick<LabCase, 'case_type' | 'lab_vendor'>, t: Translate, locale: string): string {
  const vendor = labCase.lab_vendor ?? '';
  const named = NAMED_CASE_TYPES.has(labCase.case_type);
  const type = caseTypeLabel(labCase.case_type, t).toLocaleLowerCase(locale);
  if (named) {
    return vendor
      ? fillPlaceholders(t('dental.deleteLabCaseConfirm'), { type, vendor })
      : fillPlaceholders(t('dental.deleteLabCaseConfirmNoVendor'), { type });
  }
  return vendor
    ? fillPlaceholders(t('dental.deleteLabCaseConfirmGeneric'), { vendor })
    : t('dental.deleteLabCaseConfirmGenericNoVendor');
}
