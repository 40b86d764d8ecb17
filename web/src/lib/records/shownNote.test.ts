import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import { shownNoteContent, shownNoteTitle } from './recordTemplate.service';

const es = translatorFor('es');
const en = translatorFor('en');

describe('a note written from a template, shown in another language', () => {
  it.each([
    ['a template name written in English reads in Spanish', es, 'Dental note', 'Nota dental'],
    ['and back', en, 'Nota dental', 'Dental note'],
    ['a title of the person’s own is kept', es, 'Control post-operatorio', 'Control post-operatorio'],
  ])('%s', (_name, t, title, shown) => {
    expect(shownNoteTitle(t, title)).toBe(shown);
  });

  it('labels each template field line in the shown language and keeps every other line', () => {
    const written = 'Chief complaint: dolor en 36\nTeeth involved: 36\nPaciente refiere: frío\nsin dos puntos';
    expect(shownNoteContent(es, written)).toBe(
      `${es('recordField.chiefComplaint')}: dolor en 36\n${es('recordField.teethInvolved')}: 36\nPaciente refiere: frío\nsin dos puntos`,
    );
    expect(shownNoteContent(es, written)).not.toMatch(/Chief complaint|Teeth involved/);
    expect(shownNoteContent(en, shownNoteContent(es, written))).toBe(written);
  });
});
