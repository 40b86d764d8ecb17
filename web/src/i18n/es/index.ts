import shell from './shell';
import labels from './labels';
import patients from './patients';
import search from './search';
import settings from './settings';
import organization from './organization';

/** The Spanish dictionary; it carries exactly the English key set. */
export const es: Readonly<Record<string, string>> = { ...shell, ...labels, ...patients, ...search, ...settings, ...organization };
