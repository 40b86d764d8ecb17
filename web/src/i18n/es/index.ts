import shell from './shell';
import labels from './labels';

/** The Spanish dictionary; it carries exactly the English key set. */
export const es: Readonly<Record<string, string>> = { ...shell, ...labels };
