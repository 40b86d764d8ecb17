// The practice branding form of the Branding and Invoicing tabs: how the form
// is filled from a stored record, and what a save sends (only what changed).

import { changedFields } from '../../components/changedFields';
import { BRANDING_PRESETS, DEFAULT_CARD_COLORS, type Branding, type BrandingPreset, type CardColors } from '../../lib/branding';

export type TextColorMode = 'auto' | 'manual';

export type BrandingForm = {
  practice_name: string;
  tagline: string;
  logo_path: string;
  primary_color: string;
  secondary_color: string;
  accent_color: string;
  address: string;
  city: string;
  state: string;
  postal_code: string;
  country: string;
  phone: string;
  email: string;
  website: string;
  tax_id: string;
  acquisition_folder: string;
  default_tax_name: string;
  default_tax_rate: string;
  tax_base: 'pre_discount' | 'post_discount';
  tax_rounding: 'nearest' | 'up' | 'down';
  default_patient_id_type: string;
  default_currency: string;
  invoice_footer: string;
  invoice_thank_you: string;
  regimen_fiscal: string;
  fiscal_name: string;
  card_colors: CardColors;
  text_color_mode: TextColorMode;
  text_color: string;
};

export const FORM_PRIMARY_DEFAULT = '#0066CC';
export const FORM_SECONDARY_DEFAULT = '#004499';
export const FORM_TEXT_COLOR_DEFAULT = '#ffffff';

/** "Restore Defaults" of the colour section. */
export const RESTORED_COLORS = {
  primary_color: '#2563eb',
  secondary_color: '#1d4ed8',
  card_colors: DEFAULT_CARD_COLORS,
  text_color_mode: 'auto' as TextColorMode,
  text_color: '#ffffff',
};

export const CURRENCIES = ['USD', 'MXN', 'EUR', 'GBP', 'CAD', 'AUD', 'BRL', 'ARS', 'COP', 'CLP', 'PEN', 'CHF', 'JPY', 'INR'] as const;
export const PATIENT_ID_TYPE_SUGGESTIONS = ['RFC', 'CURP', 'VAT', 'EIN', 'SSN', 'Passport', 'National ID'] as const;

const TEXT_FIELDS = [
  'practice_name',
  'tagline',
  'logo_path',
  'accent_color',
  'address',
  'city',
  'state',
  'postal_code',
  'country',
  'phone',
  'email',
  'website',
  'tax_id',
  'acquisition_folder',
  'default_tax_name',
  'default_patient_id_type',
  'default_currency',
  'invoice_footer',
  'invoice_thank_you',
  'regimen_fiscal',
  'fiscal_name',
] as const;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

function cardColorsOf(value: unknown): CardColors {
  if (!value || typeof value !== 'object') return { ...DEFAULT_CARD_COLORS };
  const v = value as Partial<Record<keyof CardColors, unknown>>;
  const pick = (key: keyof CardColors) => (typeof v[key] === 'string' ? (v[key] as string) : DEFAULT_CARD_COLORS[key]);
  return {
    patients: pick('patients'),
    today: pick('today'),
    week: pick('week'),
    completed: pick('completed'),
    revenue: pick('revenue'),
    profit: pick('profit'),
  };
}

/** The form for a stored record, each missing field at its form default. */
export function formFromBranding(record: Partial<Branding> | null | undefined): BrandingForm {
  const r: Partial<Branding> = record ?? {};
  const form = {} as BrandingForm;
  for (const key of TEXT_FIELDS) (form as Record<string, unknown>)[key] = text(r[key]);
  form.primary_color = typeof r.primary_color === 'string' ? r.primary_color : FORM_PRIMARY_DEFAULT;
  form.secondary_color = typeof r.secondary_color === 'string' ? r.secondary_color : FORM_SECONDARY_DEFAULT;
  const rate = r.default_tax_rate;
  form.default_tax_rate = typeof rate === 'number' && Number.isFinite(rate) ? String(rate) : typeof rate === 'string' ? rate : '';
  form.tax_base = r.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount';
  form.tax_rounding = r.tax_rounding === 'up' || r.tax_rounding === 'down' ? r.tax_rounding : 'nearest';
  form.card_colors = cardColorsOf(r.card_colors);
  form.text_color_mode = r.text_color_mode === 'manual' ? 'manual' : 'auto';
  form.text_color = typeof r.text_color === 'string' && r.text_color ? r.text_color : FORM_TEXT_COLOR_DEFAULT;
  return form;
}

