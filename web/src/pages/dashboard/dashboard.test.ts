// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), commandNames: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { CommandError } from '../../lib/commandError';
import { financialInsights, growthRate, projectNext, revenueGroups, trendOf } from './figures';
import {
  BOARD_IDS,
  defaultLayout,
  dropOnto,
  KPI_IDS,
  layoutStorageKey,
  moveAmongVisible,
  moveInOrder,
  normalizeLayout,
  readLayout,
  setHidden,
  toggleKpi,
  type BoardId,
} from './layout';
import { dashboardSections, loadSections, type SectionName } from './sections';

const invokeMock = vi.mocked(invoke);

describe('stored layout', () => {
  it('drops foreign ids, keeps one copy of each and appends new boards in catalogue order', () => {
    const layout = normalizeLayout({ order: ['topPatients', 'retiredBoard', 'kpis', 'topPatients'], hidden: ['kpis', 'retiredBoard'] });
    expect(layout.order.slice(0, 2)).toEqual(['topPatients', 'kpis']);
    expect(layout.order.slice(2)).toEqual(BOARD_IDS.filter((id) => id !== 'topPatients' && id !== 'kpis'));
    expect(new Set(layout.order).size).toBe(BOARD_IDS.length);
    expect(layout.hidden).toEqual(['kpis']);
  });

  it.each([
    ['a width of 4', { colSpans: { topPatients: 4 } }, {}],
    ['a width given as text', { colSpans: { topPatients: '2' } }, {}],
    ['a width of an unknown board', { colSpans: { nowhere: 2 } }, {}],
    ['a valid width', { colSpans: { topPatients: 2, monthlyTrends: 3 } }, { topPatients: 2, monthlyTrends: 3 }],
  ])('ignores %s unless it is 1, 2 or 3', (_case, stored, expected) => {
    expect(normalizeLayout(stored).colSpans).toEqual(expected);
  });

  it.each([
    ['no list', { options: { kpis: 'today' } }, [...KPI_IDS]],
    ['only unknown stats', { options: { kpis: ['ghost'] } }, [...KPI_IDS]],
    ['a chosen subset, in the fixed order', { options: { kpis: ['revenue', 'today', 'ghost'] } }, ['today', 'revenue']],
  ])('key stats with %s', (_case, stored, expected) => {
    expect(normalizeLayout(stored).options.kpis).toEqual(expected);
  });

  it('reads the member\'s own key, and the default for a missing or unreadable entry', () => {
    localStorage.clear();
    expect(layoutStorageKey('u-1')).toBe('talvenora_dashboard_layout_v1:u-1');
    expect(layoutStorageKey(null)).toBe('talvenora_dashboard_layout_v1:local');
    expect(readLayout('u-1')).toEqual(defaultLayout());
    localStorage.setItem(layoutStorageKey('u-1'), '{not json');
    expect(readLayout('u-1')).toEqual(defaultLayout());
    localStorage.setItem(layoutStorageKey('u-1'), JSON.stringify({ hidden: ['quickActions'] }));
    expect(readLayout('u-1').hidden).toEqual(['quickActions']);
    expect(readLayout('u-2').hidden).toEqual([]);
  });
});

describe('arranging boards', () => {
  const order = (ids: BoardId[]) => ({ ...defaultLayout(), order: [...ids, ...BOARD_IDS.filter((id) => !ids.includes(id))] });

  it('the board menu skips hidden neighbours and stops at either end', () => {
    const layout = setHidden(order(['kpis', 'todaysSchedule', 'followups', 'recallsDue']), 'followups', true);
    expect(moveAmongVisible(layout, 'recallsDue', -1).order.slice(0, 4)).toEqual(['kpis', 'recallsDue', 'followups', 'todaysSchedule']);
    expect(moveAmongVisible(layout, 'kpis', -1)).toBe(layout);
    const last = layout.order[layout.order.length - 1];
    expect(moveAmongVisible(layout, last, 1)).toBe(layout);
  });

  it('the customise dialog swaps with the neighbour in the full order', () => {
    const layout = setHidden(order(['kpis', 'todaysSchedule', 'followups']), 'todaysSchedule', true);
    expect(moveInOrder(layout, 'followups', -1).order.slice(0, 3)).toEqual(['kpis', 'followups', 'todaysSchedule']);
  });

  it('a drop takes the target\'s place; on itself or outside nothing changes', () => {
    const layout = order(['kpis', 'todaysSchedule', 'followups', 'recallsDue']);
    expect(dropOnto(layout, 'recallsDue', 'todaysSchedule').order.slice(0, 4)).toEqual(['kpis', 'recallsDue', 'todaysSchedule', 'followups']);
    expect(dropOnto(layout, 'todaysSchedule', 'recallsDue').order.slice(0, 4)).toEqual(['kpis', 'followups', 'recallsDue', 'todaysSchedule']);
    expect(dropOnto(layout, 'followups', 'followups')).toBe(layout);
    expect(dropOnto(layout, 'followups', null)).toBe(layout);
  });

  it('the last key stat cannot be turned off', () => {
    let layout = defaultLayout();
    for (const k of KPI_IDS.slice(1)) layout = toggleKpi(layout, k);
    expect(layout.options.kpis).toEqual(['totalPatients']);
    expect(toggleKpi(layout, 'totalPatients').options.kpis).toEqual(['totalPatients']);
    expect(toggleKpi(layout, 'revenue').options.kpis).toEqual(['totalPatients', 'revenue']);
  });
});

