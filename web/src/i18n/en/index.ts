import shell from './shell';
import labels from './labels';
import patients from './patients';

/** The English dictionary: the reference key set and the fallback texts. */
export const en: Readonly<Record<string, string>> = { ...shell, ...labels, ...patients };
