// The dashboard's boards and the member's arrangement of them, as kept in
// this computer's web storage.

import { readStored, writeStored } from '../../lib/storage';

export const BOARDS = [
  { id: 'kpis', titleKey: 'dashboard.board.kpis', width: 3 },
  { id: 'todaysSchedule', titleKey: 'dashboard.todaysSchedule', width: 2 },
  { id: 'pendingAssignments', titleKey: 'dashboard.pendingAssignments', width: 1 },
  { id: 'followups', titleKey: 'dashboard.upcomingFollowups', width: 1 },
  { id: 'recallsDue', titleKey: 'dashboard.recallsDue', width: 1 },
  { id: 'inventoryAlerts', titleKey: 'dashboard.inventoryAlerts', width: 1 },
  { id: 'expiringLots', titleKey: 'dashboard.expiringLots', width: 1 },
  { id: 'quickActions', titleKey: 'dashboard.quickActions', width: 2 },
  { id: 'financialInsights', titleKey: 'dashboard.financialInsights', width: 3 },
  { id: 'monthlyTrends', titleKey: 'dashboard.monthlyTrends', width: 1 },
  { id: 'serviceCapacity', titleKey: 'dashboard.serviceCapacity', width: 1 },
  { id: 'topAppointmentTypes', titleKey: 'dashboard.topAppointmentTypes', width: 1 },
  { id: 'topPatients', titleKey: 'dashboard.topPatients', width: 1 },
  { id: 'topMaterials', titleKey: 'dashboard.topMaterialsUsed', width: 1 },
  { id: 'upcomingReservations', titleKey: 'dashboard.upcomingReservations', width: 1 },
  { id: 'materialUsageTrends', titleKey: 'dashboard.materialUsageTrends', width: 1 },
] as const;

export type BoardId = (typeof BOARDS)[number]['id'];
export type ColSpan = 1 | 2 | 3;

export const BOARD_IDS: readonly BoardId[] = BOARDS.map((b) => b.id);
export const KPI_IDS = ['totalPatients', 'today', 'thisWeek', 'completed', 'revenue', 'netProfit'] as const;
export type KpiId = (typeof KPI_IDS)[number];

export type DashboardLayout = {
  order: BoardId[];
  hidden: BoardId[];
  options: { kpis: KpiId[] };
  colSpans: Partial<Record<BoardId, ColSpan>>;
};

export const LAYOUT_KEY_PREFIX = 'talvenora_dashboard_layout_v1';

export function layoutStorageKey(userId: string | null | undefined): string {
  return `${LAYOUT_KEY_PREFIX}:${userId || 'local'}`;
}

export function defaultLayout(): DashboardLayout {
  return { order: [...BOARD_IDS], hidden: [], options: { kpis: [...KPI_IDS] }, colSpans: {} };
}

const isBoard = (value: unknown): value is BoardId => typeof value === 'string' && (BOARD_IDS as readonly string[]).includes(value);
const isKpi = (value: unknown): value is KpiId => typeof value === 'string' && (KPI_IDS as readonly string[]).includes(value);
const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** A stored layout made whole: unknown ids dropped, each board once with new
 *  boards appended in catalogue order, at least one key stat, widths 1 to 3 only. */
export function normalizeLayout(stored: unknown): DashboardLayout {
  if (!isRecord(stored)) return defaultLayout();
  const order: BoardId[] = [];
  for (const id of Array.isArray(stored.order) ? stored.order : []) if (isBoard(id) && !order.includes(id)) order.push(id);
  for (const id of BOARD_IDS) if (!order.includes(id)) order.push(id);
  const hidden = Array.isArray(stored.hidden) ? [...new Set(stored.hidden.filter(isBoard))] : [];
  const storedKpis = isRecord(stored.options) ? stored.options.kpis : undefined;
  const kpis = Array.isArray(storedKpis) ? KPI_IDS.filter((k) => storedKpis.some((s) => s === k && isKpi(s))) : [];
  const colSpans: Partial<Record<BoardId, ColSpan>> = {};
  if (isRecord(stored.colSpans)) {
    for (const [id, span] of Object.entries(stored.colSpans)) if (isBoard(id) && (span === 1 || span === 2 || span === 3)) colSpans[id] = span;
  }
  return { order, hidden, options: { kpis: kpis.length > 0 ? kpis : [...KPI_IDS] }, colSpans };
}

