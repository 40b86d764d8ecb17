// The appointments source of the global search.

import { formatListDate } from '../../i18n/dates';
import { currentLanguage } from '../../i18n/language';
import type { Translate } from '../../i18n/lookup';
import { appointmentStatusLabel, appointmentTypeLabel } from '../../i18n/statusLabels';
import { foldForSearch, searchWords } from '../../lib/searchText';
import type { SearchResult } from '../../search/searchLogic';

/** Whether a patient's name holds every word of the query, as the patient search compares them. */
function nameMatches(name: string, query: string): boolean {
  const words = searchWords(query);
  const folded = foldForSearch(name);
  return words.length > 0 && words.every((w) => folded.includes(w));
}

export const APPOINTMENT_RESULT_LIMIT = 5;

export type AppointmentHit = { id: string; patient_id: string; appointment_type: string; status: string; date: string; start_time: string };
export type PatientName = { id: string; first_name?: string | null; last_name?: string | null };

/** The first five appointments whose patient's name, type, type label,
 *  status label or date holds the query; each opens the schedule. */
export function appointmentResults(appointments: readonly AppointmentHit[], patients: readonly PatientName[], query: string, t: Translate): SearchResult[] {
  const needle = query.toLowerCase();
  const names = new Map(patients.map((p) => [p.id, `${p.first_name ?? ''} ${p.last_name ?? ''}`.trim()]));
  const out: SearchResult[] = [];
  for (const a of appointments) {
    const name = names.get(a.patient_id) ?? '';
    const typeLabel = appointmentTypeLabel(t, a.appointment_type);
    const statusLabel = appointmentStatusLabel(t, a.status);
    const found = nameMatches(name, query) || [a.appointment_type, typeLabel, statusLabel, a.date].some((s) => (s ?? '').toLowerCase().includes(needle));
    if (!found) continue;
    out.push({
      type: 'appointment',
      id: a.id,
      title: `${name || t('common.unknown')} - ${typeLabel}`,
      subtitle: `${formatListDate(a.date, currentLanguage())} ${t('search.at')} ${a.start_time} (${statusLabel})`,
      href: '/appointments',
    });
    if (out.length === APPOINTMENT_RESULT_LIMIT) break;
  }
  return out;
}

/** How many patients found by name the source reads the appointments of. */
export const APPOINTMENT_NAME_PATIENTS = 20;

/** Stored types and statuses the schedule has labels for, sample spellings included. */
const KNOWN_TYPES = ['consultation', 'follow-up', 'procedure', 'emergency', 'checkup', 'other', 'follow_up', 'check_up', 'therapy'];
const KNOWN_STATUSES = ['scheduled', 'confirmed', 'completed', 'cancelled', 'no-show'];

type Ask = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** The appointments the search shows for a query, asking the core for no
 *  more than it shows: the patient search names the patients whose name the
 *  query finds, and one bounded read finds their appointments and those whose
 *  type, type or status label, or date holds the query; only the patients of
 *  shown rows not named already are looked up, by id. Most texts name nobody,
 *  so the read without names is asked at once, beside the patient search, and
 *  is the answer when no name is found; a found name asks again with them.
 *  `named` is the patient search of the same query when the caller already
 *  asked it (at least APPOINTMENT_NAME_PATIENTS of them), so it is not asked twice. */
export async function searchAppointments(query: string, t: Translate, ask: Ask, named?: Promise<PatientName[] | null>): Promise<SearchResult[]> {
  const needle = query.toLowerCase();
  const read = (patientIds: string[]) =>
    ask<AppointmentHit[] | null>('search_appointments', {
      query,
      patientIds,
      types: KNOWN_TYPES.filter((v) => appointmentTypeLabel(t, v).toLowerCase().includes(needle)),
      statuses: KNOWN_STATUSES.filter((v) => appointmentStatusLabel(t, v).toLowerCase().includes(needle)),
      limit: APPOINTMENT_RESULT_LIMIT,
    });
  // Without names the appointments are still found by type, status and date.
  const names = (named ?? ask<PatientName[] | null>('search_patients', { query, limit: APPOINTMENT_NAME_PATIENTS })).then(
    (found) => found?.slice(0, APPOINTMENT_NAME_PATIENTS) ?? null,
    () => null,
  );
  const unnamed = read([]);
  // Left unread when a name is found; its failure then matters to nobody.
  void unnamed.catch(() => undefined);
  const byName = ((await names) ?? []).filter((p) => nameMatches(`${p.first_name ?? ''} ${p.last_name ?? ''}`, query));
  const appointments = (await (byName.length > 0 ? read(byName.map((p) => p.id)) : unnamed)) ?? [];
  const known = new Set(byName.map((p) => p.id));
  const missing = [...new Set(appointments.map((a) => a.patient_id).filter((id) => !known.has(id)))];
  // An appointment whose patient cannot be read is titled as an unknown patient's.
  const more = await Promise.all(missing.map((id) => ask<PatientName | null>('get_patient', { id }).catch(() => null)));
  // The same rows, titled by their patients.
  return appointmentResults(appointments, [...byName, ...more.filter((p): p is PatientName => p != null)], query, t);
}
