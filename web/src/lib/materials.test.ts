import { describe, expect, it } from 'vitest';
import { duplicateMaterialLines, duplicateServiceLines, conjunctionList } from './duplicateServiceNotice';
import { pickerEntries, pickerOptionLabel } from './materialPicker';
import { availableStock, formatQuantity, isMeasuredUnit, quantityForUnit } from './quantity';

describe('quantity', () => {
  it('tells measured units from whole pieces', () => {
    const cases: [string | null | undefined, boolean][] = [
      [' ML ', true], ['gramos', true], ['m', true], ['ug', true],
      ['Unidad', false], ['box', false], ['', false], [null, false], [undefined, false],
    ];
    for (const [unit, measured] of cases) expect(isMeasuredUnit(unit), String(unit)).toBe(measured);
  });

  it('writes quantities with at most two decimals', () => {
    const cases: [number | null | undefined, string][] = [
      [null, '0'], [Number.NaN, '0'], [3, '3'], [1.5, '1.5'], [2.25, '2.25'], [3.999, '4'], [0.001, '0'], [-0.001, '0'], [-2.5, '-2.5'],
    ];
    for (const [value, text] of cases) expect(formatQuantity(value), String(value)).toBe(text);
  });

  it('cuts fractions for units that are not measured', () => {
    expect(quantityForUnit(2.5, 'box')).toBe(2);
    expect(quantityForUnit(2.5, 'ml')).toBe(2.5);
    expect(quantityForUnit(Number.NaN, 'ml')).toBe(0);
  });

  it('never has less than nothing available', () => {
    expect(availableStock({ quantity_in_stock: 5, reserved_quantity: 7 })).toBe(0);
    expect(availableStock({ quantity_in_stock: 5, reserved_quantity: null })).toBe(5);
    expect(availableStock({ quantity_in_stock: Number.NaN, reserved_quantity: 1 })).toBe(0);
  });
});

describe('material picker', () => {
  const item = (name: string, stock: number, reserved: number | null = null) => ({ id: name, name, unit: 'unit', quantity_in_stock: stock, reserved_quantity: reserved });

  it('offers available items first, each group by name', () => {
    const entries = pickerEntries([item('Gauze', 3, 3), item('Bur', 2), item('Anesthetic', 1)], 'en');
    expect(entries.map((e) => e.item.name)).toEqual(['Anesthetic', 'Bur', 'Gauze']);
    expect(entries[2]).toMatchObject({ available: 0, depleted: true });
  });

  it('labels options from the available or the depleted text', () => {
    const texts = { available: '{name} ({unit}) - {n} available', depleted: '{name} ({unit}) - out of stock' };
    const [bur, gauze] = pickerEntries([item('Bur', 2.5), item('Gauze', 0)], 'en');
    expect(pickerOptionLabel(bur, texts, formatQuantity)).toBe('Bur (unit) - 2.5 available');
    expect(pickerOptionLabel(gauze, texts, formatQuantity)).toBe('Gauze (unit) - out of stock');
  });
});

describe('duplicate notices', () => {
  const t = (key: string) => `${key.split('.').pop()}|{item}{service}|{kept}|{other}|{invoices}`;
  const conflict = (kept: number[], other: number, legacy: boolean, notes: boolean) => ({
    item_name: 'Gauze', kept_quantities: kept, set_aside_quantity: other, kept_is_legacy: legacy, notes_differ: notes,
  });

  it('names the different notes only when the quantities agree', () => {
    const lines = duplicateMaterialLines(
      [conflict([2], 2, false, true), conflict([2], 3, false, true), conflict([1, 2], 3, true, false)],
      t, String, 'en',
    );
    expect(lines).toEqual([
      'itemNotes|Gauze{service}|2|2|{invoices}',
      'item|Gauze{service}|2|3|{invoices}',
      'itemLegacy|Gauze{service}|1 and 2|3|{invoices}',
    ]);
  });

  it('points to invoices before anything else', () => {
    const items = [{ service_name: 'Cleaning', kept_fees: [10], set_aside_fee: 12, kept_is_legacy: true }];
    expect(duplicateServiceLines({ items, invoices_to_review: ['F-1', 'F-2'] }, t, String, 'en')[0]).toBe(
      'itemInvoiced|{item}Cleaning|10|12|F-1 and F-2',
    );
    expect(duplicateServiceLines({ items, invoices_to_review: [] }, t, String, 'en')[0]).toMatch(/^itemLegacy\|/);
  });

  it('joins lists as the locale writes them', () => {
    expect(conjunctionList(['a', 'b', 'c'], 'en')).toBe('a, b, and c');
    expect(conjunctionList(['a', 'b', 'c'], 'es')).toBe('a, b y c');
  });
});

describe('picture files', async () => {
  const { checkPictureFile, ImageFileError, imageErrorText, scaledSize } = await import('./imageFile');
  const t = (key: string) => ({ 'imageFile.notImage': 'not image', 'imageFile.tooLarge': 'limit {mb} MB', 'imageFile.unreadable': 'unreadable' })[key] ?? key;

  it('refuses files that are not images or larger than 8 MiB', () => {
    expect(() => checkPictureFile({ type: 'application/pdf', size: 10 })).toThrow('image file refused: NOT_IMAGE');
    let refusal: unknown;
    try {
      checkPictureFile({ type: 'image/jpeg', size: 8.5 * 1024 * 1024 });
    } catch (error) {
      refusal = error;
    }
    expect(refusal).toBeInstanceOf(ImageFileError);
    expect(imageErrorText(refusal, t)).toBe('limit 8 MB');
    expect(() => checkPictureFile({ type: 'image/png', size: 8 * 1024 * 1024 })).not.toThrow();
    expect(imageErrorText(new ImageFileError('UNREADABLE'), t)).toBe('unreadable');
  });

  it('scales the longer side down to the limit and never up', () => {
    expect(scaledSize(512, 256, 128)).toEqual({ width: 128, height: 64 });
    expect(scaledSize(64, 32, 128)).toEqual({ width: 64, height: 32 });
    expect(scaledSize(10000, 1, 128)).toEqual({ width: 128, height: 1 });
  });
});
