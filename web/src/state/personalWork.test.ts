import { describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n/lookup';
import { personalWorkText } from './personalWork';

describe('the work left in the personal workspace, in words', () => {
  it.each([
    ['en', { patients: 3, appointments: 1, records: 2 }, '3 patients, 1 appointment and 2 clinical records'],
    ['en', { patients: 1, appointments: 0, records: 0 }, '1 patient'],
    ['en', { patients: 0, appointments: 4, records: 1 }, '4 appointments and 1 clinical record'],
    ['es', { patients: 3, appointments: 1, records: 2 }, '3 pacientes, 1 cita y 2 registros clínicos'],
    ['es', { patients: 0, appointments: 2, records: 0 }, '2 citas'],
  ] as const)('%s: %o reads "%s"', (language, work, text) => {
    expect(personalWorkText(translatorFor(language), work)).toBe(text);
  });
});
