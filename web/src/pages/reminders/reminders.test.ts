import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import { clickToChatUrl, itemWhenLine, phoneDigits, reminderMessage, type WorklistItem } from './reminders';

const appointment: WorklistItem = {
  kind: 'appointment',
  id: 'a1',
  patient_name: '   María José  López ',
  patient_phone: '+52 (55) 1234-5678',
  datetime: '2026-12-16T09:30:00',
  detail: 'follow-up',
};
const recare: WorklistItem = { kind: 'recare', id: 'r1', patient_name: 'Ana', datetime: '2026-12-18', detail: 'Hygiene' };

describe('reminder messages', () => {
  it.each([
    ['en', appointment, 'Clínica Sol', 'Hi María, this is a reminder of your appointment at Clínica Sol on Dec 16, 2026 at 09:30 AM.'],
    ['es', appointment, ' Clínica Sol ', 'Hola María, este es un recordatorio de tu cita en Clínica Sol el 16 dic 2026 a las 09:30 a.m.'],
    ['en', appointment, '   ', 'Hi María, this is a reminder of your appointment at My Practice on Dec 16, 2026 at 09:30 AM.'],
    ['en', recare, null, 'Hi Ana, this is a reminder from My Practice that you are due for a visit on Dec 18, 2026. Please contact us to schedule.'],
    ['es', recare, 'Sol', 'Hola Ana, este es un recordatorio de Sol: es momento de tu visita el 18 dic 2026. Por favor contáctanos para agendar.'],
  ] as const)('in %s fills the template for %j', (language, item, practice, text) => {
    expect(reminderMessage(item, practice, language, translatorFor(language))).toBe(text);
  });

  it.each([
    ['en', appointment, 'Dec 16, 2026 - 09:30 AM - Follow-up'],
    ['es', appointment, '16 dic 2026 - 09:30 a.m. - Seguimiento'],
    ['en', recare, 'Dec 18, 2026 - Hygiene'],
    ['es', { ...recare, detail: 'perio_maintenance' }, '18 dic 2026 - Mantenimiento periodontal'],
    ['en', { ...appointment, detail: 'whitening' }, 'Dec 16, 2026 - 09:30 AM - whitening'],
  ] as const)('in %s shows the row line of %j', (language, item, line) => {
    expect(itemWhenLine(item, language, translatorFor(language))).toBe(line);
  });

  it('reduces the phone to its digits and encodes the text in the click-to-chat address', () => {
    expect(phoneDigits('+52 (55) 1234-5678')).toBe('525512345678');
    expect(clickToChatUrl('+52 (55) 1234-5678', 'Hi Ana & co, 10:00?')).toBe('https://wa.me/525512345678?text=Hi%20Ana%20%26%20co%2C%2010%3A00%3F');
  });
});