/** The member's layout; the default when none is stored or it is unreadable. */
export function readLayout(userId: string | null | undefined): DashboardLayout {
  const text = readStored(layoutStorageKey(userId));
  if (text === null) return defaultLayout();
  try {
    return normalizeLayout(JSON.parse(text));
  } catch {
    return defaultLayout();
  }
}

/** Stores the layout; a storage failure is ignored (the layout still applies now). */
export function writeLayout(userId: string | null | undefined, layout: DashboardLayout): void {
  writeStored(layoutStorageKey(userId), JSON.stringify(layout));
}

export function boardWidth(layout: DashboardLayout, id: BoardId): ColSpan {
  const board = BOARDS.find((b) => b.id === id)!;
  if (id === 'kpis') return board.width;
  return layout.colSpans[id] ?? board.width;
}

export const visibleBoards = (layout: DashboardLayout): BoardId[] => layout.order.filter((id) => !layout.hidden.includes(id));

function swapped(order: readonly BoardId[], a: number, b: number): BoardId[] {
  const next = [...order];
  [next[a], next[b]] = [next[b], next[a]];
  return next;
}

/** The board menu's move: swaps with the nearest visible neighbour; nothing at either end. */
export function moveAmongVisible(layout: DashboardLayout, id: BoardId, direction: -1 | 1): DashboardLayout {
  const from = layout.order.indexOf(id);
  let to = from + direction;
  while (to >= 0 && to < layout.order.length && layout.hidden.includes(layout.order[to])) to += direction;
  if (from < 0 || to < 0 || to >= layout.order.length) return layout;
  return { ...layout, order: swapped(layout.order, from, to) };
}

/** The customise dialog's move: swaps with the neighbour in the full order. */
export function moveInOrder(layout: DashboardLayout, id: BoardId, direction: -1 | 1): DashboardLayout {
  const from = layout.order.indexOf(id);
  const to = from + direction;
  if (from < 0 || to < 0 || to >= layout.order.length) return layout;
  return { ...layout, order: swapped(layout.order, from, to) };
}

/** Dropping `dragged` on `target`: it leaves its place and takes the
 *  target's index, as the sortable grid previews it (dragged up, it lands just
 *  before the target; dragged down, just after). Dropping on itself or on nothing changes nothing. */
export function dropOnto(layout: DashboardLayout, dragged: BoardId, target: BoardId | null): DashboardLayout {
  if (!target || dragged === target) return layout;
  const from = layout.order.indexOf(dragged);
  const at = layout.order.indexOf(target);
  if (from < 0 || at < 0) return layout;
  const order = layout.order.filter((id) => id !== dragged);
  order.splice(at, 0, dragged);
  return { ...layout, order };
}

export function setHidden(layout: DashboardLayout, id: BoardId, hidden: boolean): DashboardLayout {
  const rest = layout.hidden.filter((h) => h !== id);
  return { ...layout, hidden: hidden ? [...rest, id] : rest };
}

export function setColSpan(layout: DashboardLayout, id: BoardId, span: ColSpan): DashboardLayout {
  return { ...layout, colSpans: { ...layout.colSpans, [id]: span } };
}

/** Turns a key stat on or off; the last one shown stays on. */
export function toggleKpi(layout: DashboardLayout, kpi: KpiId): DashboardLayout {
  const shown = layout.options.kpis;
  if (shown.includes(kpi)) {
    if (shown.length === 1) return layout;
    return { ...layout, options: { kpis: shown.filter((k) => k !== kpi) } };
  }
  return { ...layout, options: { kpis: KPI_IDS.filter((k) => k === kpi || shown.includes(k)) } };
}
