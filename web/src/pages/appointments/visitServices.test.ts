import { describe, expect, it } from 'vitest';
import { canAddService, readFee, repeatedServices, serviceOptionLabel, strandedMaterials, totalServiceFees, type PlannedMaterial, type ServiceLine } from './visitServices';

const line = (id: string, service_id: string, service_fee: number): ServiceLine => ({ id, service_id, service_name: service_id, service_fee });
const material = (id: string): PlannedMaterial => ({ id, item_id: 'i', item_name: 'Gauze', item_unit: 'box', quantity_planned: 2, item_cost_per_unit: 3, line_cost: 6 });

describe('visit services', () => {
  it.each([
    ['', '50', false],
    ['s-1', '', false],
    ['s-1', 'abc', false],
    ['s-1', '0', false],
    ['s-1', '-5', false],
    ['s-1', '0.01', true],
  ])('service %j with fee %j can be added: %s', (service, fee, expected) => {
    expect(canAddService(service, fee)).toBe(expected);
  });

  it('reads an unreadable fee as 0', () => {
    expect(readFee('')).toBe(0);
    expect(readFee('x')).toBe(0);
    expect(readFee('12.5')).toBe(12.5);
  });

  it('totals the fees and marks services on the visit more than once', () => {
    const lines = [line('l1', 'cleaning', 40), line('l2', 'xray', 25.5), line('l3', 'cleaning', 40), line('l4', 'bad', Number.NaN)];
    expect(totalServiceFees(lines)).toBe(105.5);
    expect([...repeatedServices(lines)]).toEqual(['cleaning']);
    expect(totalServiceFees([])).toBe(0);
  });

  it('labels a catalogue service with its base price', () => {
    expect(serviceOptionLabel({ id: 's', name: 'Cleaning', base_price: 45 })).toBe('Cleaning - $45');
  });

  it('offers clearing only when a removal released nothing and materials remain', () => {
    expect(strandedMaterials({ provenance_rows: 0 }, [material('a'), material('b')])).toBe(2);
    expect(strandedMaterials({ provenance_rows: 0 }, [])).toBeNull();
    expect(strandedMaterials({ provenance_rows: 3 }, [material('a')])).toBeNull();
  });
});
