import { describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { searchAll, type Source } from './GlobalSearch';
import {
  combineResults,
  filterQuickActions,
  moveSelection,
  patientResults,
  visibleQuickActions,
  type QuickActionContext,
  type SearchResult,
} from './searchLogic';

const t = (key: string, fallback?: string) => ({ 'search.patient': 'Patient' })[key] ?? fallback ?? key;

describe('global search results', () => {
  it('titles patients by name with e-mail, else phone, else the word Patient beneath', () => {
    const results = patientResults(
      [
        { id: 'a', first_name: 'Ana', last_name: 'López', email: 'ana@example.com', phone: '555' },
        { id: 'b', first_name: 'Bruno', last_name: 'Díaz', email: '', phone: '5559876543' },
        { id: 'c', first_name: 'Carla', last_name: 'Ruiz', email: null, phone: null },
      ],
      t,
    );
    expect(results.map((r) => [r.title, r.subtitle, r.href])).toEqual([
      ['Ana López', 'ana@example.com', '/patients/a'],
      ['Bruno Díaz', '5559876543', '/patients/b'],
      ['Carla Ruiz', 'Patient', '/patients/c'],
    ]);
  });

  it('keeps the first fifteen results in source order', () => {
    const make = (type: SearchResult['type'], n: number) =>
      Array.from({ length: n }, (_, i) => ({ type, id: `${type}${i}`, title: '', subtitle: '', href: '/' }));
    const out = combineResults([make('patient', 20), make('service', 5)]);
    expect(out).toHaveLength(15);
    expect(out.every((r) => r.type === 'patient')).toBe(true);
  });

  const source = (run: Source['run'], permission?: string): Source => ({ page: '/x', permission, run });
  const hit = (id: string): SearchResult => ({ type: 'patient', id, title: id, subtitle: '', href: `/patients/${id}` });

  it('counts a failing source as empty and marks the search as partly failed', async () => {
    const outcome = await searchAll('an', t, () => true, [
      source(async () => [hit('a')]),
      source(async () => {
        throw new Error('boom');
      }),
    ]);
    expect(outcome.results.map((r) => r.id)).toEqual(['a']);
    expect(outcome.failed).toBe(true);
  });

  it('never runs a source the member may not read', async () => {
    const run = vi.fn(async () => [hit('x')]);
    const outcome = await searchAll('an', t, (s) => s.permission !== 'billing:view', [source(run, 'billing:view')]);
    expect(run).not.toHaveBeenCalled();
    expect(outcome).toEqual({ results: [], failed: false });
  });

  it('moves the selection with the arrows and stops at the ends', () => {
    expect(moveSelection(0, 'ArrowUp', 3)).toBe(0);
    expect(moveSelection(1, 'ArrowDown', 3)).toBe(2);
    expect(moveSelection(2, 'ArrowDown', 3)).toBe(2);
    expect(moveSelection(0, 'ArrowDown', 0)).toBe(0);
  });
});

describe('quick actions', () => {
  const everything: QuickActionContext = {
    specialties: ['general'],
    canView: () => true,
    hasPermission: () => true,
    pageExists: () => true,
  };
  const ids = (ctx: Partial<QuickActionContext>) => visibleQuickActions({ ...everything, ...ctx }).map((a) => a.id);

  it('offers the specialty pages only to practices of that specialty', () => {
    expect(ids({})).not.toContain('nav-odontogram');
    expect(ids({ specialties: ['dental'] })).toContain('nav-odontogram');
    expect(ids({ specialties: ['pediatrics', 'physiotherapy'] })).toEqual(expect.arrayContaining(['nav-growth', 'nav-physio-progress']));
  });

  it('hides the clinical pages from a member without records:view', () => {
    const recordsRoutes = ['/records', '/trends', '/treatment-plans', '/documents', '/odontogram'];
    const shown = ids({ specialties: ['dental'], canView: (path) => !recordsRoutes.includes(path) });
    for (const id of ['nav-records', 'nav-trends', 'nav-treatment-plans', 'nav-documents', 'nav-odontogram']) {
      expect(shown).not.toContain(id);
    }
    expect(shown).toContain('nav-patients');
  });

  it('needs the create permissions for the new-record actions, and the page for every target', () => {
    expect(ids({ hasPermission: (p) => p !== 'patients:create' })).not.toContain('action-new-patient');
    const onlyPatients = ids({ pageExists: (path) => path === '/patients' });
    expect(onlyPatients).toEqual(['nav-patients', 'action-new-patient', 'settings-appearance']);
  });

  it('filters by title, description or category', () => {
    const actions = [
      { title: 'Go to Settings', description: 'Practice, preferences', category: 'navigation' },
      { title: 'Toggle Dark Mode', description: 'Switch theme', category: 'settings' },
      { title: 'Go to Patients', description: 'Find patients', category: 'navigation' },
    ];
    expect(filterQuickActions(actions, 'SETTINGS').map((a) => a.title)).toEqual(['Go to Settings', 'Toggle Dark Mode']);
    expect(filterQuickActions(actions, 'find').map((a) => a.title)).toEqual(['Go to Patients']);
    expect(filterQuickActions(actions, '  ')).toHaveLength(3);
  });
});