describe('financial figures', () => {
  it.each([
    [[10, 12, 14], 16],
    [[20, 10, 0], 0],
    [[], 0],
    [[7], 7],
  ])('projects %j to %d', (series, expected) => {
    expect(projectNext(series)).toBeCloseTo(expected, 9);
  });

  it('projects 10, 11, 13 along the least-squares line', () => {
    expect(projectNext([10, 11, 13])).toBeCloseTo(14.3333, 4);
  });

  it.each([
    [21, 20, 5, 'stable'],
    [22, 20, 10, 'up'],
    [18, 20, -10, 'down'],
    [3, 0, 100, 'up'],
    [0, 0, 0, 'stable'],
    [-5, -10, 50, 'up'],
  ])('%d against %d grows %d per cent, %s', (current, previous, rate, trend) => {
    expect(growthRate(current, previous)).toBeCloseTo(rate, 9);
    expect(trendOf(current, previous)).toBe(trend);
  });

  it('groups revenue per currency with the active one first and odd codes counted as active', () => {
    const groups = revenueGroups(
      [
        { currency: 'usd', amount: 100 },
        { currency: 'EUR', amount: 5 },
        { currency: null, amount: 20 },
        { currency: 'MXN', amount: 7 },
        { currency: 'US', amount: 30 },
      ],
      'MXN',
    );
    expect(groups).toEqual([
      { currency: 'MXN', amount: 57 },
      { currency: 'EUR', amount: 5 },
      { currency: 'USD', amount: 100 },
    ]);
  });

  it('insights compare the last two months and flag other currencies', () => {
    const month = (usd: number, cost: number, eur = 0) => ({
      month: 'm',
      revenue_by_currency: [{ currency: 'USD', amount: usd }, ...(eur ? [{ currency: 'EUR', amount: eur }] : [])],
      cost,
    });
    const insight = financialInsights([month(100, 50), month(0, 0), month(200, 50, 9)], 'USD');
    expect(insight).toMatchObject({ revenue: 200, lastRevenue: 0, profit: 150, lastProfit: 0, revenueGrowth: 100, revenueTrend: 'up', activeCurrencyOnly: true });
    expect(insight.margin).toBeCloseTo(75, 9);
    expect(insight.averageMargin).toBeCloseTo(62.5, 9);
    expect(financialInsights([], 'USD')).toMatchObject({ revenue: 0, margin: 0, averageMargin: 0, projectedRevenue: 0, activeCurrencyOnly: false });
  });
});

describe('loading sections', () => {
  beforeEach(() => invokeMock.mockReset());

  it('requests only what the member may see, and a command this build lacks is no failure', async () => {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'get_due_recare') throw new CommandError({ code: 'COMMAND_NOT_FOUND', text: 'Command get_due_recare not found', params: ['get_due_recare'] });
      if (command === 'get_appointments') throw new CommandError({ code: 'INTERNAL', text: 'Something went wrong.' });
      return [];
    });
    const stored: SectionName[] = [];
    const warn = vi.fn();
    const held = new Set(['patients:view', 'appointments:view']);
    const outcome = await loadSections(dashboardSections(new Date(2026, 4, 15, 10), 'u-1'), (p) => held.has(p), () => true, (name) => stored.push(name), warn);
    const asked = invokeMock.mock.calls.map((c) => c[0]);
    expect(asked.sort()).toEqual(['get_appointments', 'get_due_recare', 'get_pending_assignments', 'list_upcoming_followups']);
    expect(outcome).toEqual({ failed: ['today_appointments'] });
    expect(warn).toHaveBeenCalledTimes(1);
    expect(stored.sort()).toEqual(['pending_assignments', 'upcoming_followups']);
  });

  it('passes today\'s local dates and cuts the short lists to five', async () => {
    invokeMock.mockImplementation(async () => [1, 2, 3, 4, 5, 6, 7]);
    const now = new Date(2026, 4, 15, 10);
    const values: Record<string, unknown> = {};
    await loadSections(dashboardSections(now, null), () => true, () => true, (name, value) => (values[name] = value));
    const args = Object.fromEntries(invokeMock.mock.calls.map((c) => [c[0], c[1]]));
    expect(args.get_appointments).toEqual({ from: '2026-05-15', to: '2026-05-15', brief: true });
    expect(args.get_top_used_materials).toEqual({ limit: 5, dateFrom: '2026-04-15', dateTo: '2026-05-15' });
    expect(args.list_upcoming_followups).toEqual({ untilDate: new Date(2026, 4, 15, 23, 59, 59, 999).toISOString(), assignedToStaffId: null });
    expect(args.get_expiring_lots).toEqual({ daysAhead: 30 });
    expect('get_pending_assignments' in args).toBe(false);
    expect(values.upcoming_followups).toEqual([1, 2, 3, 4, 5]);
    expect(values.inventory_alerts).toHaveLength(7);
  });

  it('a load overtaken by a newer one stores nothing and reports nothing', async () => {
    invokeMock.mockImplementation(async () => []);
    const store = vi.fn();
    const warn = vi.fn();
    const outcome = await loadSections(dashboardSections(new Date(), 'u-1'), () => true, () => false, store, warn);
    expect(outcome).toEqual({ superseded: true });
    expect(store).not.toHaveBeenCalled();
    expect(warn).not.toHaveBeenCalled();
  });
});
