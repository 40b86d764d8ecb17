// A patient's appointments as the chart shows them: the visit totals and the
// Appointments tab.

import { useState } from 'react';
import { formatClockTime } from '../../components/clockTime';
import { Pager, paginate } from '../../components/pagination';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoney } from '../../i18n/money';
import { appointmentStatusLabel, appointmentTypeLabel } from '../../i18n/statusLabels';
import { STATUS_BADGE } from '../../components/appointmentBadges';
import type { Appointment } from '../../lib/types/appointments';
import { useOnChange } from '../../lib/useOnChange';

export const APPOINTMENT_PAGE_SIZE = 10;

/** Total Visits counts every appointment; Completed those completed. */
export function visitTotals(appointments: readonly Pick<Appointment, 'status'>[]): { total: number; completed: number } {
  return { total: appointments.length, completed: appointments.filter((a) => a.status === 'completed').length };
}

export function VisitTotals({ appointments }: { appointments: readonly Appointment[] }) {
  const { t } = useLanguage();
  const totals = visitTotals(appointments);
  return (
    <div className="grid grid-cols-2 gap-4 sm:grid-cols-4">
      <div className="card p-4">
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('patients.totalVisits')}</p>
        <p className="text-2xl font-bold" data-testid="total-visits">
          {totals.total}
        </p>
      </div>
      <div className="card p-4">
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('patients.completed')}</p>
        <p className="text-2xl font-bold">{totals.completed}</p>
      </div>
    </div>
  );
}

export function PatientAppointmentsTab({ patientId, appointments }: { patientId: string; appointments: readonly Appointment[] }) {
  const { t, language } = useLanguage();
  const [page, setPage] = useState(0);
  useOnChange([patientId], () => setPage(0));
  const paged = paginate(appointments, APPOINTMENT_PAGE_SIZE, page);
  if (appointments.length === 0) return <p className="text-sm text-gray-500">{t('patients.noAppointments')}</p>;
  return (
    <section className="space-y-3">
      <ul className="space-y-3">
        {paged.items.map((a) => (
          <li key={a.id} className="card flex flex-wrap items-start justify-between gap-3 p-4">
            <div>
              <p className="font-medium">
                {formatListDate(a.date, language)} · {formatClockTime(a.start_time, t)}
              </p>
              <p className="text-sm text-gray-600 dark:text-gray-400">{appointmentTypeLabel(t, a.appointment_type)}</p>
              {a.notes && <p className="whitespace-pre-line text-sm">{a.notes}</p>}
            </div>
            <div className="flex items-center gap-3">
              {a.service_fee != null && <span className="text-sm font-medium">{formatMoney(a.service_fee, language)}</span>}
              <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${STATUS_BADGE[a.status] ?? 'bg-gray-100 text-gray-700'}`}>{appointmentStatusLabel(t, a.status)}</span>
            </div>
          </li>
        ))}
      </ul>
      <Pager page={paged.page} pageCount={paged.pageCount} onPageChange={setPage} label={t('patients.appointmentPages')} />
    </section>
  );
}
