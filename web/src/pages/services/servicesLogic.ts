// The Services page's rules: search, capacity colours, the summary figures and
// what the forms send.
import { changedFields } from '../../components/changedFields';

export const SERVICES_PAGE_SIZE = 20;
export const DEFAULT_CATEGORY_COLOR = '#6366f1';

export type ServiceMaterial = {
  id: string;
  item_id: string;
  item_name: string;
  item_unit: string;
  quantity_needed: number;
  item_cost_per_unit: number;
  line_cost: number;
  item_quantity_in_stock: number;
  item_reserved_quantity: number;
};

export type ServiceWithMaterials = {
  id: string;
  name: string;
  description: string | null;
  category: string | null;
  default_duration: number | null;
  base_price: number;
  is_active: number | null;
  materials: ServiceMaterial[];
  total_material_cost: number;
  capacity: number | null;
  limiting_factor: string | null;
  created_at: string;
  updated_at: string;
};

export type ServiceCategory = { id: string; name: string; description: string | null; color: string | null; is_active: number | null };

export type ServiceForm = { name: string; description: string; category: string; default_duration: number; base_price: number };
export const EMPTY_SERVICE_FORM: ServiceForm = { name: '', description: '', category: '', default_duration: 30, base_price: 0 };

export type CategoryForm = { name: string; description: string; color: string };
export const EMPTY_CATEGORY_FORM: CategoryForm = { name: '', description: '', color: DEFAULT_CATEGORY_COLOR };

/** Services whose name, description or category holds the trimmed, lower-cased query. */
export function filterServices<T extends Pick<ServiceWithMaterials, 'name' | 'description' | 'category'>>(services: readonly T[], query: string): T[] {
  const q = query.trim().toLowerCase();
  if (q === '') return [...services];
  return services.filter((s) => [s.name, s.description, s.category].some((text) => (text ?? '').toLowerCase().includes(q)));
}

export type CapacityTone = 'none' | 'red' | 'orange' | 'yellow' | 'green';

/** null grey, 0 red, 1 to 4 orange, 5 to 9 yellow, 10 and more green. */
export function capacityTone(capacity: number | null): CapacityTone {
  if (capacity === null) return 'none';
  if (capacity <= 0) return 'red';
  if (capacity < 5) return 'orange';
  if (capacity < 10) return 'yellow';
  return 'green';
}

export const isLowCapacity = (s: Pick<ServiceWithMaterials, 'capacity'>) => s.capacity !== null && s.capacity < 5;

/** Total, low-capacity count and the number of distinct non-empty category names. */
export function summary(services: readonly ServiceWithMaterials[]) {
  const categories = new Set(services.map((s) => s.category ?? '').filter((c) => c !== ''));
  return { total: services.length, lowCapacity: services.filter(isLowCapacity).length, categories: categories.size };
}

/** A number typed in a field, or the fallback when it does not read as one. */
export function numberOr(text: string, fallback: number): number {
  const n = Number.parseFloat(text);
  return Number.isFinite(n) ? n : fallback;
}

export function serviceFormFrom(s: ServiceWithMaterials): ServiceForm {
  return {
    name: s.name,
    description: s.description ?? '',
    category: s.category ?? '',
    default_duration: s.default_duration ?? 30,
    base_price: s.base_price,
  };
}

export function categoryFormFrom(c: ServiceCategory): CategoryForm {
  return { name: c.name, description: c.description ?? '', color: c.color ?? '' };
}

/** The edited category fields that changed, an emptied text sent as null. */
export function categoryUpdateInput(opened: CategoryForm, form: CategoryForm): Record<string, string | null> {
  const changed = changedFields(opened, form);
  const input: Record<string, string | null> = {};
  for (const [key, value] of Object.entries(changed)) input[key] = key !== 'name' && value === '' ? null : (value as string);
  return input;
}

/** Items that can still be added: those not already materials of the service. */
export function addableItems<T extends { id: string }>(items: readonly T[], service: Pick<ServiceWithMaterials, 'materials'>): T[] {
  const used = new Set(service.materials.map((m) => m.item_id));
  return items.filter((i) => !used.has(i.id));
}
