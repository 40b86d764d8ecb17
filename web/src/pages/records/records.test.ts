import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import { noteResults } from './noteSearch';
import { noteUpdateInput, noteValues, summaryText, type NoteDraft, type NoteValues } from './noteForm';
import { parseFields, type RecordTemplate, type TemplateField } from '../../lib/records/recordTemplate.service';
import { editorForClone, fieldsFromRows, newRow } from '../../lib/records/templateEditor';
import { invoicedTotals, isEmptyVisit, type Visit } from './timeline';
import { physioSessions, pointValue, pointsFor, scoreBand, sparkline, trendableFields, type TrendRecord } from './trends';

const en = translatorFor('en');
const es = translatorFor('es');

const template = (fields: unknown, extra: Partial<RecordTemplate> = {}): RecordTemplate => ({
  id: 'tpl',
  specialty: null,
  name: 'recordTemplate.physio',
  description: '',
  fields: typeof fields === 'string' ? fields : JSON.stringify(fields),
  is_system: 1,
  is_active: 1,
  sort_order: 0,
  ...extra,
});

describe('template fields', () => {
  it.each([
    ['not JSON', '{oops', 0],
    ['not an array', '{"key":"a","label":"A","type":"text"}', 0],
    ['absent', '', 0],
  ])('%s gives no fields', (_what, text, count) => {
    expect(parseFields(text)).toHaveLength(count);
  });

  it('keeps usable fields with every property and drops the rest', () => {
    const fields = parseFields(
      JSON.stringify([
        { key: 'pain', label: 'recordField.pain', type: 'scale', min: 0, max: 10, extra: 'kept' },
        { key: 'x', label: 'X', type: 'slider' },
        { key: 1, label: 'N', type: 'text' },
        { key: 'y', type: 'text' },
        'text',
        null,
      ]),
    );
    expect(fields).toEqual([{ key: 'pain', label: 'recordField.pain', type: 'scale', min: 0, max: 10, extra: 'kept' }]);
  });
});

describe('note summary and values', () => {
  const fields: TemplateField[] = [
    { key: 'pain', label: 'recordField.pain', type: 'scale', min: 0, max: 10 },
    { key: 'hr', label: 'recordField.hr', type: 'number', unit: 'bpm' },
    { key: 'done', label: 'Exercises done', type: 'boolean' },
    { key: 'region', label: 'recordField.region', type: 'text' },
  ];

  it('writes set fields only, in template order, with units; false and 0 are written', () => {
    expect(summaryText(fields, { hr: 0, done: false, region: '' }, en)).toBe('Heart rate: 0 bpm\nExercises done: false');
    expect(summaryText(fields, { region: 'Knee', pain: 3 }, es)).toBe('Dolor: 3\nRegión: Knee');
  });

  it('an untouched scale saves no line and no key', () => {
    const draft: NoteDraft = {
      record_type: 'notes',
      title: '  Session ',
      freeText: 'ignored',
      template: { id: 'sys-physio', fields },
      values: { region: 'Knee' },
    };
    const values = noteValues(draft, en);
    expect(values).toEqual({
      record_type: 'notes',
      title: 'Session',
      content: 'Region: Knee',
      template_id: 'sys-physio',
      field_values: '{"region":"Knee"}',
    });
    expect(JSON.parse(values.field_values ?? '')).not.toHaveProperty('pain');
  });

  it('a free-text note saves trimmed content and no values', () => {
    const values = noteValues({ record_type: 'lab', title: 'T', freeText: '  text  ', template: null, values: { hr: 1 } }, en);
    expect(values).toEqual({ record_type: 'lab', title: 'T', content: 'text', template_id: null, field_values: null });
  });
});

