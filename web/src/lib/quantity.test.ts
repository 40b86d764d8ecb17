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
    // The sample data stores Spanish names; each reads in the reader's language.
    ['es', 250, 'pieza', '250 piezas'],
    ['en', 250, 'pieza', '250 pieces'],
    ['es', 1, 'piezas', '1 pieza'],
    ['es', 80, 'cápsula', '80 cápsulas'],
    ['en', 1, 'Cápsula', '1 capsule'],
    ['es', 75, 'rollo', '75 rollos'],
    ['en', 75, 'rollo', '75 rolls'],
    ['es', 150, 'tableta', '150 tabletas'],
    ['es', 2, 'par', '2 pares'],
    ['es', 40, 'dosis', '40 dosis'],
    ['en', 1, 'dosis', '1 dose'],
    ['es', 10, 'litro', '10 litros'],
    ['en', 2.5, 'l', '2.5 l'],
    ['en', 3, 'ampolleta', '3 ampolleta'],
  ] as const)('%s: %s %s reads "%s"', (language, quantity, unit, text) => {
    expect(quantityWithUnit(translatorFor(language), quantity, unit)).toBe(text);
  });
});
