// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from 'vitest';
import { installNativeValidationMessages } from './nativeValidation';
import { setActiveLanguage } from '../i18n/language';

beforeAll(() => {
  setActiveLanguage('en');
  installNativeValidationMessages(document);
});

function field(html: string): HTMLInputElement & HTMLSelectElement {
  document.body.innerHTML = `<form>${html}</form>`;
  return document.body.querySelector('input, select, textarea') as HTMLInputElement & HTMLSelectElement;
}

describe('native validation messages', () => {
  it.each([
    ['an empty required input', '<input required />', '', 'This field is required'],
    ['an empty required select', '<select required><option value="">-</option><option value="a">A</option></select>', '', 'Please choose an option'],
    ['a bad e-mail', '<input type="email" />', 'not-an-address', 'Enter a valid email address'],
    ['a bad web address', '<input type="url" />', 'nope', 'Enter a valid address'],
    ['a number below its minimum', '<input type="number" min="5" />', '2', 'Minimum value is 5'],
    ['a number above its maximum', '<input type="number" max="10" />', '12', 'Maximum value is 10'],
    ['a number off its step', '<input type="number" step="1" />', '1.5', 'Enter a valid number'],
    ['a pattern mismatch', '<input pattern="[0-9]+" />', 'abc', 'Invalid format'],
  ])('replaces the message of %s', (_name, html, value, expected) => {
    const el = field(html);
    el.value = value;
    expect(el.checkValidity()).toBe(false);
    expect(el.validationMessage).toBe(expected);
  });

  it('clears the message on the next input and accepts a corrected value', () => {
    const el = field('<input required />');
    el.checkValidity();
    expect(el.validationMessage).toBe('This field is required');
    el.value = 'Ana';
    el.dispatchEvent(new Event('input', { bubbles: true }));
    expect(el.validationMessage).toBe('');
    expect(el.checkValidity()).toBe(true);
  });

  it('speaks Spanish when the interface does', () => {
    setActiveLanguage('es');
    const el = field('<input type="email" />');
    el.value = 'x';
    el.checkValidity();
    expect(el.validationMessage).toBe('Ingrese un correo electrónico válido');
    setActiveLanguage('en');
  });
});
