import { useCallback, useState } from 'react';
import type { Translate } from '../i18n/lookup';
import { fillDoubleBraced, translate } from '../i18n/lookup';
import { currentLanguage } from '../i18n/language';
import { useLatest } from '../lib/useLatest';

export type ValidationRule = {
  required?: boolean;
  minLength?: number;
  maxLength?: number;
  min?: number;
  max?: number;
  pattern?: RegExp;
  custom?: (value: unknown) => string | null | undefined | void;
};

/** Without a translator, messages are in the language the interface shows. */
const currentT: Translate = (key, fallback) => translate(currentLanguage(), key, fallback);

function isBlank(value: unknown): boolean {
  return value === null || value === undefined || (typeof value === 'string' && value.trim() === '');
}

/** Numbers, and texts that read as a number (form fields hold text). */
function asNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return null;
}

/** The first message that applies to a value, or null. */
export function validateValue(value: unknown, rule: ValidationRule, t: Translate = currentT): string | null {
  if (isBlank(value)) return rule.required ? t('validation.required') : null;
  if (typeof value === 'string') {
    if (rule.minLength !== undefined && value.length < rule.minLength) {
      return fillDoubleBraced(t('validation.minLength'), { n: rule.minLength });
    }
    if (rule.maxLength !== undefined && value.length > rule.maxLength) {
      return fillDoubleBraced(t('validation.maxLength'), { n: rule.maxLength });
    }
  }
  const number = asNumber(value);
  if (number !== null) {
    if (rule.min !== undefined && number < rule.min) return fillDoubleBraced(t('validation.minValue'), { n: rule.min });
    if (rule.max !== undefined && number > rule.max) return fillDoubleBraced(t('validation.maxValue'), { n: rule.max });
  }
  if (typeof value === 'string' && rule.pattern) {
    rule.pattern.lastIndex = 0;
    if (!rule.pattern.test(value)) return t('validation.invalidFormat');
  }
  const custom = rule.custom?.(value);
  return custom ? custom : null;
}

export function useFormValidation<F extends string>(rules: Partial<Record<F, ValidationRule>>, t?: Translate) {
  const [errors, setErrors] = useState<Partial<Record<F, string>>>({});
  const rulesRef = useLatest(rules);
  const tRef = useLatest(t);

  const validateField = useCallback((field: F, value: unknown): string | null => {
    const rule = rulesRef.current[field];
    const message = rule ? validateValue(value, rule, tRef.current ?? currentT) : null;
    setErrors((current) => {
      const next = { ...current };
      if (message) next[field] = message;
      else delete next[field];
      return next;
    });
    return message;
  }, [rulesRef, tRef]);

  const validateAll = useCallback((values: Partial<Record<F, unknown>>): boolean => {
    const next: Partial<Record<F, string>> = {};
    for (const field of Object.keys(rulesRef.current) as F[]) {
      const rule = rulesRef.current[field];
      if (!rule) continue;
      const message = validateValue(values[field], rule, tRef.current ?? currentT);
      if (message) next[field] = message;
    }
    setErrors(next);
    return Object.keys(next).length === 0;
  }, [rulesRef, tRef]);

  const clearError = useCallback((field: F) => {
    setErrors((current) => {
      if (!(field in current)) return current;
      const next = { ...current };
      delete next[field];
      return next;
    });
  }, []);

  const clearErrors = useCallback(() => setErrors({}), []);

  return { errors, validateField, validateAll, clearError, clearErrors };
}
