// The clinical audit trail's rules, apart from the panel: the filter sent to
// the core, the day bounds of the date filters, who a row names as its actor
// and how a time is shown.

export const AUDIT_PAGE_SIZE = 100;

export type AuditEntry = {
  id: string;
  created_at: string;
  action: string;
  entity_type: string;
  entity_id?: string | null;
  username?: string | null;
  actor_account_id?: string | null;
};

export type AuditStats = {
  total_entries: number;
  today_entries: number;
  actions_breakdown: { action: string; count: number }[];
  entity_breakdown: { entity: string; count: number }[];
};

export type AuditFilters = {
  entityType: string;
  action: string;
  /** "YYYY-MM-DD" from the date inputs, or anything else typed. */
  from: string;
  to: string;
};

export const NO_AUDIT_FILTERS: AuditFilters = { entityType: '', action: '', from: '', to: '' };

export type AuditLogFilter = {
  user_id: null;
  action: string | null;
  entity_type: string | null;
  entity_id: null;
  start_date: string | null;
  end_date: string | null;
  limit: number;
  offset: number;
};

/** The local time of a real calendar day ("YYYY-MM-DD") at the given clock
 *  time, as UTC ISO text; null for anything else, such as "2025-02-30". */
function localDayAt(text: string, h: number, m: number, s: number, ms: number): string | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const [y, mo, d] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  const at = new Date(y, mo, d, h, m, s, ms);
  // A day that does not exist rolls over into another month; refuse it.
  if (at.getFullYear() !== y || at.getMonth() !== mo || at.getDate() !== d) return null;
  return at.toISOString();
}

/** Local midnight of the From day as UTC text, or null. */
export function auditStartDate(from: string): string | null {
  return localDayAt(from, 0, 0, 0, 0);
}

/** The last millisecond (23:59:59.999 local) of the To day as UTC text, or null. */
export function auditEndDate(to: string): string | null {
  return localDayAt(to, 23, 59, 59, 999);
}

/** The filter `get_audit_logs` receives for these filters and page (from 0). */
export function auditLogFilter(filters: AuditFilters, page: number): AuditLogFilter {
  const text = (value: string) => (value.trim() === '' ? null : value.trim());
  return {
    user_id: null,
    action: text(filters.action),
    entity_type: text(filters.entityType),
    entity_id: null,
    start_date: auditStartDate(filters.from),
    end_date: auditEndDate(filters.to),
    limit: AUDIT_PAGE_SIZE,
    offset: page * AUDIT_PAGE_SIZE,
  };
}

/** Whether a page may follow: only a full page can have more after it. */
export function hasNextAuditPage(rowsOnPage: number): boolean {
  return rowsOnPage >= AUDIT_PAGE_SIZE;
}

export type MirrorMember = { qf_user_id?: string | null; display_name?: string | null; email?: string | null };

/** Account id to the member's name: the display name, or the email when the name is empty. */
export function memberNameMap(rows: readonly MirrorMember[] | null | undefined): Map<string, string> {
  const names = new Map<string, string>();
  for (const row of rows ?? []) {
    if (!row?.qf_user_id) continue;
    const name = row.display_name?.trim() ? row.display_name : row.email;
    if (name?.trim()) names.set(row.qf_user_id, name);
  }
  return names;
}

export type Actor =
  | { kind: 'user'; text: string }
  | { kind: 'member'; text: string }
  | { kind: 'account'; text: string }
  | { kind: 'automatic' };

/** Who a row names: its user name, else the member behind its account id,
 *  else the first 8 characters of that id, else nobody (an automatic change). */
export function auditActor(entry: Pick<AuditEntry, 'username' | 'actor_account_id'>, names: ReadonlyMap<string, string>): Actor {
  if (entry.username) return { kind: 'user', text: entry.username };
  const account = entry.actor_account_id;
  if (account) {
    const name = names.get(account);
    if (name) return { kind: 'member', text: name };
    return { kind: 'account', text: account.slice(0, 8) };
  }
  return { kind: 'automatic' };
}

/** The stored UTC time as shown: "YYYY-MM-DD HH:MM:SS". */
export function auditTime(createdAt: string): string {
  return String(createdAt ?? '').slice(0, 19).replace('T', ' ');
}

/** Lower-cases the first letter, for a label used inside a sentence. */
export function lowerFirst(text: string): string {
  return text ? text.charAt(0).toLocaleLowerCase() + text.slice(1) : text;
}
