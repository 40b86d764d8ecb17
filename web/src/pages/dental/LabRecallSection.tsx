// Lab cases and recalls of the selected patient: what was sent to which lab
// and where it stands, and the periodic recalls that feed the due list.

import { useCallback, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatListDate } from '../../i18n/dates';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders } from '../../i18n/lookup';
import { useSyncedData } from '../../state/SyncedData';
import {
  deleteLabCase,
  deleteRecare,
  getLabCases,
  getPatientRecare,
  upsertLabCase,
  upsertRecare,
  type LabCase,
  type Recare,
} from './dental.service';
import {
  DEFAULT_RECARE_INTERVAL,
  LAB_CASE_TYPES,
  LAB_PAGE_SIZE,
  LAB_STATUSES,
  RECARE_INTERVALS,
  RECARE_TYPES,
  caseTypeLabel,
  defaultNextDue,
  deleteLabCaseMessage,
  statusChangeInput,
} from './labRecall';
import { errorText } from '../../lib/errorText';
import { DateField } from '../../components/DateField';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export function LabRecallSection({ patientId }: { patientId: string }) {
  const { t, language } = useLanguage();
  const locale = localeOf(language);
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const begin = useLatestOnly();
  const [cases, setCases] = useState<LabCase[]>([]);
  const [recalls, setRecalls] = useState<Recare[]>([]);
  const [caseType, setCaseType] = useState<string>('crown');
  const [vendor, setVendor] = useState('');
  const [recareType, setRecareType] = useState<string>('hygiene');
  const [interval, setIntervalMonths] = useState(DEFAULT_RECARE_INTERVAL);
  const [nextDue, setNextDue] = useState(() => defaultNextDue(DEFAULT_RECARE_INTERVAL));
  const [dueEdited, setDueEdited] = useState(false);
  const [page, setPage] = useState(0);
  const [busy, setBusy] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);

  const readCases = useCallback(async () => {
    const isLatest = begin();
    try {
      const [labRows, recareRows] = await Promise.all([getLabCases(patientId), getPatientRecare(patientId)]);
      if (!isLatest()) return;
      setCases(labRows);
      setRecalls(recareRows);
      setLoadFailed(false);
    } catch {
      if (!isLatest()) return;
      setCases([]);
      setRecalls([]);
      setLoadFailed(true);
    }
  }, [begin, patientId]);
  const casesRead = useRead(readCases);
  const loading = casesRead.loading || casesRead.reloading;
  const load = casesRead.reload;
  useSyncedData('lab_case', undefined, () => void load());
  useSyncedData('patient_recare', undefined, () => void load());

  // Another patient starts on empty forms.
  useOnChange([patientId], () => {
    setPage(0);
    setCaseType('crown');
    setVendor('');
    setRecareType('hygiene');
    setIntervalMonths(DEFAULT_RECARE_INTERVAL);
    setDueEdited(false);
  });

  // The due date follows the interval until the user types a date of their own.
  useOnChange(
    [interval, dueEdited, patientId],
    () => {
      if (!dueEdited) setNextDue(defaultNextDue(interval));
    },
    true,
  );

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const addCase = () =>
    run(async () => {
      await upsertLabCase({ patient_id: patientId, case_type: caseType, lab_vendor: vendor.trim() || null, status: 'sent' });
      setVendor('');
      await load();
      toast.success(t('dental.labCaseAdded'));
    });

  const changeStatus = (labCase: LabCase, status: string) =>
    run(async () => {
      await upsertLabCase(statusChangeInput(labCase, status));
      await load();
    });

  const askDeleteCase = (labCase: LabCase) =>
    confirm({
      title: t('dental.deleteLabCase'),
      message: deleteLabCaseMessage(labCase, t, locale),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          await deleteLabCase(labCase.id);
          await load();
        }),
    });

  const addRecall = () =>
    run(async () => {
      await upsertRecare({
        patient_id: patientId,
        recare_type: recareType,
        interval_months: interval,
        next_due_at: nextDue || null,
        is_active: true,
      });
      setDueEdited(false);
      setNextDue(defaultNextDue(interval));
      await load();
      toast.success(t('dental.recallAdded'));
    });

  const askDeleteRecall = (recall: Recare) =>
    confirm({
      title: t('dental.deleteRecare'),
      message: fillPlaceholders(t('dental.deleteRecareConfirm'), { type: t(`dental.recareType.${recall.recare_type}`, recall.recare_type).toLocaleLowerCase(locale) }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          await deleteRecare(recall.id);
          await load();
        }),
    });

  if (loading && cases.length === 0 && recalls.length === 0) {
    return (
      <div className="grid gap-4 md:grid-cols-2">
        <SkeletonRegion>
          <Skeleton className="mb-2 h-4 w-full" />
          <Skeleton className="mb-2 h-4 w-full" />
          <Skeleton className="h-4 w-2/3" />
        </SkeletonRegion>
        <SkeletonRegion>
          <Skeleton className="mb-2 h-4 w-full" />
          <Skeleton className="h-4 w-2/3" />
        </SkeletonRegion>
      </div>
    );
  }
  if (loadFailed) return <LoadFailedNotice onRetry={() => void load()} />;

  const shown = paginate(cases, LAB_PAGE_SIZE, page);
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <section aria-labelledby="lab-cases" className="space-y-3">
        <h3 id="lab-cases" className="font-semibold">
          {t('dental.labCases')}
        </h3>
        <div className="flex flex-wrap items-end gap-2">
          <div>
            <label htmlFor="lab-case-type" className="label">
              {t('dental.caseType')}
            </label>
            <select id="lab-case-type" className="input" value={caseType} onChange={(e) => setCaseType(e.target.value)}>
              {LAB_CASE_TYPES.map((type) => (
                <option key={type} value={type}>
                  {t(`dental.caseType.${type}`)}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label htmlFor="lab-vendor" className="label">
              {t('dental.labVendor')}
            </label>
            <input id="lab-vendor" className="input" value={vendor} onChange={(e) => setVendor(e.target.value)} />
          </div>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => void addCase()}>
            {t('dental.addProcedure')}
          </button>
        </div>
        {cases.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.noLabCases')}</p>
        ) : (
          <ul className="divide-y divide-gray-200 text-sm dark:divide-gray-700">
            {shown.items.map((labCase) => {
              const label = caseTypeLabel(labCase.case_type, t) + (labCase.lab_vendor ? ` · ${labCase.lab_vendor}` : '');
              return (
                <li key={labCase.id} className="flex flex-wrap items-center gap-2 py-1">
                  <span className="flex-1">{label}</span>
                  <select
                    aria-label={`${t('dental.status')}: ${label}`}
                    className="input w-40"
                    value={labCase.status}
                    disabled={busy}
                    onChange={(e) => void changeStatus(labCase, e.target.value)}
                  >
                    {!(LAB_STATUSES as readonly string[]).includes(labCase.status) && <option value={labCase.status}>{labCase.status}</option>}
                    {LAB_STATUSES.map((status) => (
                      <option key={status} value={status}>
                        {t(`dental.labStatus.${status}`)}
                      </option>
                    ))}
                  </select>
                  <button
                    type="button"
                    className="btn-outline px-2 py-1 text-xs"
                    aria-label={fillPlaceholders(t('dental.deleteNamed'), { name: label })}
                    disabled={busy}
                    onClick={() => askDeleteCase(labCase)}
                  >
                    {t('common.delete')}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('dental.labCasesPagination')} />
      </section>

      <section aria-labelledby="recalls" className="space-y-3">
        <h3 id="recalls" className="font-semibold">
          {t('dental.recall')}
        </h3>
        <div className="flex flex-wrap items-end gap-2">
          <div>
            <label htmlFor="recare-type" className="label">
              {t('dental.recareType')}
            </label>
            <select id="recare-type" className="input" value={recareType} onChange={(e) => setRecareType(e.target.value)}>
              {RECARE_TYPES.map((type) => (
                <option key={type} value={type}>
                  {t(`dental.recareType.${type}`)}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label htmlFor="recare-interval" className="label">
              {t('dental.intervalMonths')}
            </label>
            <select id="recare-interval" className="input" value={interval} onChange={(e) => setIntervalMonths(Number(e.target.value))}>
              {RECARE_INTERVALS.map((months) => (
                <option key={months} value={months}>
                  {months} {t('dental.months')}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label htmlFor="recare-due" className="label">
              {t('dental.nextDue')}
            </label>
            <DateField
              id="recare-due"
              value={nextDue}
              onChange={(iso) => {
                setNextDue(iso);
                setDueEdited(true);
              }}
            />
          </div>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => void addRecall()}>
            {t('dental.addProcedure')}
          </button>
        </div>
        {recalls.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.noRecare')}</p>
        ) : (
          <ul className="divide-y divide-gray-200 text-sm dark:divide-gray-700">
            {recalls.map((recall) => {
              const label =
                t(`dental.recareType.${recall.recare_type}`, recall.recare_type) + (recall.next_due_at ? ` · ${formatListDate(recall.next_due_at.slice(0, 10), language)}` : '');
              return (
                <li key={recall.id} className="flex items-center justify-between gap-2 py-1">
                  <span>{label}</span>
                  <button
                    type="button"
                    className="btn-outline px-2 py-1 text-xs"
                    aria-label={fillPlaceholders(t('dental.deleteNamed'), { name: label })}
                    disabled={busy}
                    onClick={() => askDeleteRecall(recall)}
                  >
                    {t('common.delete')}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </section>
    </div>
  );
}
