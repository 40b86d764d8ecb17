// The first-run set-up form and the branding record it saves.

export type SetupForm = {
  practice_name: string;
  tagline: string;
  primary_color: string;
  accent_color: string;
  email: string;
  phone: string;
  address: string;
  city: string;
  state: string;
  postal_code: string;
  country: string;
  website: string;
  tax_id: string;
  default_tax_name: string;
  /** As typed; read by `parseTaxRate` when saved. */
  default_tax_rate: string;
  default_patient_id_type: string;
  logo_path: string | null;
};

export const INITIAL_SETUP_FORM: SetupForm = {
  practice_name: '',
  tagline: '',
  primary_color: '#2563eb',
  accent_color: '#06b6d4',
  email: '',
  phone: '',
  address: '',
  city: '',
  state: '',
  postal_code: '',
  country: '',
  website: '',
  tax_id: '',
  default_tax_name: '',
  default_tax_rate: '',
  default_patient_id_type: '',
  logo_path: null,
};

export const PATIENT_ID_TYPE_SUGGESTIONS = ['RFC', 'CURP', 'VAT', 'EIN', 'SSN', 'Passport', 'National ID'];

/** A typed tax rate: a number of at least 0, else unset (empty, not a
 *  number, or negative). */
export function parseTaxRate(text: string): number | null {
  const trimmed = text.trim();
  if (!trimmed) return null;
  const value = Number(trimmed);
  if (!Number.isFinite(value) || value < 0) return null;
  return value;
}

const OPTIONAL_TEXT_FIELDS = [
  'tagline',
  'email',
  'phone',
  'address',
  'city',
  'state',
  'postal_code',
  'country',
  'website',
  'tax_id',
  'default_tax_name',
  'default_patient_id_type',
] as const;

/** The branding fields the set-up saves: the trimmed practice name, the
 *  colours, every optional text (empty ones as unset), the tax rate and the logo. */
export function brandingFromSetupForm(form: SetupForm) {
  const record: Record<string, unknown> = {
    practice_name: form.practice_name.trim(),
    primary_color: form.primary_color,
    accent_color: form.accent_color,
  };
  for (const field of OPTIONAL_TEXT_FIELDS) {
    const value = form[field].trim();
    record[field] = value ? value : null;
  }
  record.default_tax_rate = parseTaxRate(form.default_tax_rate);
  record.logo_path = form.logo_path || null;
  return record as { practice_name: string; primary_color: string; [field: string]: unknown };
}

export const SAMPLE_DATA_LIMIT_MS = 60_000;
export const SAMPLE_DATA_TIMEOUT_TEXT = 'Sample data seeding timed out after 60s';

export { isMissingCommand } from '../lib/commands';
