// Which language the interface speaks, outside any component.

import { readStored } from '../lib/storage';

export type Language = 'en' | 'es';

export const LANGUAGE_KEY = 'language';
export const LANGUAGE_PUSH_PENDING_KEY = 'language_push_pending';

export function isLanguage(value: unknown): value is Language {
  return value === 'en' || value === 'es';
}

/** Locale for numbers, money and dates. */
export function localeOf(language: Language): string {
  return language === 'es' ? 'es-MX' : 'en-US';
}

/** The browser's language: Spanish for anything beginning "es", else English. */
export function languageFromBrowser(nav: { language?: string; languages?: readonly string[] } | undefined): Language {
  const value = nav?.language || nav?.languages?.[0] || '';
  return value.toLowerCase().startsWith('es') ? 'es' : 'en';
}

/** The start-up choice: the stored language when valid, else the browser's. */
export function initialLanguage(): Language {
  const stored = readStored(LANGUAGE_KEY);
  if (isLanguage(stored)) return stored;
  return languageFromBrowser(typeof navigator === 'undefined' ? undefined : navigator);
}

let active: Language | null = null;

/** The language in force; the language provider keeps it current. */
export function currentLanguage(): Language {
  if (active === null) active = initialLanguage();
  return active;
}

export function setActiveLanguage(language: Language): void {
  active = language;
  if (typeof document !== 'undefined') document.documentElement.lang = language;
}
