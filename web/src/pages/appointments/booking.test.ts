import { describe, expect, it } from 'vitest';
import { endAfter, endFromServices, endKeepingLength, plannedMaterialsToReserve, templateMaterialLines, totalSelectedFees, withService, type PlannedRow } from './booking';
import { book, createInput, newFormValues, type Appointment, type BookingExtras, type PendingCreate } from './schedule';

const appt = (over: Partial<Appointment>): Appointment =>
  ({ id: 'a', patient_id: 'p1', date: '2026-03-02', start_time: '09:00', end_time: '10:00', status: 'scheduled', appointment_type: 'consultation', ...over }) as Appointment;

/** A core that keeps what the booking steps write, refuses a second line of
 *  the same service as the real one does, and fails the steps it is told to. */
function fakeCore() {
  const state = {
    creates: 0,
    lines: new Map<string, string[]>(),
    planned: new Map<string, { item: string; qty: number }[]>(),
    reserved: 0,
    attachedTemplate: new Map<string, number>(),
  };
  let fail: ((command: string, input: Record<string, unknown>) => string | null) | null = null;
  const ids = ['root', 's2', 's3'];
  const invoke = async <T>(command: string, args: Record<string, unknown>): Promise<T> => {
    const input = (args.input ?? {}) as Record<string, unknown>;
    const refusal = fail?.(command, input) ?? null;
    if (refusal) throw new Error(refusal);
    switch (command) {
      case 'create_recurring_appointments': {
        state.creates += 1;
        const series = ids.map((id, i) => appt({ id, date: `2026-03-${String(2 + 7 * i).padStart(2, '0')}` }));
        if (input.treatment_plan_template_id) series.forEach((a, i) => state.attachedTemplate.set(a.id, i + 1));
        return { parent_id: 'root', appointments: series } as T;
      }
      case 'get_appointment':
        return appt({ id: String(args.id) }) as T;
      case 'add_service_to_appointment': {
        const list = state.lines.get(String(input.appointment_id)) ?? [];
        if (list.includes(String(input.service_id))) throw new Error('This service is already on this appointment.');
        state.lines.set(String(input.appointment_id), [...list, String(input.service_id)]);
        return {} as T;
      }
      case 'add_planned_material': {
        const list = state.planned.get(String(input.appointment_id)) ?? [];
        state.planned.set(String(input.appointment_id), [...list, { item: String(input.item_id), qty: Number(input.quantity_planned) }]);
        state.reserved += Number(input.quantity_planned);
        return {} as T;
      }
      default:
        throw new Error(`Command ${command} not found`);
    }
  };
  return { state, invoke, failWith: (f: typeof fail) => (fail = f) };
}

describe('booking a series with services, planned materials and a template', () => {
  const input = createInput(
    { ...newFormValues('2026-03-02', 'p1'), recurrence_pattern: 'weekly', recurrence_count: 3, treatment_plan_template_id: 'tpl' },
    'me',
    true,
  );
  const extras: BookingExtras = {
    services: [
      { service_id: 'cleaning', service_fee: 40 },
      { service_id: 'xray', service_fee: 25.5 },
    ],
    materials: [{ item_id: 'gauze', quantity: 2 }],
    addedBy: 'me',
  };

  it.each([
    ['a service line', (c: string, i: Record<string, unknown>) => (c === 'add_service_to_appointment' && i.appointment_id === 's2' && i.service_id === 'xray' ? 'database is locked' : null)],
    ['a planned material', (c: string, i: Record<string, unknown>) => (c === 'add_planned_material' && i.appointment_id === 's3' ? 'Insufficient available stock. Available: 1 unit' : null)],
    ['the template', (c: string) => (c === 'create_recurring_appointments' ? 'This treatment plan template is no longer available.' : null)],
  ])('when %s fails, the retry finishes every occurrence and adds nothing twice', async (_, failure) => {
    const core = fakeCore();
    let pending: PendingCreate | null = null;
    const steps = {
      invoke: core.invoke,
      keep: (p: PendingCreate) => {
        pending = p;
      },
    };
    core.failWith(failure);
    await expect(book(input, pending, steps, extras)).rejects.toThrow();
    core.failWith(null);
    const parent = await book(input, pending, steps, extras);

    expect(parent.id).toBe('root');
    expect(core.state.creates).toBe(1);
    for (const id of ['root', 's2', 's3']) {
      expect(core.state.lines.get(id)).toEqual(['cleaning', 'xray']);
      expect(core.state.planned.get(id)).toEqual([{ item: 'gauze', qty: 2 }]);
    }
    expect(core.state.reserved).toBe(6);
    expect([...core.state.attachedTemplate.values()]).toEqual([1, 2, 3]);
  });

  it('sends no single service when priced lines are chosen, and the chosen one otherwise', () => {
    const v = { ...newFormValues('2026-03-02', 'p1'), service_id: 'cleaning' };
    expect(createInput(v, null, true).service_id).toBeNull();
    expect(createInput(v, null, false).service_id).toBe('cleaning');
  });

  it('books a single appointment with its lines on that appointment only', async () => {
    const lines: unknown[] = [];
    const invoke = async <T>(command: string, args: Record<string, unknown>): Promise<T> => {
      if (command === 'create_appointment') return appt({ id: 'one' }) as T;
      lines.push([command, (args.input as Record<string, unknown>).appointment_id]);
      return {} as T;
    };
    await book(createInput(newFormValues('2026-03-02', 'p1'), null, true), null, { invoke, keep: () => {} }, extras);
    expect(lines).toEqual([
      ['add_service_to_appointment', 'one'],
      ['add_service_to_appointment', 'one'],
      ['add_planned_material', 'one'],
    ]);
  });
});

