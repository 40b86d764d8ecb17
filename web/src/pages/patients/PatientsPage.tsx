import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Link, useSearchParams } from 'react-router';
import { Pencil, Plus, RotateCcw, Trash2 } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { NoPatientsEmptyState, NoResultsEmptyState } from '../../components/EmptyState';
import { Pager, pageWindow, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { TableScroll } from '../../components/TableScroll';
import { useToast } from '../../components/Toast';
import { useFormValidation } from '../../components/useFormValidation';
import { useLatestOnly } from '../../components/useLatestOnly';
import { formatListDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { genderLabel } from '../../i18n/personLabels';
import { invokeCommand } from '../../lib/commands';
import {
  notePatientSearchAnswered,
  preparationLine,
  refusedWhilePrepared,
  useSearchPreparation,
  useSearchPreparationEvents,
  useWhenSearchReady,
} from '../../state/searchPreparation';
import { Permissions } from '../../lib/permissions';
import { useAccess } from '../../state/AccessProvider';
import { useSyncedData, type RemoteChange } from '../../state/SyncedData';
import { defaultIdentifierType, identifiersOfPatient, type PatientIdentifier } from './patientIdentifierTypes';
import { useOptionalBranding } from '../../state/BrandingProvider';
import {
  createInput,
  emptyForm,
  formFromPatient,
  hasUntypedIdentifier,
  matchesPatient,
  mergeRemoteChange,
  PATIENT_RULES,
  patientName,
  updateInput,
  type FormField,
  type FormState,
} from './patientForm';
import { PatientFormDialog } from './PatientFormDialog';
import type { Patient } from '../../lib/types/patients';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';

export const PATIENTS_PAGE_SIZE = 25;
export const SEARCH_DELAY_MS = 300;
/** A search draws at most this many matches (four pages) until the user asks for all of them. */
export const SEARCH_LIMIT = 100;

type ListMode = 'active' | 'all' | 'removed';
const LIST_COMMAND: Record<ListMode, string> = {
  active: 'get_patients',
  all: 'get_all_patients',
  removed: 'get_archived_patients',
};
/** The list `get_patients_page` reads for each mode: the same rows as the command above, a page at a time. */
const LIST_NAME: Record<ListMode, string> = { active: 'active', all: 'all', removed: 'archived' };
type PatientsPageAnswer = { patients: Patient[]; total: number; offset: number } | null;

type OpenForm = {
  mode: 'new' | 'edit';
  patient: Patient | null;
  current: FormState;
  baseline: FormState | null;
  remoteUpdated: boolean;
  remoteConflict: boolean;
};

const formatCount = (n: number, language: string) => new Intl.NumberFormat(language).format(n);
const cloneState = (state: FormState): FormState => ({
  values: { ...state.values },
  identifiers: state.identifiers.map((row) => ({ ...row })),
});

export function PatientsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { hasPermission } = useAccess();
  const [searchParams, setSearchParams] = useSearchParams();
  const canCreate = hasPermission(Permissions.PATIENTS_CREATE);
  const canEdit = hasPermission(Permissions.PATIENTS_EDIT);
  const canDelete = hasPermission(Permissions.PATIENTS_DELETE);

  const [patients, setPatients] = useState<Patient[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [showInactive, setShowInactive] = useState(false);
  const [showRemoved, setShowRemoved] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [query, setQuery] = useState('');
  // The search and the list the shown rows answer: the empty states and the
  // row actions follow them, not text typed or boxes ticked since, so while
  // the next list is on its way nothing claims the practice has no patients
  // and no live patient is offered Restore (nor a removed one Delete).
  const [listQuery, setListQuery] = useState('');
  const [listMode, setListMode] = useState<ListMode>('active');
  const [page, setPage] = useState(0);
  // The search whose every match was asked for ("Show all"), and, when the
  // shown rows are the first of more, how many there are in all.
  const [showAllFor, setShowAllFor] = useState<string | null>(null);
  const [cut, setCut] = useState<{ total: number } | null>(null);
  const begin = useLatestOnly();
  // Read through refs so that neither a language change nor a new toast reloads the list.
  const tRef = useLatest(t);
  useSearchPreparationEvents();
  const preparing = preparationLine(t, useSearchPreparation());
  const toastRef = useLatest(toast);

  const [form, setForm] = useState<OpenForm | null>(null);
  const formRef = useLatest(form);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const validation = useFormValidation<FormField>(PATIENT_RULES, t);
  const defaultIdType = defaultIdentifierType(useOptionalBranding()?.branding.default_patient_id_type);

  const mode: ListMode = showRemoved ? 'removed' : showInactive ? 'all' : 'active';

  useEffect(() => {
    const timer = setTimeout(() => setQuery(searchText), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [searchText]);

  useOnChange([searchText, showInactive, showRemoved], () => setPage(0));

  // A patient just added, to be brought into view on its page once the list holds it.
  const revealRef = useRef<string | null>(null);

  // Without a search the list is read a page at a time: `listPage` is the
  // page asked for, `listTotal` the list's length when the rows are one page of it.
  const listPage = query.trim() === '' ? page : 0;
  const [listTotal, setListTotal] = useState<number | null>(null);

  /** Loads the shown page of the current list, or runs the current search; the newest request wins. */
  const refresh = useCallback(async () => {
    const isLatest = begin();
    const q = query.trim();
    try {
      if (q === '') {
        const reveal = mode !== 'removed' ? revealRef.current : null;
        const answer = await invokeCommand<PatientsPageAnswer>('get_patients_page', {
          list: LIST_NAME[mode],
          limit: PATIENTS_PAGE_SIZE,
          offset: listPage * PATIENTS_PAGE_SIZE,
          ...(reveal !== null ? { revealId: reveal } : {}),
        });
        if (!isLatest()) return;
        if (reveal !== null) revealRef.current = null;
        setPatients(answer?.patients ?? []);
        setListTotal(answer?.total ?? 0);
        // The core moves to the page holding a patient to reveal, or back to
        // the last page when the list got shorter.
        const answeredPage = Math.floor((answer?.offset ?? 0) / PATIENTS_PAGE_SIZE);
        if (answeredPage !== listPage) setPage(answeredPage);
        setCut(null);
        setListQuery('');
        setListMode(mode);
        setLoadError(null);
      } else {
        let list: Patient[];
        let total: number | null = null;
        const limited = mode === 'active' && showAllFor !== q;
        try {
          if (mode !== 'active') {
            list = (await invokeCommand<Patient[]>(LIST_COMMAND[mode])).filter((p) => matchesPatient(p, q));
          } else if (limited) {
            // The first rows and the number of all matches come in one answer.
            const found = await invokeCommand<{ patients: Patient[]; total: number } | null>('search_patients_page', {
              query: q,
              limit: SEARCH_LIMIT,
            });
            list = found?.patients ?? [];
            total = found?.total ?? list.length;
          } else {
            list = (await invokeCommand<Patient[]>('search_patients', { query: q })) ?? [];
          }
          if (mode === 'active') notePatientSearchAnswered();
        } catch (error) {
          // Refused while the search is being prepared: the line under the
          // search says so, not an error notice.
          if (refusedWhilePrepared(error)) return;
          if (isLatest()) toastRef.current.error(tRef.current('patients.searchFailed'), errorText(error));
          return;
        }
        if (!isLatest()) return;
        setPatients(list);
        setListTotal(null);
        setListQuery(q);
        setListMode(mode);
        setLoadError(null);
        setCut(total !== null && total > list.length ? { total } : null);
      }
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    } finally {
      if (isLatest()) setLoaded(true);
    }
  }, [begin, query, mode, listPage, showAllFor, toastRef, tRef]);

  useEffect(() => {
    void refresh();
  }, [refresh]);
  // For what finishes after the render that started it (a confirmed delete
  // or restore, a save): the list as it is asked for now, not as it was when
  // the dialog opened (a search cleared meanwhile).
  const refreshLatest = useLatest(refresh);

  const onRemoteChange = useCallback(
    async (change: RemoteChange) => {
      const open = formRef.current;
      if (!open || open.mode !== 'edit' || !open.baseline || open.patient?.id !== change.entityId) return;
      let fresh: Patient | null;
      try {
        fresh = await invokeCommand<Patient | null>('get_patient', { id: change.entityId });
      } catch {
        return;
      }
      const now = formRef.current;
      if (!fresh || !now || now.mode !== 'edit' || !now.baseline || now.patient?.id !== fresh.id) return;
      const merged = mergeRemoteChange(now.current, now.baseline, {
        values: formFromPatient(fresh),
        identifiers: identifiersOfPatient(fresh),
      });
      setForm({
        ...now,
        patient: fresh,
        current: merged.current,
        baseline: merged.baseline,
        remoteUpdated: now.remoteUpdated || merged.changed,
        remoteConflict: now.remoteConflict || merged.conflict,
      });
    },
    [formRef],
  );
  // The list reloads once per burst of remote changes; the open form hears of its own patient.
  const reloadList = useCallback(() => void refresh(), [refresh]);
  // A search refused while the search was prepared runs again once it is ready.
  useWhenSearchReady(reloadList);
  useSyncedData('patient', onRemoteChange, reloadList);

  const openNew = useCallback(() => {
    validation.clearErrors();
    setForm({
      mode: 'new',
      patient: null,
      current: { values: emptyForm(), identifiers: [] },
      baseline: null,
      remoteUpdated: false,
      remoteConflict: false,
    });
  }, [validation]);

  const openEdit = useCallback(
    (patient: Patient) => {
      validation.clearErrors();
      const state: FormState = { values: formFromPatient(patient), identifiers: identifiersOfPatient(patient) };
      setForm({ mode: 'edit', patient, current: state, baseline: cloneState(state), remoteUpdated: false, remoteConflict: false });
    },
    [validation],
  );

  const closeForm = useCallback(() => {
    setForm(null);
    validation.clearErrors();
  }, [validation]);

  // Other pages link here with ?action=new or ?edit=<id>; both are read once
  // the list has loaded, then removed from the address. A patient the list
  // holds opens at once; another is read first.
  const linkAction = loaded ? searchParams.get('action') : null;
  const linkEdit = loaded ? searchParams.get('edit') : null;
  useOnChange([linkAction, linkEdit], () => {
    if (linkEdit) {
      const listed = patients.find((p) => p.id === linkEdit);
      if (listed) openEdit(listed);
    } else if (linkAction === 'new' && canCreate) {
      openNew();
    }
  });
  useEffect(() => {
    if (!loaded) return;
    const action = searchParams.get('action');
    const editId = searchParams.get('edit');
    if (action === null && editId === null) return;
    const next = new URLSearchParams(searchParams);
    next.delete('action');
    next.delete('edit');
    setSearchParams(next, { replace: true });
    if (editId) {
      if (!patients.some((p) => p.id === editId)) {
        invokeCommand<Patient | null>('get_patient', { id: editId })
          .then((patient) => {
            if (!patient) throw new Error('not found');
            openEdit(patient);
          })
          .catch(() => toast.error(t('common.error'), t('patients.editTargetMissing')));
      }
    }
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the link is acted on once the list has loaded or the link changes
  }, [loaded, searchParams]);

  const setField = (field: FormField, value: string | number) => {
    setForm((open) => (open ? { ...open, current: { ...open.current, values: { ...open.current.values, [field]: value } } } : open));
    validation.validateField(field, value);
  };
  const blurField = (field: FormField) => {
    const open = formRef.current;
    if (open) validation.validateField(field, open.current.values[field]);
  };
  const setIdentifiers = (rows: PatientIdentifier[]) =>
    setForm((open) => (open ? { ...open, current: { ...open.current, identifiers: rows } } : open));

  const submit = async () => {
    const open = formRef.current;
    if (!open || savingRef.current) return;
    if (!validation.validateAll(open.current.values)) {
      toast.warning(t('patients.validationError'), t('patients.fixErrors'));
      return;
    }
    if (hasUntypedIdentifier(open.current.identifiers)) {
      toast.warning(t('patients.validationError'), t('patients.identifierTypeRequired'));
      return;
    }
    savingRef.current = true;
    setSaving(true);
    const name = patientName(open.current.values);
    try {
      if (open.mode === 'new') {
        const created = await invokeCommand<Patient>('create_patient', {
          input: createInput(open.current.values, open.current.identifiers),
        });
        toast.success(t('patients.created'), fillPlaceholders(t('patients.createdMessage'), { name }));
        // A search typed before, the removed patients or another page would
        // hide the patient just added: the list goes back to the practice's
        // patients and opens on the page that holds the new one.
        revealRef.current = created.id;
        setSearchText('');
        setQuery('');
        setShowRemoved(false);
      } else {
        await invokeCommand<Patient>('update_patient', {
          id: open.patient!.id,
          input: updateInput(open.baseline!, open.current),
        });
        toast.success(t('patients.updated'), fillPlaceholders(t('patients.updatedMessage'), { name }));
      }
      closeForm();
      void refreshLatest.current();
    } catch (error) {
      toast.error(t('patients.saveFailed'), errorText(error));
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };

  const askDelete = (patient: Patient) => {
    const name = patientName(patient);
    confirm({
      title: t('common.delete'),
      message: fillPlaceholders(t('patients.deleteConfirm'), { name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_patient', { id: patient.id });
          toast.success(t('patients.deleted'), fillPlaceholders(t('patients.deletedMessage'), { name }));
          void refreshLatest.current();
        } catch (error) {
          toast.error(t('patients.deleteFailed'), errorText(error));
        }
      },
    });
  };

  const askRestore = (patient: Patient) => {
    const name = patientName(patient);
    confirm({
      title: t('patients.restore'),
      message: fillPlaceholders(t('patients.restoreConfirm'), { name }),
      variant: 'info',
      confirmText: t('patients.restore'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          const restored = await invokeCommand<boolean>('restore_patient', { id: patient.id });
          if (restored === true) {
            toast.success(t('patients.restored'), fillPlaceholders(t('patients.restoredMessage'), { name }));
          } else {
            toast.warning(t('patients.restoreNoop'));
          }
          void refreshLatest.current();
        } catch (error) {
          toast.error(t('patients.restoreFailed'), errorText(error));
        }
      },
    });
  };

  const shown = listTotal !== null ? { ...pageWindow(listTotal, PATIENTS_PAGE_SIZE, page), items: patients } : paginate(patients, PATIENTS_PAGE_SIZE, page);
  const searching = listQuery !== '';

  let content;
  if (!loaded) {
    content = (
      <SkeletonRegion label={t('patients.loading')}>
        <p className="mb-3 text-sm text-gray-500">{t('patients.loading')}</p>
        <div className="space-y-3">
          {Array.from({ length: 5 }, (_, r) => (
            <div key={r} className="flex gap-4">
              {Array.from({ length: 5 }, (_, c) => (
                <Skeleton key={c} className="h-4 flex-1" />
              ))}
            </div>
          ))}
        </div>
      </SkeletonRegion>
    );
  } else if (loadError !== null) {
    content = (
      <div role="alert" className="flex flex-wrap items-center gap-3 rounded-md border border-red-300 bg-red-50 p-4 text-sm text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200">
        <p className="flex-1">
          {t('patients.loadFailed')}: {loadError}
        </p>
        <button type="button" className="btn-outline" onClick={() => void refresh()}>
          {t('common.retry')}
        </button>
      </div>
    );
  } else if (patients.length === 0) {
    content = searching ? (
      <NoResultsEmptyState query={listQuery} />
    ) : listMode === 'removed' ? (
      <p className="py-12 text-center text-sm text-gray-500">{t('patients.noRemoved')}</p>
    ) : (
      <NoPatientsEmptyState onAdd={canCreate ? openNew : undefined} />
    );
  } else {
    content = (
      <>
        <TableScroll label={t('patients.tableLabel')}>
          <table className="min-w-full divide-y divide-gray-200 text-sm dark:divide-gray-800">
            <thead className="bg-gray-50 text-left text-xs font-semibold uppercase tracking-wide text-gray-600 dark:bg-gray-800/50 dark:text-gray-400">
              <tr>
                <th scope="col" className="px-4 py-3">{t('patients.name')}</th>
                <th scope="col" className="px-4 py-3">{t('patients.contact')}</th>
                <th scope="col" className="px-4 py-3">{t('patients.dateOfBirth')}</th>
                <th scope="col" className="px-4 py-3">{t('patients.city')}</th>
                <th scope="col" className="px-4 py-3 text-right">{t('common.actions')}</th>
              </tr>
            </thead>
            <tbody className="divide-y divide-gray-100 dark:divide-gray-800">
              {shown.items.map((patient) => {
                const name = patientName(patient);
                return (
                  <tr key={patient.id} className="align-top hover:bg-gray-50 dark:hover:bg-gray-800/40">
                    <td className="px-4 py-3">
                      <div className="flex flex-wrap items-center gap-2">
                        <Link to={`/patients/${patient.id}`} className="font-medium text-primary-700 hover:underline dark:text-primary-300">
                          {name}
                        </Link>
                        {patient.is_active === 0 && (
                          <span className="rounded-full bg-gray-200 px-2 py-0.5 text-xs font-medium text-gray-700 dark:bg-gray-700 dark:text-gray-200">
                            {t('patients.inactive')}
                          </span>
                        )}
                      </div>
                      {patient.gender && <div className="text-xs text-gray-500">{genderLabel(t, patient.gender)}</div>}
                    </td>
                    <td className="px-4 py-3">
                      <div>{patient.email || '-'}</div>
                      <div className="text-gray-500">{patient.phone || '-'}</div>
                    </td>
                    <td className="whitespace-nowrap px-4 py-3">
                      {patient.date_of_birth ? formatListDate(patient.date_of_birth, language) : '-'}
                    </td>
                    <td className="px-4 py-3">{patient.city || '-'}</td>
                    <td className="px-4 py-3">
                      <div className="flex justify-end gap-2">
                        {listMode === 'removed' ? (
                          canEdit && (
                            <RowButton
                              label={t('patients.restore')}
                              aria={fillPlaceholders(t('patients.restoreNamed'), { name })}
                              icon={<RotateCcw aria-hidden="true" className="h-4 w-4" />}
                              onClick={() => askRestore(patient)}
                            />
                          )
                        ) : (
                          <>
                            {canEdit && (
                              <RowButton
                                label={t('common.edit')}
                                aria={fillPlaceholders(t('patients.editNamed'), { name })}
                                icon={<Pencil aria-hidden="true" className="h-4 w-4" />}
                                onClick={() => openEdit(patient)}
                              />
                            )}
                            {canDelete && (
                              <RowButton
                                danger
                                label={t('common.delete')}
                                aria={fillPlaceholders(t('patients.deleteNamed'), { name })}
                                icon={<Trash2 aria-hidden="true" className="h-4 w-4" />}
                                onClick={() => askDelete(patient)}
                              />
                            )}
                          </>
                        )}
                      </div>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </TableScroll>
        {shown.hasPages && (
          <div className="px-4 pb-4">
            <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('patients.pagesLabel')} />
          </div>
        )}
        {searching && cut && (
          <div className="flex flex-wrap items-center justify-center gap-3 px-4 pb-4 text-sm text-gray-600 dark:text-gray-400">
            <p role="status">
              {fillPlaceholders(t('patients.searchFirstOf'), {
                shown: formatCount(patients.length, language),
                total: formatCount(cut.total, language),
              })}
            </p>
            <button type="button" className="btn-outline" onClick={() => setShowAllFor(listQuery)}>
              {t('patients.showAll')}
            </button>
          </div>
        )}
      </>
    );
  }

  return (
    <>
      <div className="space-y-6">
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div>
            <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('patients.title')}</h1>
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('patients.subtitle')}</p>
          </div>
          {canCreate && (
            <button type="button" className="btn-primary" onClick={openNew}>
              <Plus aria-hidden="true" className="h-4 w-4" />
              {t('patients.addPatient')}
            </button>
          )}
        </div>

        <div className="card space-y-3 p-4">
          <div className="flex flex-wrap items-center gap-4">
            <div className="min-w-[16rem] flex-1">
              <SearchInput
                value={searchText}
                onChange={setSearchText}
                label={t('patients.searchLabel')}
                placeholder={t('patients.searchPlaceholder')}
              />
              {preparing !== null && (
                <p role="status" className="mt-1 text-sm text-amber-800 dark:text-amber-200">
                  {preparing}
                </p>
              )}
            </div>
            <label className={`flex items-center gap-2 text-sm ${showRemoved ? 'text-gray-400' : ''}`}>
              <input
                type="checkbox"
                className="h-4 w-4 rounded border-gray-300"
                checked={showInactive}
                disabled={showRemoved}
                onChange={(e) => setShowInactive(e.target.checked)}
              />
              {t('patients.showInactive')}
            </label>
            <label className="flex items-center gap-2 text-sm">
              <input
                type="checkbox"
                className="h-4 w-4 rounded border-gray-300"
                checked={showRemoved}
                onChange={(e) => setShowRemoved(e.target.checked)}
              />
              {t('patients.removedPatients')}
            </label>
          </div>
          {showRemoved && <p className="text-sm text-gray-600 dark:text-gray-400">{t('patients.archivedNote')}</p>}
        </div>

        <div className="card overflow-hidden">{loaded && patients.length > 0 && loadError === null ? content : <div className="p-4">{content}</div>}</div>
      </div>
      {/* Outside the spaced column: its children's top margin would shift the fixed overlay. */}
      {form && (
        <PatientFormDialog
          mode={form.mode}
          values={form.current.values}
          identifiers={form.current.identifiers}
          errors={validation.errors}
          saving={saving}
          remoteUpdated={form.remoteUpdated}
          remoteConflict={form.remoteConflict}
          onField={setField}
          onBlurField={blurField}
          onIdentifiers={setIdentifiers}
          defaultIdType={defaultIdType}
          onSubmit={() => void submit()}
          onClose={closeForm}
        />
      )}
    </>
  );
}

function RowButton({
  label,
  aria,
  icon,
  onClick,
  danger,
}: {
  label: string;
  aria: string;
  icon: ReactNode;
  onClick: () => void;
  danger?: boolean;
}) {
  return (
    <button
      type="button"
      aria-label={aria}
      onClick={onClick}
      className={`inline-flex items-center gap-1 rounded-md px-2 py-1 text-sm font-medium hover:bg-gray-100 focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500 dark:hover:bg-gray-800 ${
        danger ? 'text-red-600 dark:text-red-400' : 'text-primary-700 dark:text-primary-300'
      }`}
    >
      {icon}
      {label}
    </button>
  );
}
