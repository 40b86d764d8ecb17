// What the printed prescription shows: the medications with this visit's
// overrides, the prescriber as far as the practice knows them, and the file
// name proposed when the page is saved as PDF.

import { primarySpecialty } from '../../lib/specialties';

export type AppointmentPrescription = {
  id: string;
  appointment_id: string;
  template_id: string;
  template_name: string;
  dosage_override: string | null;
  frequency_override: string | null;
  duration_override: string | null;
  dispensed_quantity: number | null;
  clinician_notes: string | null;
  issued_at: string;
  created_at: string;
  updated_at: string;
  item_count: number;
};

export type TemplateMedication = {
  id: string;
  medication_name: string;
  dosage: string;
  frequency: string;
  duration: string | null;
  quantity_per_dispense: number;
  item_unit: string | null;
  refills_allowed: number;
  instructions: string | null;
  inventory_item_id: string | null;
};

export type PrintedMedication = TemplateMedication & { external: boolean };

export type Prescriber = { first_name: string; last_name: string; role: string | null; specialty: string | null; license_number: string | null };

const set = (text: string | null | undefined): text is string => typeof text === 'string' && text.trim() !== '';

/**
 * The template's medications as printed. With exactly one medication the
 * visit's overrides stand in for the template's values (a dispensed quantity
 * for the quantity per dispense); with several, per-medication values come
 * from the template alone.
 */
export function printedMedications(items: readonly TemplateMedication[], link: AppointmentPrescription): PrintedMedication[] {
  const single = items.length === 1;
  return items.map((item) => ({
    ...item,
    dosage: single && set(link.dosage_override) ? link.dosage_override : item.dosage,
    frequency: single && set(link.frequency_override) ? link.frequency_override : item.frequency,
    duration: single && set(link.duration_override) ? link.duration_override : item.duration,
    quantity_per_dispense: single && link.dispensed_quantity !== null ? link.dispensed_quantity : item.quantity_per_dispense,
    external: !item.inventory_item_id,
  }));
}

/** A mirrored member's display name (or else e-mail) split at blanks: the first word, then the rest. */
export function splitName(displayName: string | null | undefined, email: string | null | undefined): { first_name: string; last_name: string } {
  const text = set(displayName) ? displayName.trim() : (email ?? '').trim();
  const words = text.split(/\s+/).filter((w) => w !== '');
  return { first_name: words[0] ?? '', last_name: words.slice(1).join(' ') };
}

/** The specialty printed for a member's list: the first other than "general"; none for "general". */
export function printedSpecialty(list: readonly string[]): string | null {
  const first = primarySpecialty(list);
  return first === 'general' ? null : first;
}

/**
 * The name proposed for the PDF: "Prescription", the template, the patient's
 * first and last name and the issue date (or the visit's), blanks as "_",
 * empty parts left out, characters no file system takes removed.
 */
export function exportFileName(
  templateName: string | null,
  patient: { first_name: string; last_name: string } | null,
  issuedAt: string | null | undefined,
  appointmentDate: string | null | undefined,
): string {
  if (templateName === null || patient === null) return 'prescription';
  const date = (set(issuedAt) ? issuedAt : (appointmentDate ?? '')).slice(0, 10);
  const parts = ['Prescription', templateName, patient.first_name, patient.last_name, date]
    .map((p) => p.replace(/\s+/g, '_'))
    .filter((p) => p !== '');
  return parts.join('_').replace(/[<>:"/\\|?*]/g, '');
}
