// The physiotherapy progress page: a patient's pain over time and the log of
// their physiotherapy sessions.

import { useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { PatientSelect } from '../../components/PatientSelect';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { TrendChart } from './TrendChart';
import { usePatientRecords } from './trendPages';
import { physioSessions, pointsFor } from './trends';
import { useOnChange } from '../../lib/useOnChange';

export const SESSION_PAGE_SIZE = 20;

export function PhysioProgressPage() {
  const { t, language } = useLanguage();
  const page = usePatientRecords();
  const [sessionPage, setSessionPage] = useState(0);

  useOnChange([page.patientId], () => setSessionPage(0));

  const sessions = physioSessions(page.records);
  const shown = paginate(sessions, SESSION_PAGE_SIZE, sessionPage);

  return (
    <div className="space-y-6">
      <header>
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('physio.title')}</h1>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('physio.subtitle')}</p>
      </header>
      {page.patientsFailed && <LoadFailedNotice onRetry={() => void page.loadPatients()} />}
      {page.recordsFailed && <LoadFailedNotice message={t('trends.recordsLoadFailed')} onRetry={() => void page.loadRecords()} />}
      <div className="max-w-md">
        <PatientSelect value={page.patientId} onChange={page.choosePatient} label={t('trends.selectPatient')} placeholder={t('trends.selectPatient')} />
      </div>
      {!page.patientId ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('trends.choosePatient')}</p>
      ) : page.recordsLoading ? (
        <div role="status" aria-label={t('common.loading')} className="grid gap-4 md:grid-cols-2">
          {[0, 1].map((i) => (
            <div key={i} className="h-48 animate-pulse rounded-md bg-gray-100 dark:bg-gray-800" />
          ))}
        </div>
      ) : page.records.length > 0 && sessions.length === 0 ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('physio.noMeasurements')}</p>
      ) : (
        <div className="grid gap-4 md:grid-cols-2">
          <TrendChart title={t('physio.pain')} points={pointsFor(sessions, 'pain')} />
          <section className="card space-y-3 p-4" aria-label={t('physio.sessionLog')}>
            <h3 className="font-semibold text-gray-900 dark:text-gray-100">{t('physio.sessionLog')}</h3>
            {sessions.length === 0 && !page.recordsFailed ? (
              <p className="text-sm text-gray-500">{t('physio.noSessions')}</p>
            ) : (
              <ul className="space-y-3">
                {shown.items.map((r) => (
                  <li key={r.id} className="border-t border-gray-100 pt-2 text-sm dark:border-gray-800">
                    <p className="font-medium">{formatListDate(r.created_at, language)}</p>
                    <p className="whitespace-pre-line">{r.content}</p>
                  </li>
                ))}
              </ul>
            )}
            <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setSessionPage} label={t('physio.sessionPages')} />
          </section>
        </div>
      )}
    </div>
  );
}

export default PhysioProgressPage;
