// Replaces the browser's own form validation messages with the interface's.

import { fillDoubleBraced, translateOutsideReact } from '../i18n/lookup';

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

function limit(field: Field, name: 'min' | 'max' | 'minLength' | 'maxLength'): string {
  if (name === 'minLength' || name === 'maxLength') {
    const value = (field as HTMLInputElement)[name];
    return value >= 0 ? String(value) : '';
  }
  return field.getAttribute(name) ?? '';
}

/** The interface's message for a field's failed validity, or '' when valid. */
export function validationMessageFor(field: Field): string {
  const v = field.validity;
  const t = translateOutsideReact;
  const type = field instanceof HTMLInputElement ? field.type : '';
  if (v.valueMissing) {
    return field instanceof HTMLSelectElement
      ? t('validation.selectOption', 'Please choose an option')
      : t('validation.required', 'This field is required');
  }
  if (v.typeMismatch) {
    if (type === 'email') return t('validation.emailFormat', 'Enter a valid email address');
    if (type === 'url') return t('validation.urlFormat', 'Enter a valid address');
    return t('validation.invalidFormat', 'Invalid format');
  }
  if (v.rangeUnderflow) return fillDoubleBraced(t('validation.minValue', 'Minimum value is {{n}}'), { n: limit(field, 'min') });
  if (v.rangeOverflow) return fillDoubleBraced(t('validation.maxValue', 'Maximum value is {{n}}'), { n: limit(field, 'max') });
  if (v.tooShort) return fillDoubleBraced(t('validation.minLength', 'Minimum length is {{n}}'), { n: limit(field, 'minLength') });
  if (v.tooLong) return fillDoubleBraced(t('validation.maxLength', 'Maximum length is {{n}}'), { n: limit(field, 'maxLength') });
  if (v.stepMismatch) return t('validation.numberFormat', 'Enter a valid number');
  return t('validation.invalidFormat', 'Invalid format');
}

function isField(target: EventTarget | null): target is Field {
  return (
    target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement
  );
}

/** Installs the replacement once for the whole document. */
export function installNativeValidationMessages(doc: Document = document): void {
  doc.addEventListener(
    'invalid',
    (e) => {
      if (!isField(e.target)) return;
      e.target.setCustomValidity('');
      if (e.target.validity.valid) return;
      e.target.setCustomValidity(validationMessageFor(e.target));
    },
    true,
  );
  const clear = (e: Event) => {
    if (isField(e.target)) e.target.setCustomValidity('');
  };
  doc.addEventListener('input', clear, true);
  doc.addEventListener('change', clear, true);
}
