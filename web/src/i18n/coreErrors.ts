// Shows a refusal of the core in the interface language, chosen by its code.
//
// The core answers a failed command with its English text, a stable code and
// the parts of the text (see lib/bridge.ts). The words shown are chosen by the
// code and filled with the parts; a text that reached the interface without
// its code (a stored failure, an event's payload) is first given its code from
// the core's catalogue of refusal texts. Code that must recognise a refusal
// tests the code or the untouched core text (`rawErrorText`), never what is
// shown.

import { REFUSAL_CATALOGUE } from './refusalCatalogue';
import { EXACT_REFUSALS, PATTERN_REFUSALS, PREFIX_REFUSALS, type RefusalTemplate } from './refusalTables';
import { currentLanguage, type Language } from './language';
import { lookupText, translatorFor } from './lookup';
import { unitName } from '../lib/quantity';

/** A refusal as the core answered it. Without a code, the code is found
 *  from the text. */
export type Refusal = { text: string; code?: string; params?: readonly string[] };

/** The code of a fault: the core logged what went wrong and answered with
 *  a sentence that says so. */
export const FAULT_CODE = 'INTERNAL';
/** The code of a refusal that has no words of its own in the catalogue: shown
 *  as the core wrote it. */
export const UNCODED_CODE = 'REFUSED';

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/** Turns "Total: {1} of {2:digits}" into an anchored expression; every
 *  placeholder but the last matches as few characters as possible. */
export function compileRefusalPattern(pattern: string): RegExp {
  const parts = pattern.split(/(\{\d+(?::digits)?\})/);
  const placeholderCount = parts.filter((p) => /^\{\d+(?::digits)?\}$/.test(p)).length;
  let seen = 0;
  let source = '';
  for (const part of parts) {
    const m = /^\{\d+(:digits)?\}$/.exec(part);
    if (!m) {
      source += escapeRegExp(part);
      continue;
    }
    seen += 1;
    const lazy = seen < placeholderCount ? '?' : '';
    source += m[1] ? `(\\d+${lazy})` : `([\\s\\S]+${lazy})`;
  }
  return new RegExp(`^${source}$`);
}

function fillTemplate(template: RefusalTemplate, parts: readonly string[]): string {
  if (typeof template === 'function') return template([...parts]);
  return template.replace(/\$([1-9])/g, (_, d: string) => parts[Number(d) - 1] ?? '');
}

const SPANISH_EXACT = new Map<string, string>(EXACT_REFUSALS);
const SPANISH_PATTERN = new Map<string, RefusalTemplate>(PATTERN_REFUSALS);
const SPANISH_PREFIX = new Map<string, string>(PREFIX_REFUSALS);

/** The Spanish words of a coded refusal, or null when the code has none. */
function spanishRefusal(code: string, params: readonly string[]): string | null {
  const exact = SPANISH_EXACT.get(code);
  if (exact !== undefined) return exact;
  const template = SPANISH_PATTERN.get(code);
  if (template !== undefined) return fillTemplate(template, params);
  const prefix = SPANISH_PREFIX.get(code);
  if (prefix !== undefined) return prefix + (params[0] ?? '');
  return null;
}

const CATALOGUE_EXACT = new Map<string, string>(
  REFUSAL_CATALOGUE.filter(([, match]) => match === 'exact').map(([code, , english]) => [english, code]),
);
const CATALOGUE_PATTERNS: ReadonlyArray<readonly [RegExp, string]> = REFUSAL_CATALOGUE.filter(
  ([, match]) => match === 'pattern',
).map(([code, , english]) => [compileRefusalPattern(english), code] as const);
const CATALOGUE_PREFIXES = REFUSAL_CATALOGUE.filter(([, match]) => match === 'prefix');

const PERMISSION_DENIED = /^PERMISSION_DENIED: ([a-z]+:[a-z]+)$/;
const LEADING_CODE = /^([A-Z][A-Z0-9_]+): ([\s\S]*)$/;

/** The code and parts of a core text, found the way the core finds them
 *  (src/core/refusals.cpp). */
export function classifyRefusal(text: string): { code: string; params: string[] } {
  if (text === FAULT_SENTENCE.en) return { code: FAULT_CODE, params: [] };
  const denied = PERMISSION_DENIED.exec(text);
  if (denied) return { code: 'PERMISSION_DENIED', params: [denied[1]] };
  if (text.includes('RESTORE_PENDING: ')) return { code: 'RESTORE_PENDING', params: [] };
  if (text.includes('UNIQUE constraint failed')) return { code: 'CONSTRAINT_UNIQUE', params: [] };
  if (text.includes('FOREIGN KEY constraint failed')) return { code: 'CONSTRAINT_FOREIGN_KEY', params: [] };
  if (/(NOT NULL|CHECK) constraint failed/.test(text)) return { code: 'CONSTRAINT_VALUE', params: [] };
  const exact = CATALOGUE_EXACT.get(text);
  if (exact !== undefined) return { code: exact, params: [] };
  for (const [re, code] of CATALOGUE_PATTERNS) {
    const m = re.exec(text);
    if (m) return { code, params: m.slice(1) };
  }
  for (const [code, , prefix] of CATALOGUE_PREFIXES) {
    if (text.startsWith(prefix)) return { code, params: [text.slice(prefix.length)] };
  }
  const leading = LEADING_CODE.exec(text);
  if (leading) return { code: leading[1], params: [leading[2]] };
  return { code: UNCODED_CODE, params: [] };
}

