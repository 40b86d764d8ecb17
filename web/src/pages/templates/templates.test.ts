import { describe, expect, it } from 'vitest';
import { rejectsFractionalDispense } from './PrescriptionsPage';
import { saveNewTemplate } from './templateDialog';
import { addPendingMaterial, capacityTone, dayOffset, matchesTemplate, partialNoticeKey, refillsCount } from './templateLogic';

describe('template rules', () => {
  it('refuses fractions only on linked lines counted in pieces', () => {
    const cases: [string | null, boolean, number, boolean][] = [
      ['box', true, 0.5, true],
      ['box', false, 0.5, false],
      ['Unidad', true, 2, false],
      [' ML ', true, 0.5, false],
      [null, true, 1.5, true],
    ];
    for (const [unit, linked, qty, refused] of cases) expect(rejectsFractionalDispense(unit, linked, qty), `${unit} ${linked} ${qty}`).toBe(refused);
  });

  it('colours capacities and leaves no limit uncoloured', () => {
    expect([-1, 0, 1, 2, 3, 40].map(capacityTone)).toEqual(['none', 'red', 'yellow', 'yellow', 'green', 'green']);
  });

  it('searches name and description without regard to case or blanks', () => {
    const tpl = { name: 'Root Canal', description: 'Molar endodontics' };
    expect(matchesTemplate(tpl, '  canal ')).toBe(true);
    expect(matchesTemplate(tpl, 'MOLAR')).toBe(true);
    expect(matchesTemplate({ name: 'Crown', description: null }, 'molar')).toBe(false);
  });

  it('reads days and refills as stored', () => {
    expect(['', '-1', '2.6', 'x'].map(dayOffset)).toEqual([null, null, 3, null]);
    expect(['-3', '2.7', '', 'x'].map(refillsCount)).toEqual([0, 2, 0, 0]);
  });

  it('sums an item listed twice before the template exists', () => {
    const gauze = { inventory_item_id: 'g', item_name: 'Gauze', item_unit: 'box', planned_quantity: 2 };
    const list = addPendingMaterial(addPendingMaterial([], gauze), { ...gauze, planned_quantity: 3 });
    expect(list).toEqual([{ ...gauze, planned_quantity: 5 }]);
    expect(addPendingMaterial(list, { ...gauze, inventory_item_id: 'b' })).toHaveLength(2);
  });

  it('explains a partly saved template by how many entries failed', () => {
    const keys = { only: 'only', single: 'single', many: 'many' };
    expect([partialNoticeKey(1, 1, keys), partialNoticeKey(1, 3, keys), partialNoticeKey(2, 3, keys)]).toEqual(['only', 'single', 'many']);
  });
});

describe('saving a new template with its entries', () => {
  it('keeps the failed entries and updates the same template on the next Save', async () => {
    const calls: [string, unknown][] = [];
    const invoke = async <T,>(command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      return { id: 'tpl-1' } as T;
    };
    const notices: string[] = [];
    const toast = { error: (title: string, m?: string) => notices.push(`${title}|${m}`), warning: (title: string, m?: string) => notices.push(`${title}|${m}`) };
    const refused = new Set(['Bur']);
    const job = (entries: string[]) => ({
      created: created,
      input: { name: 'Crown' },
      createCommand: 'create_treatment_plan_template',
      updateCommand: 'update_treatment_plan_template',
      entries,
      addEntry: async (templateId: string, name: string) => {
        calls.push(['add', { templateId, name }]);
        if (refused.has(name)) throw new Error('FOREIGN KEY constraint failed');
      },
      entryName: (name: string) => name,
      texts: { failed: 'failed', partialTitle: 'partial', partialKeys: { only: 'only {names}', single: 'single {names} of {total}', many: 'many' } },
    });
    const created = { current: null as string | null };
    const t = (key: string) => key;

    expect(await saveNewTemplate(job(['Gauze', 'Bur', 'Resin']), t, toast, invoke)).toEqual(['Bur']);
    expect(created.current).toBe('tpl-1');
    expect(notices).toEqual(['failed|Bur: FOREIGN KEY constraint failed', 'partial|single Bur of 3']);

    refused.clear();
    calls.length = 0;
    expect(await saveNewTemplate(job(['Bur']), t, toast, invoke)).toEqual([]);
    expect(calls).toEqual([
      ['update_treatment_plan_template', { templateId: 'tpl-1', input: { name: 'Crown' } }],
      ['add', { templateId: 'tpl-1', name: 'Bur' }],
    ]);
  });
});