describe('changed fields of an edit', () => {
  const baseline: NoteValues = {
    record_type: 'consultation',
    title: 'Vitals',
    content: 'Heart rate: 72 bpm',
    template_id: 'sys-vitals',
    field_values: '{"hr":72}',
  };
  it.each<[string, Partial<NoteValues>, Partial<NoteValues>]>([
    ['only the title', { title: 'Vitals (am)' }, { title: 'Vitals (am)' }],
    ['values bring the new summary', { field_values: '{"hr":80}', content: 'Heart rate: 80 bpm' }, { field_values: '{"hr":80}', content: 'Heart rate: 80 bpm' }],
    ['a changed summary alone is not sent', { content: 'Heart rate: 72 bpm ' }, {}],
    ['nothing changed', {}, {}],
  ])('template note: %s', (_what, change, sent) => {
    expect(noteUpdateInput(baseline, { ...baseline, ...change })).toEqual(sent);
  });

  it('converting to free text sends the cleared template and values with the content', () => {
    const current: NoteValues = { ...baseline, template_id: null, field_values: null, content: 'Heart rate: 72 bpm' };
    expect(noteUpdateInput(baseline, current)).toEqual({ template_id: null, field_values: null });
  });
});

describe('template editor', () => {
  it('saves labelled rows only and splits select choices', () => {
    const row = (patch: Partial<ReturnType<typeof newRow>>) => ({ ...newRow(), ...patch });
    const fields = fieldsFromRows([
      row({ key: 'a', label: ' Side ', type: 'select', choices: ' a , , b', unit: ' ' }),
      row({ key: 'b', label: 'Only commas', type: 'select', choices: ' , ,' }),
      row({ key: 'c', label: '   ', type: 'number', unit: 'kg' }),
      row({ key: 'd', label: 'Kept', type: 'text', rest: { placeholder: 'p' } }),
    ]);
    expect(fields).toEqual([
      { key: 'a', label: 'Side', type: 'select', options: ['a', 'b'] },
      { key: 'b', label: 'Only commas', type: 'select' },
      { placeholder: 'p', key: 'd', label: 'Kept', type: 'text' },
    ]);
  });

  it('new keys are "f" and up to eight base-36 characters', () => {
    expect(newRow().key).toMatch(/^f[0-9a-z]{1,8}$/);
  });

  it('a clone of a built-in template in Spanish stores Spanish labels and name', () => {
    const tpl = template([{ key: 'pain', label: 'recordField.pain', type: 'scale', min: 0, max: 10 }]);
    const clone = editorForClone(tpl, es);
    expect(clone.id).toBeUndefined();
    expect(clone.name).toBe('Sesión de fisioterapia (copia)');
    expect(fieldsFromRows(clone.rows)).toEqual([{ min: 0, max: 10, key: 'pain', label: 'Dolor', type: 'scale' }]);
  });
});

