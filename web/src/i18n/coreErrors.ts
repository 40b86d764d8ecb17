// Shows a refusal of the core in the interface language.
//
// Code that must recognise a refusal always tests the untouched core text
// (`rawErrorText`); only what people read goes through here.

import { EXACT_REFUSALS, PATTERN_REFUSALS, PREFIX_REFUSALS, type RefusalTemplate } from './refusalTables';
import { currentLanguage, type Language } from './language';
import { lookupText } from './lookup';

const PERMISSION_DENIED = /^PERMISSION_DENIED: ([a-z]+:[a-z]+)$/;

const exactMap = new Map<string, string>(EXACT_REFUSALS.map(([en, es]) => [en, es]));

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

const compiledPatterns: ReadonlyArray<readonly [RegExp, RefusalTemplate]> = PATTERN_REFUSALS.map(
  ([pattern, template]) => [compileRefusalPattern(pattern), template] as const,
);

function fillTemplate(template: RefusalTemplate, parts: string[]): string {
  if (typeof template === 'function') return template(parts);
  return template.replace(/\$([1-9])/g, (_, d: string) => parts[Number(d) - 1] ?? '');
}

function spanishRefusal(text: string): string {
  const exact = exactMap.get(text);
  if (exact !== undefined) return exact;
  for (const [re, template] of compiledPatterns) {
    const m = re.exec(text);
    if (m) return fillTemplate(template, m.slice(1));
  }
  for (const [prefix, spanish] of PREFIX_REFUSALS) {
    if (text.startsWith(prefix)) return spanish + text.slice(prefix.length);
  }
  return text;
}

/** The database's own words for a refused write, which no person should have
 *  to read: each kind is shown as a sentence saying what happened. */
const CONSTRAINT_SENTENCES: ReadonlyArray<readonly [RegExp, Record<Language, string>]> = [
  [/UNIQUE constraint failed/, {
    en: 'This would repeat a record that already exists, so it was not saved.',
    es: 'Esto repetiría un registro que ya existe, así que no se guardó.',
  }],
  [/FOREIGN KEY constraint failed/, {
    en: 'This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload and try again.',
    es: 'Esto hace referencia a un registro que ya no existe (quizá se eliminó), así que no se guardó. Vuelva a cargar e inténtelo de nuevo.',
  }],
  [/(NOT NULL|CHECK) constraint failed/, {
    en: 'A required value is missing or not allowed, so this was not saved.',
    es: 'Falta un valor obligatorio o no está permitido, así que esto no se guardó.',
  }],
];

/** A write refused while a prepared restore waits for the restart, whatever
 *  command carried it. */
const RESTORE_PENDING = /RESTORE_PENDING: /;
const RESTORE_PENDING_SENTENCE: Record<Language, string> = {
  en: 'A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to complete the restore.',
  es: 'Una restauración espera a que Talvenora se reinicie, así que no se puede guardar nada más. Reinicie ahora para completar la restauración.',
};

const ROLE_SENTENCE: Record<Language, string> = {
  en: 'Your access role does not allow this ({label}). If you need it, ask an owner or an administrator of this practice to change your role.',
  es: 'Su rol de acceso no le permite hacer esto ({label}). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.',
};

/** The display text of a core refusal in the given language. Never throws:
 *  any failure shows the text unchanged. */
export function translateCoreErrorIn(text: string, language: Language): string {
  try {
    const denied = PERMISSION_DENIED.exec(text);
    if (denied) {
      const permission = denied[1];
      const label = lookupText(language, `permissions.${permission}`) || permission;
      return ROLE_SENTENCE[language].replace('{label}', () => label);
    }
    if (RESTORE_PENDING.test(text)) return RESTORE_PENDING_SENTENCE[language];
    for (const [kind, sentence] of CONSTRAINT_SENTENCES) {
      if (kind.test(text)) return sentence[language];
    }
    if (language !== 'es') return text;
    return spanishRefusal(text);
  } catch {
    return text;
  }
}

/** The display text of a core refusal in the current interface language. */
export function translateCoreError(text: string): string {
  return translateCoreErrorIn(text, currentLanguage());
}