/** A tax rate as typed: a number when it is finite and not below 0, else null. */
export function parseTaxRate(value: string): number | null {
  const trimmed = value.trim();
  if (trimmed === '') return null;
  const n = Number(trimmed);
  return Number.isFinite(n) && n >= 0 ? n : null;
}

const TRIMMED_OR_NULL = [
  'default_tax_name',
  'default_patient_id_type',
  'accent_color',
  'regimen_fiscal',
  'fiscal_name',
  'acquisition_folder',
  'invoice_thank_you',
] as const;

/** The values as they are compared and sent. */
export function normalizeForm(form: BrandingForm, practiceName: string): Record<string, unknown> {
  const out: Record<string, unknown> = { ...form, practice_name: practiceName };
  out.default_tax_rate = parseTaxRate(form.default_tax_rate);
  for (const key of TRIMMED_OR_NULL) {
    const v = form[key].trim();
    out[key] = v === '' ? null : v;
  }
  const currency = form.default_currency.trim().toUpperCase();
  out.default_currency = currency === '' ? null : currency;
  return out;
}

/** The practice name to store: with an organization selected, the name the
 *  rename step settled on; without one, the form's name as typed. */
export function storedPracticeName(form: BrandingForm, organizationName: string | null): string {
  return organizationName !== null ? organizationName : form.practice_name;
}

/** What `save_branding` receives: the fields whose normalised value differs
 *  from the normalised baseline. */
export function brandingChanges(
  baseline: Partial<Branding> | null | undefined,
  form: BrandingForm,
  practiceName: string,
): Record<string, unknown> {
  const base = formFromBranding(baseline);
  return changedFields(normalizeForm(base, base.practice_name), normalizeForm(form, practiceName));
}

/** Whether the organization must be renamed before saving: an organization
 *  is selected and the trimmed form name is set and differs from its name. */
export function renameTarget(form: BrandingForm, organizationName: string | null): string | null {
  if (organizationName === null) return null;
  const name = form.practice_name.trim();
  return name !== '' && name !== organizationName ? name : null;
}

function sameColor(a: string, b: string): boolean {
  return a.trim().toLowerCase() === b.trim().toLowerCase();
}

/** The first preset whose primary and secondary colours both equal the form's. */
export function highlightedPreset(form: Pick<BrandingForm, 'primary_color' | 'secondary_color'>): BrandingPreset | undefined {
  return BRANDING_PRESETS.find((p) => sameColor(p.primary, form.primary_color) && sameColor(p.secondary, form.secondary_color));
}

/** The colour fields handed to the live preview. */
export function previewFields(form: BrandingForm): Partial<Branding> {
  return {
    primary_color: form.primary_color,
    secondary_color: form.secondary_color,
    card_colors: form.card_colors,
    text_color_mode: form.text_color_mode,
    text_color: form.text_color,
  };
}

/** A stored currency code that the list does not offer as it stands, or null
 *  (the select can show only values it offers). */
export function unlistedCurrency(code: string): string | null {
  if (code === '') return null;
  return (CURRENCIES as readonly string[]).includes(code) ? null : code;
}

/** "MXN - Mexican Peso": the code and the platform's name for it, or the code
 *  alone when the platform knows no name. */
export function currencyLabel(code: string, locale: string): string {
  try {
    const names = new Intl.DisplayNames([locale], { type: 'currency', fallback: 'none' });
    const name = names.of(code);
    return name && name !== code ? `${code} - ${name}` : code;
  } catch {
    return code;
  }
}
