import { describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n/lookup';
import { contactErrors } from './contactRules';

describe('a practice contact details', () => {
  const en = translatorFor('en');
  const es = translatorFor('es');
  it.each([
    ['everything blank', { email: '', phone: '', website: '' }, {}],
    ['well-formed details', { email: 'front@clinic.mx', phone: '+52 (55) 1234-5678', website: 'https://clinic.mx' }, {}],
    ['a web address without its scheme', { website: 'www.clinica-sol.com.mx' }, {}],
    ['a note in the e-mail field', { email: 'no-es-un-correo' }, { email: 'Enter a valid email address' }],
    ['words in the phone field', { phone: 'llámame mañana' }, { phone: 'Enter a valid phone number' }],
    ['a phone too short', { phone: '555-1234' }, { phone: 'Minimum length is 10' }],
    ['a phone too long', { phone: '+52 55 1234 5678 9012 34' }, { phone: 'Maximum length is 20' }],
    ['a word as the web address', { website: 'sitio' }, { website: 'Enter a valid address' }],
    ['a web address with a blank', { website: 'mi sitio.com' }, { website: 'Enter a valid address' }],
    ['a web address of another scheme', { website: 'ftp://clinic.mx' }, { website: 'Enter a valid address' }],
  ])('%s', (_name, values, expected) => {
    expect(contactErrors(values, en)).toEqual(expected);
  });

  it('words its refusals in the reader language', () => {
    expect(contactErrors({ email: 'x', phone: 'llámame mañana', website: 'sitio' }, es)).toEqual({
      email: 'Ingrese un correo electrónico válido',
      phone: 'Ingrese un número de teléfono válido',
      website: 'Ingrese una dirección válida',
    });
  });
});