describe('the booking form lists', () => {
  const row = (item_id: string, quantity: string): PlannedRow => ({ id: `${item_id}-${quantity}`, item_id, quantity });
  const units: Record<string, string> = { gauze: 'piece', gel: 'ml' };

  it('plans rows with an item and a quantity above 0, summed per item in first-seen order, pieces whole', () => {
    const rows = [row('gel', '1.25'), row('gauze', '2.7'), row('', '5'), row('gauze', '0'), row('gauze', '-3'), row('gel', 'abc'), row('gel', '0.5'), row('gauze', '1')];
    expect(plannedMaterialsToReserve(rows, (id) => units[id])).toEqual([
      { item_id: 'gel', quantity: 1.75 },
      { item_id: 'gauze', quantity: 3 },
    ]);
  });

  it('adds a service once at its base price and totals the fees typed, unreadable ones as 0', () => {
    const once = withService([], { id: 's1', name: 'Cleaning', base_price: 40, default_duration: 30 });
    expect(once).toEqual([{ service_id: 's1', service_name: 'Cleaning', service_fee: '40' }]);
    expect(withService(once ?? [], { id: 's1', name: 'Cleaning', base_price: 40, default_duration: 30 })).toBeNull();
    expect(totalSelectedFees([...(once ?? []), { service_id: 's2', service_name: 'X', service_fee: '12.5' }, { service_id: 's3', service_name: 'Y', service_fee: '' }])).toBe(52.5);
  });

  it.each([
    ['09:00', 45, '09:45'],
    ['10:30', 90, '12:00'],
    ['23:30', 30, '23:59'],
    ['22:00', 600, '23:59'],
    ['', 30, null],
  ])('a service of %s plus %i minutes ends at %s', (start, minutes, end) => {
    expect(endAfter(start, minutes)).toBe(end);
  });

  it.each([
    ['a one-hour visit moved later', '13:00', '14:00', '17:30', '18:30'],
    ['moved earlier', '13:00', '13:45', '08:15', '09:00'],
    ['moved near midnight stops at 23:59', '13:00', '14:00', '23:30', '23:59'],
    ['an end not after the start stays', '14:00', '13:00', '17:30', null],
    ['a start cleared stays', '13:00', '14:00', '', null],
    ['no old start stays', '', '14:00', '17:30', null],
  ])('moving the start: %s', (_name, oldStart, oldEnd, newStart, end) => {
    expect(endKeepingLength(oldStart, oldEnd, newStart)).toBe(end);
  });

  describe('the end a booking takes from its services', () => {
    const catalogue = [
      { id: 'fill', name: 'Resin filling', base_price: 900, default_duration: 45 },
      { id: 'clean', name: 'Cleaning', base_price: 400, default_duration: 30 },
      { id: 'xray', name: 'X-ray', base_price: 200, default_duration: null },
      { id: 'gone', name: 'Retired', base_price: 100, default_duration: 0 },
    ];
    const chosen = (...ids: string[]) => ids.map((id) => ({ service_id: id, service_name: id, service_fee: '0' }));
    it.each([
      ['one 45-minute service', '10:00', ['fill'], '10:45'],
      ['two services add up', '10:00', ['fill', 'clean'], '11:15'],
      ['a service without a duration adds nothing', '10:00', ['fill', 'xray'], '10:45'],
      ['late in the day stops at 23:59', '23:00', ['fill', 'clean'], '23:59'],
      ['no service with a duration leaves the end alone', '10:00', ['xray', 'gone'], null],
      ['no services at all leaves the end alone', '10:00', [], null],
      ['a start not yet typed leaves the end alone', '', ['fill'], null],
      ['a service no longer in the catalogue adds nothing', '10:00', ['missing'], null],
    ])('%s', (_name, start, ids, end) => {
      expect(endFromServices(start, chosen(...ids), catalogue)).toBe(end);
    });
  });

  it('marks a template material short when less is available than one session plans', () => {
    const template = {
      id: 'tpl',
      name: 'Root canal',
      expected_sessions: 3,
      materials: [
        { inventory_item_id: 'gauze', item_name: 'Gauze', item_unit: 'piece', planned_quantity: 4, available_stock: 99 },
        { inventory_item_id: 'gel', item_name: 'Gel', item_unit: 'ml', planned_quantity: 2 },
      ],
    };
    const items = [
      { id: 'gauze', name: 'Gauze', unit: 'piece', quantity_in_stock: 5, reserved_quantity: 2 },
      { id: 'gel', name: 'Gel', unit: 'ml', quantity_in_stock: 10, reserved_quantity: null },
    ];
    expect(templateMaterialLines(template, items).map((l) => [l.name, l.available, l.short])).toEqual([
      ['Gauze', 3, true],
      ['Gel', 10, false],
    ]);
  });
});
