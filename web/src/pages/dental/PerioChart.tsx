// The periodontal chart: the patient's exams, six-site entry for one tooth at
// a time, and the exam's bleeding share, mean pocket and attachment levels.

import { useCallback, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatListDate } from '../../i18n/dates';
import { fillPlaceholders } from '../../i18n/lookup';
import { useSyncedData } from '../../state/SyncedData';
import {
  createPerioExam,
  deletePerioExam,
  getPerioExams,
  getPerioMeasurements,
  setPerioMeasurement,
  type PerioExam,
  type PerioMeasurement,
} from './dental.service';
import { LOWER_PERMANENT, LOWER_PRIMARY, UPPER_PERMANENT, UPPER_PRIMARY } from '../../lib/dental/dentition';
import {
  PERIO_MAX_MM,
  PERIO_SITES,
  clinicalAttachment,
  emptyInputs,
  examSummary,
  inputsFromMeasurements,
  measurementsToSend,
  outOfRangeFields,
  siteNameKey,
  type SiteInputs,
} from './perioChart';
import { displayToothNumber } from '../../lib/dental/toothNames';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

/** The tooth choices of the periodontal chart and the plan form: permanent then primary teeth. */
export function ToothOptions({ numbering }: { numbering: string }) {
  const { t } = useLanguage();
  return (
    <>
      <optgroup label={t('dental.dentitionPermanent')}>
        {[...UPPER_PERMANENT, ...LOWER_PERMANENT].map((fdi) => (
          <option key={fdi} value={fdi}>
            {displayToothNumber(fdi, numbering)}
          </option>
        ))}
      </optgroup>
      <optgroup label={t('dental.dentitionPrimary')}>
        {[...UPPER_PRIMARY, ...LOWER_PRIMARY].map((fdi) => (
          <option key={fdi} value={fdi}>
            {displayToothNumber(fdi, numbering)}
          </option>
        ))}
      </optgroup>
    </>
  );
}

const NO_MEASUREMENTS: PerioMeasurement[] = [];

