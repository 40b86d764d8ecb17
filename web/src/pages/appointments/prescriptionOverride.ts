// The per-patient adjustment of an attached prescription: what the form's
// fields become in the update sent to the core.

export type OverrideFields = { dosage: string; frequency: string; duration: string; quantity: string; notes: string };

export type OverrideInput = {
  dosage_override: string | null;
  frequency_override: string | null;
  duration_override: string | null;
  dispensed_quantity: number | null;
  clinician_notes: string | null;
};

const textOrNull = (text: string) => (text.trim() === '' ? null : text.trim());

/**
 * The update for the fields, or null when the quantity is typed but is not a
 * finite number of at least 0. A prescription of several medications keeps
 * dose, frequency, duration and quantity on its template, so those are sent
 * as null and only the notes apply.
 */
export function overrideInput(fields: OverrideFields, itemCount: number): OverrideInput | null {
  const multi = itemCount > 1;
  let quantity: number | null = null;
  if (!multi && fields.quantity.trim() !== '') {
    quantity = Number(fields.quantity);
    if (!Number.isFinite(quantity) || quantity < 0) return null;
  }
  return {
    dosage_override: multi ? null : textOrNull(fields.dosage),
    frequency_override: multi ? null : textOrNull(fields.frequency),
    duration_override: multi ? null : textOrNull(fields.duration),
    dispensed_quantity: quantity,
    clinician_notes: textOrNull(fields.notes),
  };
}
