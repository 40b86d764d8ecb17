// The growth page: a child's weight, height and head circumference over time
// and, for the latest value of each, the WHO percentile for the child's age
// and sex. The reference tables load as their own chunk.

import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { PatientSelect } from '../../components/PatientSelect';
import { useLanguage } from '../../i18n/LanguageProvider';
import { TrendChart } from './TrendChart';
import { usePatientRecords } from './trendPages';
import { pointsFor } from './trends';
import { useRead } from '../../lib/useRead';
import { formatPercentile, growthAssessment, type GrowthMeasurement, type LmsTables } from './lms';

/** The measurements, in display order: record field key, label key and unit. */
export const GROWTH_FIELD_KEYS: readonly { key: GrowthMeasurement; labelKey: string; unit: string }[] = [
  { key: 'weight', labelKey: 'growth.weight', unit: 'kg' },
  { key: 'height', labelKey: 'growth.height', unit: 'cm' },
  { key: 'headCircumference', labelKey: 'growth.headCircumference', unit: 'cm' },
];

const readTables = (): Promise<LmsTables> => import('./whoLms').then((m) => m.WHO_LMS);

export function GrowthPage() {
  const { t } = useLanguage();
  const page = usePatientRecords();
  // Without the tables the charts still show; each card says why it has no badge.
  const tablesRead = useRead(readTables);
  const tables = tablesRead.data ?? null;
  const tablesFailed = tablesRead.error != null;

  const patient = page.patient?.id === page.patientId ? page.patient : undefined;
  const cards = GROWTH_FIELD_KEYS.map((field) => ({ field, points: pointsFor(page.records, field.key) }));
  const anyMeasured = cards.some((c) => c.points.length > 0);

  return (
    <div className="space-y-6">
      <header>
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('growth.title')}</h1>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('growth.subtitle')}</p>
      </header>
      {page.patientsFailed && <LoadFailedNotice onRetry={() => void page.loadPatients()} />}
      {page.recordsFailed && <LoadFailedNotice message={t('trends.recordsLoadFailed')} onRetry={() => void page.loadRecords()} />}
      <div className="max-w-md">
        <PatientSelect value={page.patientId} onChange={page.choosePatient} label={t('trends.selectPatient')} placeholder={t('trends.selectPatient')} />
      </div>
      {!page.patientId ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('trends.choosePatient')}</p>
      ) : page.recordsLoading ? (
        <div role="status" aria-label={t('common.loading')} className="grid gap-4 lg:grid-cols-3">
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-48 animate-pulse rounded-md bg-gray-100 dark:bg-gray-800" />
          ))}
        </div>
      ) : page.records.length > 0 && !anyMeasured ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('growth.noMeasurements')}</p>
      ) : (
        <div className="grid items-start gap-4 lg:grid-cols-3">
          {cards.map(({ field, points }) => {
            const latest = points.length > 0 ? points[points.length - 1] : null;
            const assessment = tables && patient && latest ? growthAssessment(tables, field.key, patient, latest) : null;
            const percentile = assessment && 'percentile' in assessment ? assessment.percentile : null;
            const reason = assessment && 'reason' in assessment ? assessment.reason : latest && tablesFailed ? 'tables' : null;
            return (
              <div key={field.key} className="space-y-2">
                {percentile !== null && (
                  <p className="text-sm">
                    <span className="rounded-full bg-primary-100 px-2 py-0.5 text-xs font-medium text-primary-800 dark:bg-primary-900 dark:text-primary-100">
                      {`${t('growth.whoPercentile')}: ${formatPercentile(percentile)}`}
                    </span>
                  </p>
                )}
                <TrendChart title={t(field.labelKey)} unit={field.unit} points={points} />
                {reason !== null && <p className="text-xs text-gray-600 dark:text-gray-400">{t(`growth.noPercentile.${reason}`)}</p>}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export default GrowthPage;
