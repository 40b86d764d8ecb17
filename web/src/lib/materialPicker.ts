// The inventory-item picker for materials: what each item has available.
import { fillPlaceholders } from '../i18n/lookup';
import { availableStock } from './quantity';

export type PickerItem = { id: string; name: string; unit: string; quantity_in_stock?: number | null; reserved_quantity?: number | null };
export type PickerEntry<T extends PickerItem = PickerItem> = { item: T; available: number; depleted: boolean };

/** The items as entries: those with stock available first, each group by name in the locale's order. */
export function pickerEntries<T extends PickerItem>(items: readonly T[], locale?: string): PickerEntry<T>[] {
  const collator = new Intl.Collator(locale);
  const entries = items.map((item) => {
    const available = availableStock(item);
    return { item, available, depleted: available <= 0 };
  });
  return entries.sort((a, b) => Number(a.depleted) - Number(b.depleted) || collator.compare(a.item.name, b.item.name));
}

/** The option text of an entry: "{name}", "{unit}" and "{n}" filled into the available or the depleted text. */
export function pickerOptionLabel(
  entry: PickerEntry,
  texts: { available: string; depleted: string },
  formatQuantity: (n: number) => string,
): string {
  const template = entry.depleted ? texts.depleted : texts.available;
  return fillPlaceholders(template, { name: entry.item.name, unit: entry.item.unit, n: formatQuantity(entry.available) });
}
