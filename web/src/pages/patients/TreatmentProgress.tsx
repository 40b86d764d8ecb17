// The patient's courses of treatment: per treatment-plan template, how many
// of its expected sessions were delivered and when the last one was.

import { useCallback, useState } from 'react';
import { Pager, paginate } from '../../components/pagination';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export type TreatmentProgressRow = {
  template_id: string;
  template_name: string;
  expected_sessions: number;
  completed_sessions: number;
  last_session_date: string | null;
  last_session_appointment_id: string | null;
  is_complete: number;
};

const PAGE_SIZE = 5;

/** How much of the bar is filled: completed over expected, at most full, empty without an expected count. */
export function progressFraction(row: Pick<TreatmentProgressRow, 'completed_sessions' | 'expected_sessions'>): number {
  if (!(row.expected_sessions > 0)) return 0;
  return Math.min(1, Math.max(0, row.completed_sessions / row.expected_sessions));
}

/** "{n} of {total} sessions", singular when the course has one session. */
export function sessionsText(t: Translate, row: Pick<TreatmentProgressRow, 'completed_sessions' | 'expected_sessions'>): string {
  const key = row.expected_sessions === 1 ? 'patients.progressSessionsOne' : 'patients.progressSessions';
  return fillPlaceholders(t(key), { n: String(row.completed_sessions), total: String(row.expected_sessions) });
}

const NO_ROWS: TreatmentProgressRow[] = [];

export function TreatmentProgress({ patientId }: { patientId: string }) {
  const { t, language } = useLanguage();
  const [page, setPage] = useState(0);

  useOnChange([patientId], () => setPage(0));
  // Progress that cannot be read is left out, as none would be.
  const readRows = useCallback(
    () => invokeCommand<TreatmentProgressRow[] | null>('get_patient_treatment_progress', { patientId }).then((list) => list ?? NO_ROWS, () => NO_ROWS),
    [patientId],
  );
  const rows = useRead(readRows).data ?? NO_ROWS;

  if (rows.length === 0) return null;
  const shown = paginate(rows, PAGE_SIZE, page);
  return (
    <section className="space-y-3" aria-label={t('patients.treatmentProgress')}>
      <h2 className="text-lg font-semibold">{t('patients.treatmentProgress')}</h2>
      <ul className="space-y-2">
        {shown.items.map((row) => (
          <li key={row.template_id} className="card space-y-2 p-4">
            <div className="flex items-center justify-between gap-2">
              <span className="font-medium">{row.template_name}</span>
              <span
                className={`rounded-full px-2 py-0.5 text-xs font-medium ${
                  row.is_complete === 1 ? 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100' : 'bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100'
                }`}
              >
                {row.is_complete === 1 ? t('patients.progressCompleted') : t('patients.progressActive')}
              </span>
            </div>
            <p className="text-sm text-gray-600 dark:text-gray-400">
              {sessionsText(t, row)}
              {row.last_session_date && ` · ${t('patients.progressLastVisit')}: ${formatListDate(row.last_session_date, language)}`}
            </p>
            <div className="h-2 overflow-hidden rounded-full bg-gray-200 dark:bg-gray-800" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progressFraction(row) * 100)} aria-label={row.template_name}>
              <div className="h-full bg-primary-600" style={{ width: `${progressFraction(row) * 100}%` }} />
            </div>
          </li>
        ))}
      </ul>
      <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('patients.progressPages')} />
    </section>
  );
}
