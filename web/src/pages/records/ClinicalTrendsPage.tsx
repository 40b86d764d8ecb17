// The clinical trends page: every numeric field of the practice's templates,
// charted for one patient, with a severity badge for scored scales.

import { useCallback, useMemo, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { PatientSelect } from '../../components/PatientSelect';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { useSpecialty } from '../../state/SpecialtyProvider';
import type { PatientName } from '../../state/patientNames';
import { listTemplates, type RecordTemplate } from '../../lib/records/recordTemplate.service';
import { TrendChart } from './TrendChart';
import { usePatientRecords } from './trendPages';
import { BAND_CAVEAT_KEYS, BAND_TONE, pointsFor, scoreBand, trendableFields } from './trends';
import { useRead } from '../../lib/useRead';
import { useLatest } from '../../lib/useLatest';

/** The trends page's specialty: the first that is not "general", else "general". */
export function trendsSpecialty(specialties: readonly string[]): string {
  return specialties.find((s) => s !== 'general') ?? 'general';
}

export function ClinicalTrendsPage() {
  const { t } = useLanguage();
  const { specialties } = useSpecialty();
  const page = usePatientRecords();
  const [templates, setTemplates] = useState<RecordTemplate[]>([]);
  const [templatesFailed, setTemplatesFailed] = useState(false);
  const [withValues, setWithValues] = useState<string[] | null>(null);
  const [withValuesFailed, setWithValuesFailed] = useState(false);

  const specialty = trendsSpecialty(specialties);
  const templatesRead = useRead(
    useCallback(async () => {
      try {
        setTemplates(await listTemplates(specialty === 'general' ? null : specialty));
        setTemplatesFailed(false);
      } catch {
        setTemplatesFailed(true);
      }
    }, [specialty]),
  );
  const templatesLoading = templatesRead.loading || templatesRead.reloading;
  const loadTemplates = templatesRead.reload;

  const fields = useMemo(() => trendableFields(templates), [templates]);
  const keyList = fields.map((f) => f.key).join('\n');
  const loadWithValues = useCallback(async () => {
    const fieldKeys = keyList === '' ? [] : keyList.split('\n');
    try {
      setWithValues((await invokeCommand<string[] | null>('get_patients_with_trendable_values', { fieldKeys })) ?? []);
      setWithValuesFailed(false);
    } catch {
      setWithValues(null);
      setWithValuesFailed(true);
    }
  }, [keyList]);

  // Read once the templates are in, and again after each read of them.
  useRead(useCallback(async () => (templatesLoading ? undefined : loadWithValues()), [loadWithValues, templatesLoading]));

  // Only the patients with values are offered, named by id; without that
  // list the picker searches every patient.
  // A patient chosen meanwhile is named too; the names offered before stay
  // until that answer comes.
  const chosenRef = useLatest(page.patientId);
  const offeredRead = useRead(
    useCallback(async () => {
      if (!withValues) return undefined;
      const chosen = chosenRef.current;
      const ids = [...new Set([...withValues, ...(chosen ? [chosen] : [])])];
      return (await invokeCommand<PatientName[] | null>('get_patient_names', { ids })) ?? [];
    }, [withValues, chosenRef]),
    page.patientId,
  );
  const offered = offeredRead.error ? undefined : offeredRead.data;
  const cards = fields
    .map((field) => ({ field, points: pointsFor(page.records, field.key) }))
    .filter((c) => c.points.length > 0);
  const loading = page.recordsLoading || templatesLoading;

  return (
    <div className="space-y-6">
      <header>
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('trends.title')}</h1>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('trends.subtitle')}</p>
      </header>
      {page.patientsFailed && <LoadFailedNotice onRetry={() => void page.loadPatients()} />}
      {templatesFailed && <LoadFailedNotice message={t('trends.templatesLoadFailed')} onRetry={() => void loadTemplates()} />}
      {withValuesFailed && <LoadFailedNotice message={t('trends.patientsWithValuesFailed')} onRetry={() => void loadWithValues()} />}
      {page.recordsFailed && <LoadFailedNotice message={t('trends.recordsLoadFailed')} onRetry={() => void page.loadRecords()} />}
      <div className="max-w-md">
        <PatientSelect patients={offered} value={page.patientId} onChange={page.choosePatient} label={t('trends.selectPatient')} placeholder={t('trends.selectPatient')} />
      </div>
      {!page.patientId ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('trends.choosePatient')}</p>
      ) : loading ? (
        <div role="status" aria-label={t('common.loading')} className="grid gap-4 md:grid-cols-2">
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-48 animate-pulse rounded-md bg-gray-100 dark:bg-gray-800" />
          ))}
        </div>
      ) : cards.length === 0 ? (
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('trends.noCards')}</p>
      ) : (
        <div className="grid gap-4 md:grid-cols-2">
          {cards.map(({ field, points }) => {
            const band = scoreBand(field.key, points[points.length - 1].value);
            const caveat = band ? BAND_CAVEAT_KEYS[field.key] : undefined;
            return (
              <div key={field.key} className="space-y-2">
                {band && (
                  <p className="flex flex-wrap items-center gap-2 text-sm">
                    <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${BAND_TONE[band]}`}>{t(`score.${band}`)}</span>
                    {caveat && <span className="text-xs text-gray-600 dark:text-gray-400">{t(caveat)}</span>}
                  </p>
                )}
                <TrendChart title={t(`recordField.${field.key}`, field.key)} unit={field.unit} points={points} />
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

export default ClinicalTrendsPage;
