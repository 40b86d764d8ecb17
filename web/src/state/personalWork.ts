// Work entered in the personal workspace before an organization was linked.
// An organization opens a database of its own: nothing of the personal
// workspace is carried into it. The first time an organization opens on this
// computer, the person is told what stays behind and how to reach it.

import { invokeCommand } from '../lib/commands';
import { readStored, removeStored, writeStored } from '../lib/storage';
import { pluralize, type Translate } from '../i18n/lookup';

/** The organizations this computer has opened, so the word is said once each. */
export const ORGS_OPENED_KEY = 'talvenora_orgs_opened';

export type PersonalWork = { patients: number; appointments: number; records: number };

/** The word not yet shown, kept across the reload that follows a choice of
 *  organization (session storage: this window only). */
export const PERSONAL_WORK_NOTICE_KEY = 'talvenora_personal_work_notice';
export type PersonalWorkNotice = { orgName: string; work: PersonalWork };

export function keepPersonalWorkNotice(notice: PersonalWorkNotice | null): void {
  if (notice) writeStored(PERSONAL_WORK_NOTICE_KEY, JSON.stringify(notice), 'session');
  else removeStored(PERSONAL_WORK_NOTICE_KEY, 'session');
}

export function keptPersonalWorkNotice(): PersonalWorkNotice | null {
  try {
    const kept = JSON.parse(readStored(PERSONAL_WORK_NOTICE_KEY, 'session') ?? 'null') as Partial<PersonalWorkNotice> | null;
    const work = kept?.work;
    if (!kept || typeof kept.orgName !== 'string' || !work) return null;
    const { patients, appointments, records } = work;
    if (![patients, appointments, records].every((n) => typeof n === 'number')) return null;
    return { orgName: kept.orgName, work: { patients, appointments, records } };
  } catch {
    return null;
  }
}

type Call = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

function openedOrganizations(): string[] {
  try {
    const list: unknown = JSON.parse(readStored(ORGS_OPENED_KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((id): id is string => typeof id === 'string') : [];
  } catch {
    return [];
  }
}

export function markOrganizationOpened(orgId: string): void {
  const list = openedOrganizations();
  if (!list.includes(orgId)) writeStored(ORGS_OPENED_KEY, JSON.stringify([...list, orgId]));
}

const tally = (n: unknown) => (typeof n === 'number' && Number.isSafeInteger(n) && n > 0 ? n : 0);

/** What the open personal workspace holds, asked just before `orgId` opens for
 *  the first time on this computer; null when the organization was opened
 *  here before, when another organization's database is open, or when the
 *  workspace holds no work of its own. */
export async function personalWorkLeftBehind(orgId: string, call: Call = invokeCommand): Promise<PersonalWork | null> {
  if (openedOrganizations().includes(orgId)) return null;
  const open = await call<{ organization_id?: unknown } | null>('get_current_database_info');
  if (!open || open.organization_id !== null) return null;
  // Counted in the core: nothing is read whole for a number.
  const [patients, appointments, records] = await Promise.all([
    call<unknown>('get_patients_count'),
    call<unknown>('get_appointments_count'),
    call<unknown>('get_records_count'),
  ]);
  const work = { patients: tally(patients), appointments: tally(appointments), records: tally(records) };
  return work.patients + work.appointments + work.records > 0 ? work : null;
}

/** "3 patients, 1 appointment and 2 records", leaving out what is none. */
export function personalWorkText(t: Translate, work: PersonalWork): string {
  const parts = (['patients', 'appointments', 'records'] as const)
    .filter((kind) => work[kind] > 0)
    .map((kind) => pluralize(t, `organization.personalWork.${kind}`, work[kind]));
  if (parts.length <= 1) return parts.join('');
  return `${parts.slice(0, -1).join(', ')} ${t('organization.personalWork.and')} ${parts[parts.length - 1]}`;
}
