// The patient identifier catalogue: the tax, government and health ids a
// patient may carry, and how a stored patient's identifiers are read and
// written. The patients page and the patient's chart share it.

import type { Language } from '../../i18n/language';

export type IdentifierCategory = 'tax' | 'government' | 'health' | 'other';
export type IdentifierType = { code: string; category: IdentifierCategory; en: string; es: string };
export type PatientIdentifier = { type: string; value: string };

export const MAX_IDENTIFIERS = 10;

export const CATEGORY_ORDER: readonly IdentifierCategory[] = ['tax', 'government', 'health', 'other'];

export const IDENTIFIER_TYPES: readonly IdentifierType[] = [
  { code: 'RFC', category: 'tax', en: 'RFC (Mexico, SAT)', es: 'RFC (México, SAT)' },
  { code: 'CUIT', category: 'tax', en: 'CUIT/CUIL (Argentina)', es: 'CUIT/CUIL (Argentina)' },
  { code: 'RUT', category: 'tax', en: 'RUT (Chile)', es: 'RUT (Chile)' },
  { code: 'NIT', category: 'tax', en: 'NIT (Colombia)', es: 'NIT (Colombia)' },
  { code: 'RNC', category: 'tax', en: 'RNC (Dominican Rep.)', es: 'RNC (Rep. Dominicana)' },
  { code: 'CPF', category: 'tax', en: 'CPF (Brazil, person)', es: 'CPF (Brasil, persona)' },
  { code: 'CNPJ', category: 'tax', en: 'CNPJ (Brazil, business)', es: 'CNPJ (Brasil, empresa)' },
  { code: 'NIF', category: 'tax', en: 'NIF/CIF (Spain)', es: 'NIF/CIF (España)' },
  { code: 'VAT', category: 'tax', en: 'VAT (EU)', es: 'VAT/IVA (UE)' },
  { code: 'EIN', category: 'tax', en: 'EIN (US business)', es: 'EIN (EE. UU., empresa)' },
  { code: 'ITIN', category: 'tax', en: 'ITIN (US person)', es: 'ITIN (EE. UU., persona)' },
  { code: 'TIN', category: 'tax', en: 'TIN (generic tax id)', es: 'TIN (identificador fiscal genérico)' },
  { code: 'CURP', category: 'government', en: 'CURP (Mexico)', es: 'CURP (México)' },
  { code: 'INE', category: 'government', en: 'INE/IFE voter ID (Mexico)', es: 'Credencial INE/IFE (México)' },
  { code: 'PASSPORT', category: 'government', en: 'Passport', es: 'Pasaporte' },
  { code: 'DRIVER_LICENSE', category: 'government', en: "Driver's license", es: 'Licencia de conducir' },
  { code: 'NATIONAL_ID', category: 'government', en: 'National ID card', es: 'Cédula o documento nacional de identidad' },
  { code: 'DNI', category: 'government', en: 'DNI (Spain/Argentina/Peru)', es: 'DNI (España/Argentina/Perú)' },
  { code: 'NIE', category: 'government', en: 'NIE (Spain, foreign resident)', es: 'NIE (España, residente extranjero)' },
  { code: 'SSN', category: 'government', en: 'SSN (US)', es: 'SSN (EE. UU.)' },
  { code: 'NSS', category: 'health', en: 'NSS / IMSS (Mexico)', es: 'NSS / IMSS (México)' },
  { code: 'HEALTH_ID', category: 'health', en: 'Health-system ID', es: 'Número de afiliación al sistema de salud' },
  { code: 'OTHER', category: 'other', en: 'Other', es: 'Otro' },
];

const BY_CODE = new Map(IDENTIFIER_TYPES.map((type) => [type.code, type]));

export function identifierType(code: string): IdentifierType | undefined {
  return BY_CODE.get(code);
}

/** The identifier type a new identifier row starts with: the practice's
 *  default type as a catalogue code when it names one (by code or by label,
 *  in any case), the text as written when it names none, '' when unset. */
export function defaultIdentifierType(setting: unknown): string {
  if (typeof setting !== 'string') return '';
  const text = setting.trim();
  if (!text) return '';
  const folded = text.toLocaleUpperCase();
  const match = IDENTIFIER_TYPES.find(
    (type) => type.code === folded || type.en.toLocaleUpperCase() === folded || type.es.toLocaleUpperCase() === folded,
  );
  return match ? match.code : text;
}

/** The label of a code: English for "en", Spanish otherwise; an unknown code as itself. */
export function identifierLabel(code: string, language: Language | string): string {
  const type = BY_CODE.get(code);
  if (!type) return code;
  return language === 'en' ? type.en : type.es;
}

/** The catalogue grouped by category, in category order, empty groups dropped. */
export function groupedIdentifierTypes(): { category: IdentifierCategory; types: IdentifierType[] }[] {
  return CATEGORY_ORDER.map((category) => ({
    category,
    types: IDENTIFIER_TYPES.filter((type) => type.category === category),
  })).filter((group) => group.types.length > 0);
}

const isBlank = (text: unknown) => typeof text !== 'string' || text.trim() === '';

/** The id printed on invoices: the first filled identifier of a tax category. */
export function taxIdentifierOf(identifiers: readonly PatientIdentifier[]): { id_type: string; id_number: string } {
  for (const entry of identifiers) {
    if (isBlank(entry.value)) continue;
    if (BY_CODE.get(entry.type)?.category === 'tax') return { id_type: entry.type, id_number: entry.value.trim() };
  }
  return { id_type: '', id_number: '' };
}

type StoredIdentifiers = { identifiers?: unknown; id_type?: unknown; id_number?: unknown };

function parseArray(text: unknown): unknown[] | null {
  if (typeof text !== 'string') return null;
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

/** A stored patient's identifiers: its `identifiers` list when that is a JSON
 *  array (well-formed entries only, at most ten), else one identifier made of
 *  the older `id_type`/`id_number` pair when a number is stored. */
export function identifiersOfPatient(patient: StoredIdentifiers | null | undefined): PatientIdentifier[] {
  if (!patient) return [];
  const list = parseArray(patient.identifiers);
  if (list) {
    return list
      .filter(
        (entry): entry is PatientIdentifier =>
          !!entry &&
          typeof entry === 'object' &&
          typeof (entry as PatientIdentifier).type === 'string' &&
          typeof (entry as PatientIdentifier).value === 'string',
      )
      .slice(0, MAX_IDENTIFIERS)
      .map((entry) => ({ type: entry.type, value: entry.value }));
  }
  if (!isBlank(patient.id_number)) {
    const type = typeof patient.id_type === 'string' && patient.id_type.trim() ? patient.id_type.trim() : 'OTHER';
    return [{ type, value: patient.id_number as string }];
  }
  return [];
}

/** The rows worth saving: a type and a value that is not blank, trimmed, at most ten. */
export function normaliseIdentifiers(rows: readonly PatientIdentifier[]): PatientIdentifier[] {
  return rows
    .filter((row) => !!row.type && !isBlank(row.value))
    .slice(0, MAX_IDENTIFIERS)
    .map((row) => ({ type: row.type, value: row.value.trim() }));
}
