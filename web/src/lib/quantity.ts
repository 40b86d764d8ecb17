// Units of count and how quantities of stock are written.

import type { Translate } from '../i18n/lookup';

/** Units whose quantities may have decimals (English and Spanish forms). */
const MEASURED_UNITS: ReadonlySet<string> = new Set([
  'g', 'gram', 'grams', 'gramo', 'gramos',
  'kg', 'kilogram', 'kilograms', 'kilo', 'kilos', 'kilogramo', 'kilogramos',
  'mg', 'milligram', 'milligrams', 'miligramo', 'miligramos',
  'mcg', 'microgram', 'micrograms', 'microgramo', 'microgramos', 'ug',
  'ml', 'milliliter', 'milliliters', 'mililitro', 'mililitros',
  'l', 'liter', 'liters', 'litro', 'litros',
  'oz', 'ounce', 'ounces', 'onza', 'onzas',
  'lb', 'pound', 'pounds', 'libra', 'libras',
  'cm', 'centimeter', 'centimeters', 'centimetro', 'centimetros',
  'mm', 'millimeter', 'millimeters', 'milimetro', 'milimetros',
  'm', 'meter', 'meters', 'metro', 'metros',
]);

/** Whether quantities in this unit may have decimals; every other unit counts whole pieces. */
export function isMeasuredUnit(unit: string | null | undefined): boolean {
  if (!unit) return false;
  return MEASURED_UNITS.has(unit.trim().toLowerCase());
}

/** "0" for a missing value or NaN, integers as written, else at most two decimals without trailing zeros. */
export function formatQuantity(value: number | null | undefined): string {
  if (value === null || value === undefined || Number.isNaN(value)) return '0';
  if (Number.isInteger(value)) return String(value);
  const text = value.toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
  return text === '-0' ? '0' : text;
}

/** A quantity typed for an item: whole pieces for a unit that is not measured. */
export function quantityForUnit(value: number, unit: string | null | undefined): number {
  if (!Number.isFinite(value)) return 0;
  return isMeasuredUnit(unit) ? value : Math.trunc(value);
}

type StockFigures = { quantity_in_stock?: number | null; reserved_quantity?: number | null };

/** Stock less what is reserved, never below 0; figures that are missing or not finite count 0. */
export function availableStock(item: StockFigures): number {
  const stock = typeof item.quantity_in_stock === 'number' && Number.isFinite(item.quantity_in_stock) ? item.quantity_in_stock : 0;
  const reserved = typeof item.reserved_quantity === 'number' && Number.isFinite(item.reserved_quantity) ? item.reserved_quantity : 0;
  return Math.max(0, stock - reserved);
}

/** Units of count known by name, in the words a practice stores them (the
 *  item form's English names, the sample data's Spanish ones, either
 *  number), each under the key of its dictionary names. */
const KNOWN_UNITS: ReadonlyMap<string, string> = new Map(
  Object.entries({
    unit: ['unit', 'units', 'unidad', 'unidades'],
    box: ['box', 'boxes', 'caja', 'cajas'],
    pack: ['pack', 'packs', 'paquete', 'paquetes'],
    pair: ['pair', 'pairs', 'par', 'pares'],
    piece: ['piece', 'pieces', 'pieza', 'piezas'],
    tablet: ['tablet', 'tablets', 'tableta', 'tabletas'],
    capsule: ['capsule', 'capsules', 'cápsula', 'cápsulas', 'capsula', 'capsulas'],
    bottle: ['bottle', 'bottles', 'frasco', 'frascos'],
    roll: ['roll', 'rolls', 'rollo', 'rollos'],
    dose: ['dose', 'doses', 'dosis'],
    liter: ['liter', 'liters', 'litre', 'litres', 'litro', 'litros'],
  }).flatMap(([key, names]) => names.map((name) => [name, key] as const)),
);

/** A unit's name as it reads beside a quantity: a known unit in the reader's
 *  language, singular for exactly 1 and plural otherwise ("1 piece",
 *  "16 pieces", "250 piezas"); a symbol (ml, g) or a unit the practice typed
 *  itself as it is stored. */
export function unitName(t: Translate, unit: string | null | undefined, quantity: number | null | undefined): string {
  const stored = unit ?? '';
  const key = KNOWN_UNITS.get(stored.trim().normalize('NFC').toLowerCase());
  if (!key) return stored;
  const one = quantity !== null && quantity !== undefined && Math.abs(quantity) === 1;
  return t(`inventory.unitCount.${key}${one ? 'One' : ''}`, stored);
}

/** A quantity with its unit ("16 pieces", "2.5 ml"); the number as formatQuantity writes it. */
export function quantityWithUnit(t: Translate, quantity: number | null | undefined, unit: string | null | undefined): string {
  const name = unitName(t, unit, quantity);
  const figure = formatQuantity(quantity);
  return name ? `${figure} ${name}` : figure;
}
