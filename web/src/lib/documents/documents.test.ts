import { describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import {
  DEFAULT_CATEGORIES,
  categoryColor,
  categoryLabel,
  filterDocuments,
  formatFileSize,
  isDuplicateCategory,
  parseDocumentCategories,
  parseUploadDate,
  type DocumentRow,
} from './documents';

const en = translatorFor('en');
const es = translatorFor('es');

describe('practice categories', () => {
  it.each([
    ['absent', null],
    ['unreadable text', '{oops'],
    ['blank text', '   '],
    ['an object', { key: 'x' }],
    ['a number', 3],
  ])('%s gives the seven defaults', (_what, value) => {
    expect(parseDocumentCategories(value)).toEqual(DEFAULT_CATEGORIES);
  });

  it('keeps objects with a key or a name, drops empty texts and the rest', () => {
    const parsed = parseDocumentCategories([
      { key: 'lab_results', name: '', color: 'blue' },
      { key: '', name: 'Scans' },
      { name: 'Old', color: '' },
      { key: '', name: '' },
      'text',
      null,
      { key: 7, name: 'Seven', color: 4 },
    ]);
    expect(parsed).toEqual([
      { key: 'lab_results', name: null, color: 'blue' },
      { key: null, name: 'Scans', color: 'gray' },
      { key: null, name: 'Old', color: 'gray' },
      { key: null, name: 'Seven', color: 'gray' },
    ]);
  });

  it('an empty list stays empty, from text or parsed', () => {
    expect(parseDocumentCategories('[]')).toEqual([]);
    expect(parseDocumentCategories([])).toEqual([]);
  });

  it('labels a value by the practice list, then the defaults, else as stored', () => {
    const own = parseDocumentCategories([{ name: 'Scans', color: 'purple' }, { key: 'consent' }]);
    expect(categoryLabel('', own, en)).toBe('General');
    expect(categoryLabel(null, own, es)).toBe('General');
    expect(categoryLabel('Scans', own, en)).toBe('Scans');
    expect(categoryLabel('consent', own, es)).toBe('Consentimiento');
    // Not in the practice list but a default key: its default label.
    expect(categoryLabel('lab_results', [], en)).toBe('Lab Results');
    expect(categoryLabel('imaging', [], es)).toBe('Imagenología/rayos X');
    expect(categoryLabel('archive 2019', own, en)).toBe('archive 2019');
    expect(categoryColor('Scans', own)).toBe('purple');
    expect(categoryColor('referral', own)).toBe('pink');
    expect(categoryColor('archive 2019', own)).toBe('gray');
  });

  it('a new category naming an existing identity in any case is a duplicate', () => {
    expect(isDuplicateCategory('LAB_Results', DEFAULT_CATEGORIES)).toBe(true);
    expect(isDuplicateCategory('  scans ', parseDocumentCategories([{ name: 'Scans' }]))).toBe(true);
    expect(isDuplicateCategory('Lab Results', DEFAULT_CATEGORIES)).toBe(false);
  });
});

describe('document list', () => {
  const doc = (id: string, name: string, category: string | null, description: string | null): DocumentRow => ({
    id,
    original_filename: name,
    category,
    description,
    file_size: 1,
    uploaded_at: '2026-01-01 00:00:00',
  });
  const docs = [doc('a', 'xray.png', 'imaging', 'Upper molar'), doc('b', 'scan.pdf', 'lab_results', null), doc('c', 'note.txt', null, 'Lab FOLLOW-up')];

  it.each([
    ['all', '', ['a', 'b', 'c']],
    ['imaging', '', ['a']],
    ['all', 'MOLAR', ['a']],
    ['all', 'follow', ['c']],
    ['all', '.pdf', ['b']],
    ['lab_results', 'xray', []],
    ['', '', ['c']],
  ])('category %s and search "%s"', (category, search, ids) => {
    expect(filterDocuments(docs, category, search).map((d) => d.id)).toEqual(ids);
  });

  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1_234_567, '1.18 MB'],
    [104_857_600, '100 MB'],
    [5 * 1024 ** 3, '5 GB'],
  ])('%d bytes read %s', (size, text) => {
    expect(formatFileSize(size)).toBe(text);
  });

  it('reads a stored time without a zone as UTC and an ISO time as is', () => {
    expect(parseUploadDate('2026-03-04 23:30:00').toISOString()).toBe('2026-03-04T23:30:00.000Z');
    expect(parseUploadDate('2026-03-04T23:30:00+02:00').toISOString()).toBe('2026-03-04T21:30:00.000Z');
  });
});