export function PerioChart({ patientId, numbering }: { patientId: string; numbering: string }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const beginExams = useLatestOnly();
  const [exams, setExams] = useState<PerioExam[]>([]);
  const [examId, setExamId] = useState('');
  const [tooth, setTooth] = useState(11);
  const [inputs, setInputs] = useState<SiteInputs>(emptyInputs);
  const [busy, setBusy] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);

  const readExams = useCallback(async () => {
    const isLatest = beginExams();
    try {
      const rows = await getPerioExams(patientId);
      if (!isLatest()) return;
      setExams(rows);
      setLoadFailed(false);
      setExamId((current) => (rows.some((e) => e.id === current) ? current : (rows[0]?.id ?? '')));
    } catch {
      if (!isLatest()) return;
      setExams([]);
      setExamId('');
      setLoadFailed(true);
    }
  }, [beginExams, patientId]);
  const examsRead = useRead(readExams);
  const loading = examsRead.loading || examsRead.reloading;
  const loadExams = examsRead.reload;
  useSyncedData('perio_exam', undefined, () => void loadExams());

  // The chosen exam's measurements; none without an exam, and none (with the
  // failure shown) when they cannot be read.
  const measurementsRead = useRead(
    useCallback(async () => {
      if (!examId) return NO_MEASUREMENTS;
      try {
        return await getPerioMeasurements(examId);
      } catch {
        setLoadFailed(true);
        return NO_MEASUREMENTS;
      }
    }, [examId]),
  );
  const measurements = measurementsRead.data ?? NO_MEASUREMENTS;
  const loadMeasurements = measurementsRead.reload;
  useSyncedData('perio_measurement', undefined, () => void loadMeasurements());

  useOnChange([patientId], () => {
    setExamId('');
    setTooth(11);
    setInputs(emptyInputs());
  });
  useOnChange([measurements, tooth, examId], () => setInputs(inputsFromMeasurements(measurements, tooth)), true);

  const exam = exams.find((e) => e.id === examId) ?? null;

  const newExam = async () => {
    setBusy(true);
    try {
      const created = await createPerioExam(patientId);
      setExamId(created.id);
      await loadExams();
      toast.success(t('dental.examCreated'));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const askDelete = () => {
    if (!exam) return;
    const doomed = exam;
    confirm({
      title: t('dental.deleteExam'),
      message: fillPlaceholders(t('dental.deleteExamConfirm'), { date: formatListDate(doomed.exam_date.slice(0, 10), language) }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await deletePerioExam(doomed.id);
          setExamId('');
          await loadExams();
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
      },
    });
  };

  const saveTooth = async () => {
    if (!exam || busy) return;
    const failing = outOfRangeFields(inputs);
    if (failing.length) {
      toast.error(t('common.error'), fillPlaceholders(t('dental.perioOutOfRange'), { sites: failing.join(', ') }));
      return;
    }
    setBusy(true);
    try {
      for (const input of measurementsToSend(inputs, exam.id, tooth, measurements)) {
        await setPerioMeasurement(input);
      }
      setInputs(emptyInputs());
      await loadMeasurements();
      toast.success(fillPlaceholders(t('dental.toothSaved'), { tooth }));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const setSite = (site: string, change: Partial<SiteInputs[string]>) =>
    setInputs((current) => ({ ...current, [site]: { ...current[site], ...change } }));

  const mmField = (site: string, siteName: string, field: 'pocket' | 'recession', label: string) => (
    <td className="px-2 py-1">
      <input
        type="number"
        min={0}
        max={PERIO_MAX_MM}
        aria-label={`${siteName} ${label}`}
        className="input w-20"
        value={inputs[site][field]}
        onChange={(e) => setSite(site, { [field]: e.target.value })}
      />
    </td>
  );

  if (loading && exams.length === 0) {
    return (
      <SkeletonRegion>
        <Skeleton className="mb-2 h-4 w-full" />
        <Skeleton className="mb-2 h-4 w-full" />
        <Skeleton className="h-4 w-2/3" />
      </SkeletonRegion>
    );
  }
  if (loadFailed) {
    return (
      <LoadFailedNotice
        onRetry={() => {
          setLoadFailed(false);
          void loadExams().then(() => loadMeasurements());
        }}
      />
    );
  }

  const summary = examSummary(measurements);
  return (
    <div className="space-y-3">
      <div className="flex flex-wrap items-end gap-2">
        <div>
          <label htmlFor="perio-exam" className="label">
            {t('dental.perioExam')}
          </label>
          <select id="perio-exam" className="input" value={examId} onChange={(e) => setExamId(e.target.value)}>
            <option value="">{t('dental.perioNoExam')}</option>
            {exams.map((e) => (
              <option key={e.id} value={e.id}>
                {formatListDate(e.exam_date.slice(0, 10), language)}
              </option>
            ))}
          </select>
        </div>
        <button type="button" className="btn-secondary" disabled={busy} onClick={() => void newExam()}>
          {t('dental.perioNewExam')}
        </button>
        {exam && (
          <button type="button" className="btn-outline" disabled={busy} onClick={askDelete}>
            {t('common.delete')}
          </button>
        )}
      </div>

      {exam && (
        <div className="space-y-3">
          <div>
            <label htmlFor="perio-tooth" className="label">
              {t('dental.tooth')}
            </label>
            <select id="perio-tooth" className="input w-40" value={tooth} onChange={(e) => setTooth(Number(e.target.value))}>
              <ToothOptions numbering={numbering} />
            </select>
          </div>
          <table className="text-sm">
            <thead>
              <tr>
                <th className="px-2 text-left">{t('dental.site')}</th>
                <th className="px-2 text-left">{t('dental.pocketDepth')}</th>
                <th className="px-2 text-left">{t('dental.recession')}</th>
                <th className="px-2 text-left">{t('dental.bleeding')}</th>
              </tr>
            </thead>
            <tbody>
              {PERIO_SITES.map((site) => {
                const name = t(siteNameKey(site, tooth));
                const input = inputs[site];
                return (
                  <tr key={site}>
                    <td className="px-2 font-medium" title={name}>
                      {site}
                    </td>
                    {mmField(site, name, 'pocket', t('dental.pocketDepth'))}
                    {mmField(site, name, 'recession', t('dental.recession'))}
                    <td className="px-2 py-1">
                      <input
                        type="checkbox"
                        aria-label={`${name} ${t('dental.bleeding')}`}
                        checked={input.bleeding}
                        onChange={(e) => setSite(site, { bleeding: e.target.checked })}
                      />
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void saveTooth()}>
            {busy ? t('common.saving') : t('dental.perioSaveTooth')}
          </button>

          {measurements.length > 0 && (
            <>
              <dl className="flex flex-wrap gap-6 text-sm">
                <div>
                  <dt className="text-gray-600 dark:text-gray-400">{t('dental.bopPct')}</dt>
                  <dd className="font-semibold">{summary.bopPct}%</dd>
                </div>
                <div>
                  <dt className="text-gray-600 dark:text-gray-400">{t('dental.meanPd')}</dt>
                  <dd className="font-semibold">{summary.meanPd}mm</dd>
                </div>
                <div>
                  <dt className="text-gray-600 dark:text-gray-400">{t('dental.sitesRecorded')}</dt>
                  <dd className="font-semibold">{summary.sites}</dd>
                </div>
              </dl>
              <div>
                <h4 className="font-medium">{t('dental.perioRecorded')}</h4>
                <ul className="text-sm">
                  {measurements.map((m) => {
                    const cal = clinicalAttachment(m);
                    return (
                      <li key={m.id}>
                        {t('dental.tooth')} {displayToothNumber(m.tooth_fdi, numbering)}{' '}
                        <span title={t(siteNameKey(m.site, m.tooth_fdi), m.site)}>{m.site}</span>: {m.pocket_depth_mm ?? '-'}mm
                        {m.recession_mm !== null ? ` / ${m.recession_mm}mm` : ''}
                        {cal !== null ? ` · ${t('dental.cal')} ${cal}` : ''}
                        {m.bleeding === 1 ? ` ${t('dental.bopMark')}` : ''}
                      </li>
                    );
                  })}
                </ul>
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}