describe('trends', () => {
  it('one chart per key, first definition unit, number and scale fields only', () => {
    const fields = trendableFields([
      template([
        { key: 'weight', label: 'recordField.weight', type: 'number', unit: 'kg' },
        { key: 'pain', label: 'recordField.pain', type: 'scale' },
        { key: 'note', label: 'recordField.note', type: 'textarea' },
      ]),
      template([{ key: 'weight', label: 'recordField.weight', type: 'number', unit: 'lb' }]),
    ]);
    expect(fields).toEqual([
      { key: 'weight', unit: 'kg' },
      { key: 'pain', unit: '' },
    ]);
  });

  it.each<[unknown, number | null]>([
    [72, 72],
    [' 36.6 ', 36.6],
    ['', null],
    ['abc', null],
    [true, null],
    [null, null],
    [Infinity, null],
  ])('value %j reads as %j', (value, expected) => {
    expect(pointValue(value)).toBe(expected);
  });

  it('points come oldest first, skipping unreadable values', () => {
    const records: TrendRecord[] = [
      { id: '2', created_at: '2026-02-01T00:00:00+00:00', content: '', field_values: '{"hr":"80"}' },
      { id: '1', created_at: '2026-01-01T00:00:00+00:00', content: '', field_values: '{"hr":72}' },
      { id: '3', created_at: '2026-03-01T00:00:00+00:00', content: '', field_values: '{"hr":""}' },
      { id: '4', created_at: '2026-04-01T00:00:00+00:00', content: '', field_values: 'oops' },
    ];
    expect(pointsFor(records, 'hr')).toEqual([
      { date: '2026-01-01T00:00:00+00:00', value: 72 },
      { date: '2026-02-01T00:00:00+00:00', value: 80 },
    ]);
  });

  it.each([
    ['phq9', 15, 'moderatelySevere'],
    ['phq9', 28, null],
    ['gad7', 21, 'severe'],
    ['mmse', 23, 'mild'],
    ['mmse', 24, 'normal'],
    ['pain', 0, 'none'],
    ['pain', -1, null],
    ['hr', 72, null],
  ])('%s %d is in band %s', (key, value, band) => {
    expect(scoreBand(key, value)).toBe(band);
  });

  it('physiotherapy sessions are records with pain, rom or region', () => {
    const records: TrendRecord[] = [
      { id: 'a', created_at: '1', content: '', field_values: '{"region":"Knee"}' },
      { id: 'b', created_at: '2', content: '', field_values: '{"hr":1}' },
      { id: 'c', created_at: '3', content: '', field_values: null },
    ];
    const sessions = physioSessions(records);
    expect(sessions.map((r) => r.id)).toEqual(['a']);
    expect(pointsFor(sessions, 'pain')).toEqual([]);
  });

  it('the sparkline centres a single point and equal values', () => {
    expect(sparkline([{ date: 'a', value: 5 }])).toEqual([{ x: 160, y: 40 }]);
    expect(sparkline([{ date: 'a', value: 1 }, { date: 'b', value: 3 }])).toEqual([
      { x: 8, y: 72 },
      { x: 312, y: 8 },
    ]);
  });
});

describe('records page and search', () => {
  const visit = (patch: Partial<Visit>): Visit => ({
    appointment_id: 'a',
    patient_id: 'p',
    patient_name: 'Ana Lopez',
    appointment_date: '2026-01-01',
    appointment_time: null,
    status: 'completed',
    appointment_type: 'consultation',
    notes: null,
    services: [],
    materials_used: [],
    treatment_plans: [],
    prescriptions: [],
    invoices: [],
    records: [],
    ...patch,
  });

  it('a visit with only appointment notes is not empty; cancelled invoices are not totalled', () => {
    expect(isEmptyVisit(visit({ notes: 'Bring x-rays' }))).toBe(false);
    expect(isEmptyVisit(visit({}))).toBe(true);
    const totals = invoicedTotals(
      visit({
        invoices: [
          { id: '1', invoice_number: 'A', status: 'cancelled', total_amount: 50, balance_due: 50, currency: 'MXN' },
          { id: '2', invoice_number: 'B', status: 'paid', total_amount: 20, balance_due: 0, currency: 'MXN' },
        ],
      }),
    );
    expect(totals).toEqual([{ currency: 'MXN', amount: 20 }]);
  });

  it('the notes source keeps the first five matches by title, type or type label', () => {
    const notes = Array.from({ length: 7 }, (_, i) => ({
      id: String(i),
      title: i === 6 ? 'Other' : `Lab ${i}`,
      record_type: i === 0 ? 'lab' : 'notes',
      created_at: '2026-01-05T10:00:00+00:00',
    }));
    const found = noteResults(notes, 'lab', en);
    expect(found.map((r) => r.id)).toEqual(['0', '1', '2', '3', '4']);
    expect(found[0]).toMatchObject({ type: 'record', title: 'Lab 0', href: '/records' });
    expect(found[0].subtitle.startsWith('Lab Results - ')).toBe(true);
    expect(noteResults(notes, 'general notes', en).map((r) => r.id)).toEqual(['1', '2', '3', '4', '5']);
  });
});