/** A fault, in both languages; the core's English is the same sentence. */
const FAULT_SENTENCE: Record<Language, string> = {
  en: 'Something went wrong; the details are in the application log.',
  es: 'Algo salió mal; los detalles están en el registro de la aplicación.',
};

/** A write the database refused by a constraint: each kind is shown as a
 *  sentence saying what happened. */
const CONSTRAINT_SENTENCES: Readonly<Record<string, Record<Language, string>>> = {
  CONSTRAINT_UNIQUE: {
    en: 'This would repeat a record that already exists, so it was not saved.',
    es: 'Esto repetiría un registro que ya existe, así que no se guardó.',
  },
  CONSTRAINT_FOREIGN_KEY: {
    en: 'This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload and try again.',
    es: 'Esto hace referencia a un registro que ya no existe (quizá se eliminó), así que no se guardó. Vuelva a cargar e inténtelo de nuevo.',
  },
  CONSTRAINT_VALUE: {
    en: 'A required value is missing or not allowed, so this was not saved.',
    es: 'Falta un valor obligatorio o no está permitido, así que esto no se guardó.',
  },
};

/** A write refused while a prepared restore waits for the restart, whatever
 *  command carried it. */
const RESTORE_PENDING_SENTENCE: Record<Language, string> = {
  en: 'A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to complete the restore.',
  es: 'Una restauración espera a que Talvenora se reinicie, así que no se puede guardar nada más. Reinicie ahora para completar la restauración.',
};

const ROLE_SENTENCE: Record<Language, string> = {
  en: 'Your access role does not allow this ({label}). If you need it, ask an owner or an administrator of this practice to change your role.',
  es: 'Su rol de acceso no le permite hacer esto ({label}). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.',
};

/** Refusals that carry a quantity of stock and the item's stored unit: the
 *  places of each quantity and its unit among the parts. The unit is written
 *  in the reader's language and agrees with its quantity ("14 pieces",
 *  "14 piezas", never "14 piece"). */
const QUANTITY_UNIT_PARTS: Readonly<Record<string, ReadonlyArray<readonly [quantity: number, unit: number]>>> = {
  INSUFFICIENT_AVAILABLE_STOCK_AVAILABLE_TOTAL: [[0, 1]],
  CANNOT_REMOVE_TOTAL_RESERVED_UPCOMING: [[0, 1]],
  CANNOT_SET_STOCK_CURRENTLY_RESERVED: [[1, 2]],
};

const CATALOGUE_ENGLISH = new Map<string, string>(
  REFUSAL_CATALOGUE.filter(([, match]) => match === 'pattern').map(([code, , english]) => [code, english]),
);

/** The parts with each unit agreeing with its quantity, or null when the
 *  refusal carries no unit. */
function partsWithUnits(code: string, params: readonly string[], language: Language): string[] | null {
  const pairs = Object.prototype.hasOwnProperty.call(QUANTITY_UNIT_PARTS, code) ? QUANTITY_UNIT_PARTS[code] : null;
  if (!pairs) return null;
  const t = translatorFor(language);
  const parts = [...params];
  for (const [quantity, unit] of pairs) {
    if (parts[unit] === undefined) continue;
    const count = Number(params[quantity]);
    parts[unit] = unitName(t, params[unit], Number.isFinite(count) ? count : null);
  }
  return parts;
}

/** The words of a refusal in the given language, chosen by its code. Never
 *  throws: any failure shows the text unchanged. */
export function refusalTextIn(refusal: Refusal, language: Language): string {
  const { text } = refusal;
  try {
    const found = refusal.code ? { code: refusal.code, params: refusal.params ?? [] } : classifyRefusal(text);
    const { code, params } = found;
    if (code === FAULT_CODE) return FAULT_SENTENCE[language];
    if (code === 'PERMISSION_DENIED' && /^[a-z]+:[a-z]+$/.test(params[0] ?? '')) {
      const permission = params[0];
      const label = lookupText(language, `permissions.${permission}`) || permission;
      return ROLE_SENTENCE[language].replace('{label}', () => label);
    }
    if (code === 'RESTORE_PENDING') return RESTORE_PENDING_SENTENCE[language];
    const constraint = Object.prototype.hasOwnProperty.call(CONSTRAINT_SENTENCES, code) ? CONSTRAINT_SENTENCES[code] : null;
    if (constraint) return constraint[language];
    const withUnits = partsWithUnits(code, params, language);
    if (language !== 'es') {
      const english = withUnits ? CATALOGUE_ENGLISH.get(code) : undefined;
      if (!english || !withUnits) return text;
      return english.replace(/\{(\d+)(?::digits)?\}/g, (whole, k: string) => withUnits[Number(k) - 1] ?? whole);
    }
    return spanishRefusal(code, withUnits ?? params) ?? text;
  } catch {
    return text;
  }
}

/** The words of a refusal in the current interface language. */
export function refusalText(refusal: Refusal): string {
  return refusalTextIn(refusal, currentLanguage());
}

/** The display text of a core text that came without its code, in the given
 *  language. Never throws: any failure shows the text unchanged. */
export function translateCoreErrorIn(text: string, language: Language): string {
  return refusalTextIn({ text }, language);
}

/** The display text of a core text that came without its code, in the
 *  current interface language. */
export function translateCoreError(text: string): string {
  return translateCoreErrorIn(text, currentLanguage());
}
