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
