// Looking up interface texts by key, with fallback, placeholders and plurals.

import { currentLanguage, type Language } from './language';
import { formatCount } from './money';

export type Dictionary = Readonly<Record<string, string>>;

/** The dictionaries loaded so far; a language not loaded yet is empty. Each
 *  language is its own chunk, so the window parses only the one it speaks and
 *  loads another when the language changes (loadDictionary). */
export const DICTIONARIES: Record<Language, Dictionary> = { en: {}, es: {} };

const LOADERS: Record<Language, () => Promise<Dictionary>> = {
  en: () => import('./en').then((m) => m.en),
  es: () => import('./es').then((m) => m.es),
};

const loading: Partial<Record<Language, Promise<void>>> = {};
const loaded = new Set<Language>();

/** Whether the language's texts are there to show. */
export function dictionaryLoaded(language: Language): boolean {
  return loaded.has(language);
}

/** Loads a language's dictionary once; callers asking meanwhile share the
 *  load. A failed load is forgotten, so the next call tries again. */
export function loadDictionary(language: Language): Promise<void> {
  if (loaded.has(language)) return Promise.resolve();
  let pending = loading[language];
  if (!pending) {
    pending = LOADERS[language]().then(
      (dictionary) => {
        DICTIONARIES[language] = dictionary;
        loaded.add(language);
        delete loading[language];
      },
      (failure: unknown) => {
        delete loading[language];
        throw failure;
      },
    );
    loading[language] = pending;
  }
  return pending;
}

/** The dictionary text of a key, or '' when the language has none. */
export function lookupText(language: Language, key: string): string {
  const text = DICTIONARIES[language][key];
  return typeof text === 'string' ? text : '';
}

export type Translate = (key: string, fallback?: string) => string;

/** The text for a key when non-empty, else the fallback when non-empty, else the key. */
export function translate(language: Language, key: string, fallback?: string): string {
  const text = lookupText(language, key);
  if (text) return text;
  if (fallback) return fallback;
  return key;
}

export function translatorFor(language: Language): Translate {
  return (key, fallback) => translate(language, key, fallback);
}

/** Text of the current language outside components, else the fallback. */
export function translateOutsideReact(key: string, fallback: string): string {
  return lookupText(currentLanguage(), key) || fallback;
}

/** Fills "{name}" placeholders (single braces) with the given values. */
export function fillPlaceholders(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** Fills "{{name}}" placeholders (double braces). */
export function fillDoubleBraced(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{\{(\w+)\}\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

function hasKey(t: Translate, key: string): boolean {
  // A translator answers the key itself when it knows no text for it.
  return t(key) !== key;
}

/** Chooses the singular variant (key + "One") for a count of exactly 1 and
 *  fills the first "{n}", "{count}" and "{days}" with the count. */
export function pluralize(t: Translate, key: string, count: number, fallback?: string, singularFallback?: string): string {
  let text: string | null = null;
  if (count === 1) {
    if (hasKey(t, key + 'One')) text = t(key + 'One');
    else if (singularFallback) text = singularFallback;
  }
  if (text === null) text = t(key, fallback);
  const n = formatCount(count);
  return text.replace('{n}', () => n).replace('{count}', () => n).replace('{days}', () => n);
}

/** Chooses the form by the total and fills the first "{n}" with the shown
 *  number and the first "{total}" with the total. */
export function pluralizeOfTotal(
  t: Translate,
  key: string,
  shown: number,
  total: number,
  fallback?: string,
  singularFallback?: string,
): string {
  let text: string | null = null;
  if (total === 1) {
    if (hasKey(t, key + 'One')) text = t(key + 'One');
    else if (singularFallback) text = singularFallback;
  }
  if (text === null) text = t(key, fallback);
  return text.replace('{n}', () => formatCount(shown)).replace('{total}', () => formatCount(total));
}
