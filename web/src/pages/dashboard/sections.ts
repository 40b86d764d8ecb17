// The dashboard's data sections: what each reads, which permission it needs,
// and the load that runs them together and keeps only the newest answers.

import { invokeCommand, isMissingCommand } from '../../lib/commands';
import { toDateKey } from '../../i18n/dates';
import { Permissions, type Permission } from '../../lib/permissions';
import { loadPatientNames } from '../../state/patientNames';

export const SECTION_NAMES = [
  'stats',
  'revenue',
  'inventory_alerts',
  'service_capacity',
  'monthly_trends',
  'top_services',
  'patient_analysis',
  'financial_trends',
  'today_appointments',
  'top_materials',
  'upcoming_reservations',
  'monthly_material_usage',
  'upcoming_followups',
  'pending_assignments',
  'due_recare',
  'expiring_lots',
] as const;
export type SectionName = (typeof SECTION_NAMES)[number];
export type SectionData = Partial<Record<SectionName, unknown>>;

export type Section = { name: SectionName; permission: Permission; read: () => Promise<unknown> };

/** The sections each board draws from; a board is drawn once its own have answered. */
export const BOARD_SECTIONS: Record<string, readonly SectionName[]> = {
  kpis: ['stats', 'revenue'],
  todaysSchedule: ['today_appointments'],
  pendingAssignments: ['pending_assignments'],
  followups: ['upcoming_followups'],
  recallsDue: ['due_recare'],
  inventoryAlerts: ['inventory_alerts'],
  expiringLots: ['expiring_lots'],
  quickActions: [],
  financialInsights: ['financial_trends'],
  monthlyTrends: ['monthly_trends'],
  serviceCapacity: ['service_capacity'],
  topAppointmentTypes: ['top_services'],
  topPatients: ['patient_analysis'],
  topMaterials: ['top_materials'],
  upcomingReservations: ['upcoming_reservations'],
  materialUsageTrends: ['monthly_material_usage'],
};

const HOURS_720_MS = 720 * 3_600_000;
const firstFive = (rows: unknown) => (Array.isArray(rows) ? rows.slice(0, 5) : rows);

/** A board that names its rows' patients gets its rows once their names are
 *  read too: the names are asked as soon as the rows arrive, not after the
 *  board has drawn them, and the board never shows its patients unnamed. A
 *  failed name read leaves the names unknown; the rows still answer. */
const withPatientNames = (read: () => Promise<unknown>) => async () => {
  const rows = await read();
  if (Array.isArray(rows)) {
    const ids = rows.map((r) => (r as { patient_id?: unknown } | null)?.patient_id).filter((id): id is string => typeof id === 'string' && id !== '');
    await loadPatientNames(ids, true);
  }
  return rows;
};

/** The sections in their fixed order; pending assignments only for a signed-in member. */
export function dashboardSections(now: Date, userId: string | null): Section[] {
  const today = toDateKey(now);
  const endOfToday = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 23, 59, 59, 999).toISOString();
  const call = (command: string, args?: Record<string, unknown>) => () => invokeCommand<unknown>(command, args);
  const { REPORTS_VIEW: reports, INVENTORY_VIEW: inventory, APPOINTMENTS_VIEW: appointments } = Permissions;
  const sections: (Section | null)[] = [
    { name: 'stats', permission: reports, read: call('get_dashboard_stats') },
    { name: 'revenue', permission: reports, read: call('get_revenue_stats') },
    { name: 'inventory_alerts', permission: inventory, read: call('get_low_stock_items') },
    { name: 'service_capacity', permission: reports, read: call('get_service_capacity_overview') },
    { name: 'monthly_trends', permission: reports, read: call('get_monthly_trends') },
    { name: 'top_services', permission: reports, read: call('get_top_services') },
    { name: 'patient_analysis', permission: reports, read: call('get_patient_cost_analysis') },
    { name: 'financial_trends', permission: reports, read: call('get_financial_trends') },
    // Today's board draws each visit's time, patient, type and status: the
    // calendar's brief rows of the day, not every field of each.
    { name: 'today_appointments', permission: appointments, read: withPatientNames(call('get_appointments', { from: today, to: today, brief: true })) },
    {
      name: 'top_materials',
      permission: reports,
      read: call('get_top_used_materials', { limit: 5, dateFrom: toDateKey(new Date(now.getTime() - HOURS_720_MS)), dateTo: today }),
    },
    { name: 'upcoming_reservations', permission: reports, read: call('get_upcoming_reservations', { daysAhead: 7 }) },
    { name: 'monthly_material_usage', permission: reports, read: call('get_monthly_material_usage', { months: 6 }) },
    {
      name: 'upcoming_followups',
      permission: appointments,
      read: () => invokeCommand<unknown>('list_upcoming_followups', { untilDate: endOfToday, assignedToStaffId: null }).then(firstFive),
    },
    userId
      ? { name: 'pending_assignments', permission: appointments, read: withPatientNames(() => invokeCommand<unknown>('get_pending_assignments', { staffId: userId }).then(firstFive)) }
      : null,
    { name: 'due_recare', permission: appointments, read: withPatientNames(() => invokeCommand<unknown>('get_due_recare').then(firstFive)) },
    { name: 'expiring_lots', permission: inventory, read: call('get_expiring_lots', { daysAhead: 30 }) },
  ];
  return sections.filter((s): s is Section => s !== null);
}

export type LoadOutcome = { failed: SectionName[] } | { superseded: true };

/**
 * Runs the permitted sections at once. Each answer is stored only while
 * `isCurrent()` holds; a newer load supersedes this one. A section whose
 * command this build lacks counts as not requested. Failures keep the
 * section's previous value and are returned in section order.
 */
export async function loadSections(
  sections: readonly Section[],
  hasPermission: (permission: Permission) => boolean,
  isCurrent: () => boolean,
  store: (name: SectionName, value: unknown) => void,
  warn: (name: SectionName, error: unknown) => void = (name, error) => console.warn(`Dashboard section ${name} failed to load:`, error),
): Promise<LoadOutcome> {
  const requested = sections.filter((s) => hasPermission(s.permission));
  const settled = await Promise.allSettled(
    requested.map((s) =>
      s.read().then((value) => {
        if (isCurrent()) store(s.name, value);
      }),
    ),
  );
  if (!isCurrent()) return { superseded: true };
  const failed: SectionName[] = [];
  settled.forEach((result, i) => {
    if (result.status === 'fulfilled' || isMissingCommand(result.reason)) return;
    failed.push(requested[i].name);
    warn(requested[i].name, result.reason);
  });
  return { failed };
}
