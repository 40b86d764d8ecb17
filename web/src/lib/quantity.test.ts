import { describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n/lookup';
import { quantityWithUnit } from './quantity';

describe('a quantity with its unit', () => {
  it.each([
    ['en', 16, 'piece', '16 pieces'],
    ['en', 1, 'piece', '1 piece'],
    ['en', -1, 'Box', '-1 box'],
    ['en', 0, 'pair', '0 pairs'],
    ['es', 16, 'piece', '16 piezas'],
    ['es', 1, 'unit', '1 unidad'],
    ['es', 2, 'pair', '2 pares'],
    ['es', 2.5, 'ml', '2.5 ml'],
    ['es', 3, 'frascos', '3 frascos'],
    ['es', 3, null, '3'],
  ] as const)('%s: %s %s reads "%s"', (language, quantity, unit, text) => {
    expect(quantityWithUnit(translatorFor(language), quantity, unit)).toBe(text);
  });
});
