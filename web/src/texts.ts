// The texts of the language the window speaks, asked for before the rest of
// the window's code runs (the main script imports this first), so that they
// load while that code starts. Only that language is loaded.
import { initialLanguage } from './i18n/language';
import { loadDictionary } from './i18n/lookup';

/** Settles once the texts are there, or their load has failed (said on the console). */
export const textsLoaded: Promise<void> = loadDictionary(initialLanguage()).catch((failure: unknown) => {
  console.error('[i18n] the texts could not be loaded:', failure);
});
