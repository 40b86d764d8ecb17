export * from './language';
export * from './lookup';
export * from './coreErrors';
export * from './money';
export * from './dates';
export * from './statusLabels';
export { LanguageProvider, useLanguage } from './LanguageProvider';
