// The appointments source of the global search.

import { formatListDate } from '../../i18n/dates';
import { currentLanguage } from '../../i18n/language';
import type { Translate } from '../../i18n/lookup';
import { appointmentStatusLabel, appointmentTypeLabel } from '../../i18n/statusLabels';
import type { SearchResult } from '../../search/searchLogic';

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
    if (![name, a.appointment_type, typeLabel, statusLabel, a.date].some((s) => (s ?? '').toLowerCase().includes(needle))) continue;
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

const KNOWN_TYPES = ['consultation', 'follow-up', 'procedure', 'emergency', 'checkup', 'other'];
const KNOWN_STATUSES = ['scheduled', 'confirmed', 'completed', 'cancelled', 'no-show'];

/** Whether the query could find an appointment by something other than its
 *  patient's name: a type or status (stored or on screen) or a date. */
export function mayMatchBeyondNames(query: string, t: Translate): boolean {
  const needle = query.toLowerCase();
  if (/^[0-9-]+$/.test(needle)) return true;
  const words = [
    ...KNOWN_TYPES.flatMap((v) => [v, appointmentTypeLabel(t, v)]),
    ...KNOWN_STATUSES.flatMap((v) => [v, appointmentStatusLabel(t, v)]),
  ];
  return words.some((w) => w.toLowerCase().includes(needle));
}

type Ask = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

/** The appointments the search shows for a query, asking the core only for
 *  what it needs: a name is looked up among the patients the patient search
 *  finds first and their own appointments; only a query that may name a type,
 *  a status or a date reads the whole calendar, and then only the shown
 *  appointments' patients are looked up by id. */
export async function searchAppointments(query: string, t: Translate, ask: Ask): Promise<SearchResult[]> {
  // Without names the appointments are still found by type, status and date.
  const named = (await ask<PatientName[] | null>('search_patients', { query, limit: APPOINTMENT_NAME_PATIENTS }).catch(() => null)) ?? [];
  const needle = query.toLowerCase();
  const byName = named.filter((p) => `${p.first_name ?? ''} ${p.last_name ?? ''}`.trim().toLowerCase().includes(needle));
  if (!mayMatchBeyondNames(query, t)) {
    const lists = await Promise.all(byName.map((p) => ask<AppointmentHit[] | null>('get_appointments_by_patient', { patientId: p.id })));
    // The calendar's own order: the latest first.
    const appointments = lists
      .flatMap((l) => l ?? [])
      .sort((a, b) => b.date.localeCompare(a.date) || b.start_time.localeCompare(a.start_time));
    return appointmentResults(appointments, byName, query, t);
  }
  const appointments = (await ask<AppointmentHit[] | null>('get_appointments')) ?? [];
  const found = new Set(appointmentResults(appointments, byName, query, t).map((r) => r.id));
  const shown = appointments.filter((a) => found.has(a.id));
  const known = new Set(byName.map((p) => p.id));
  const missing = [...new Set(shown.map((a) => a.patient_id).filter((id) => !known.has(id)))];
  const more = await Promise.all(missing.map((id) => ask<PatientName | null>('get_patient', { id }).catch(() => null)));
  // The same rows, titled by their patients.
  return appointmentResults(shown, [...byName, ...more.filter((p): p is PatientName => p != null)], query, t);
}
