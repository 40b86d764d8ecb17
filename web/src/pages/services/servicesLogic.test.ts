import { describe, expect, it } from 'vitest';
import {
  EMPTY_CATEGORY_FORM,
  addableItems,
  capacityTone,
  categoryUpdateInput,
  filterServices,
  numberOr,
  summary,
  type ServiceWithMaterials,
} from './servicesLogic';

const service = (over: Partial<ServiceWithMaterials>): ServiceWithMaterials => ({
  id: 's',
  name: 'Cleaning',
  description: null,
  category: null,
  default_duration: 30,
  base_price: 0,
  is_active: 1,
  materials: [],
  total_material_cost: 0,
  capacity: null,
  limiting_factor: null,
  created_at: '',
  updated_at: '',
  ...over,
});

describe('services page rules', () => {
  it('colours capacity by its band', () => {
    const bands: [number | null, string][] = [[null, 'none'], [0, 'red'], [1, 'orange'], [4, 'orange'], [5, 'yellow'], [9, 'yellow'], [10, 'green']];
    for (const [capacity, tone] of bands) expect(capacityTone(capacity), String(capacity)).toBe(tone);
  });

  it('counts low capacity and distinct non-empty categories', () => {
    const list = [
      service({ capacity: 4, category: 'Dental' }),
      service({ capacity: 5, category: 'Dental' }),
      service({ capacity: 0, category: '' }),
      service({ capacity: null, category: 'Consults' }),
    ];
    expect(summary(list)).toEqual({ total: 4, lowCapacity: 2, categories: 2 });
  });

  it('searches name, description and category with a trimmed, lower-cased query', () => {
    const list = [service({ id: 'a', name: 'Crown' }), service({ id: 'b', name: 'Scale', description: 'Deep CLEAN' }), service({ id: 'c', name: 'Polish', category: 'Hygiene' })];
    expect(filterServices(list, '  clean ').map((s) => s.id)).toEqual(['b']);
    expect(filterServices(list, 'HYG').map((s) => s.id)).toEqual(['c']);
    expect(filterServices(list, ' ').length).toBe(3);
  });

  it('reads typed numbers with a fallback', () => {
    expect(numberOr('45', 30)).toBe(45);
    expect(numberOr('', 30)).toBe(30);
    expect(numberOr('abc', 1)).toBe(1);
  });

  it('sends only changed category fields, emptied texts as null', () => {
    const opened = { name: 'Dental', description: 'Teeth', color: '#111111' };
    expect(categoryUpdateInput(opened, { ...opened, description: '' })).toEqual({ description: null });
    expect(categoryUpdateInput(EMPTY_CATEGORY_FORM, { ...EMPTY_CATEGORY_FORM, name: 'X', color: '' })).toEqual({ name: 'X', color: null });
  });

  it('offers only items not yet attached', () => {
    const s = service({ materials: [{ item_id: 'b' } as ServiceWithMaterials['materials'][number]] });
    expect(addableItems([{ id: 'a' }, { id: 'b' }], s).map((i) => i.id)).toEqual(['a']);
  });
});

describe('service results of the global search', () => {
  it('answers the first five services whose name holds the query, with price and description', async () => {
    const { serviceResults } = await import('./searchSource');
    const hits = Array.from({ length: 7 }, (_, i) => ({ id: `s${i}`, name: `Cleaning ${i}`, base_price: 10 * i, description: i === 1 ? 'Deep' : null }));
    const results = serviceResults([{ id: 'x', name: 'Crown', base_price: 1 }, ...hits], ' CLEAN ');
    expect(results.map((r) => r.id)).toEqual(['s0', 's1', 's2', 's3', 's4']);
    expect(results[1]).toMatchObject({ type: 'service', title: 'Cleaning 1', href: '/services' });
    expect(results[1].subtitle).toMatch(/10\.00 - Deep$/);
    expect(results[0].subtitle).not.toContain(' - ');
  });
});
