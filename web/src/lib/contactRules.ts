// The checks a practice's contact details pass before they are kept: the same
// e-mail and phone rules as a patient's, and a web address that names a host.
// Invoices print these texts, so a note typed into the wrong field must not
// get through. Empty fields are allowed: every one of them is optional.

import type { Translate } from '../i18n/lookup';
import { fillDoubleBraced } from '../i18n/lookup';

export type ContactField = 'email' | 'phone' | 'website';
export type ContactErrors = Partial<Record<ContactField, string>>;

/** A run of characters that are neither blank nor "@", "@", such a run, ".", such a run. */
export const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
/** A phone number's length, signs and blanks included. */
export const PHONE_LENGTH = { minLength: 10, maxLength: 20 } as const;

/** Digits with the signs people write between them: "+52 (55) 1234-5678". */
const PHONE_CHARACTERS = /^\+?[\d\s().-]+$/;

/** A web address with or without its scheme: http(s) and a host with a dot. */
export function isWebAddress(text: string): boolean {
  const trimmed = text.trim();
  if (/\s/.test(trimmed)) return false;
  const withScheme = /^[a-z][a-z\d+.-]*:/i.test(trimmed) ? trimmed : `https://${trimmed}`;
  try {
    const url = new URL(withScheme);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
    const labels = url.hostname.split('.');
    return labels.length >= 2 && labels.every((label) => label !== '') && /^[a-z]{2,}$|^xn--/i.test(labels[labels.length - 1]);
  } catch {
    return false;
  }
}

/** The message for each field that fails its check; blank fields pass. */
export function contactErrors(values: Partial<Record<ContactField, string | null | undefined>>, t: Translate): ContactErrors {
  const errors: ContactErrors = {};
  const email = (values.email ?? '').trim();
  if (email !== '' && !EMAIL_PATTERN.test(email)) errors.email = t('validation.emailFormat');
  const phone = (values.phone ?? '').trim();
  if (phone !== '') {
    const { minLength, maxLength } = PHONE_LENGTH;
    if (!PHONE_CHARACTERS.test(phone)) errors.phone = t('validation.phoneFormat');
    else if (phone.length < minLength) errors.phone = fillDoubleBraced(t('validation.minLength'), { n: minLength });
    else if (phone.length > maxLength) errors.phone = fillDoubleBraced(t('validation.maxLength'), { n: maxLength });
  }
  const website = (values.website ?? '').trim();
  if (website !== '' && !isWebAddress(website)) errors.website = t('validation.urlFormat');
  return errors;
}
