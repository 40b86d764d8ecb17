// The Documents page: the practice's files, found by name, description and
// category, downloaded, re-filed and deleted, and the practice's categories.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { File, FileImage, FileText, Plus } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { usePatientNames } from '../../state/patientNames';
import { SearchInput } from '../../components/SearchInput';
import { SkeletonCards } from '../../components/Skeleton';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { Permissions } from '../../lib/permissions';
import { useAccess } from '../../state/AccessProvider';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { useSyncedData } from '../../state/SyncedData';
import { AddDocumentDialog, EditDocumentDialog } from '../../components/documents/DocumentDialogs';
import { DocumentCategoriesDialog } from './DocumentCategoriesDialog';
import { useDocumentDownload } from '../../components/documents/useDocumentDownload';
import {
  DOCUMENTS_PAGE_SIZE,
  badgeClass,
  categoryColor,
  categoryIdentity,
  categoryLabel,
  filterDocuments,
  formatFileSize,
  formatUploadDate,
  ownCategoryLabel,
  parseDocumentCategories,
  uploadDocument,
  type DocumentRow,
} from '../../lib/documents/documents';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

/** How long a message stays at the top of the page. */
export const MESSAGE_MS = 5000;


type Message = { kind: 'success' | 'error'; text: string; serial: number };

function DocumentIcon({ type }: { type?: string | null }) {
  const Icon = type === 'pdf' || type === 'document' ? FileText : type === 'image' ? FileImage : File;
  const tone = type === 'pdf' ? 'text-red-600' : type === 'image' ? 'text-purple-600' : type === 'document' ? 'text-blue-600' : 'text-gray-500';
  return <Icon aria-hidden="true" className={`h-8 w-8 shrink-0 ${tone}`} />;
}

export function DocumentsPage() {
  const { t, language } = useLanguage();
  const { confirm, isOpen: confirmOpen } = useConfirmDialog();
  const { hasPermission } = useAccess();
  const { documentCategories, refresh: refreshProfile } = useSpecialty();
  const categories = useMemo(() => parseDocumentCategories(documentCategories), [documentCategories]);
  const begin = useLatestOnly();

  const [documents, setDocuments] = useState<DocumentRow[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [message, setMessage] = useState<Message | null>(null);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState('all');
  const [page, setPage] = useState(0);
  const [adding, setAdding] = useState(false);
  const [editing, setEditing] = useState<DocumentRow | null>(null);
  const [managing, setManaging] = useState(false);
  const [deletingId, setDeletingId] = useState<string | null>(null);
  const serial = useRef(0);

  const show = useCallback((kind: Message['kind'], text: string) => {
    serial.current += 1;
    setMessage({ kind, text, serial: serial.current });
  }, []);
  const fail = (title: string, error: unknown) => show('error', `${title}: ${errorText(error)}`);

  useEffect(() => {
    if (!message) return undefined;
    const timer = setTimeout(() => setMessage((m) => (m?.serial === message.serial ? null : m)), MESSAGE_MS);
    return () => clearTimeout(timer);
  }, [message]);

  const readDocuments = useCallback(async () => {
    const isLatest = begin();
    const [docs] = await Promise.allSettled([invokeCommand<DocumentRow[]>('get_documents')]);
    if (!isLatest()) return;
    if (docs.status === 'fulfilled') {
      setDocuments(docs.value ?? []);
      setLoadError(null);
    } else {
      setLoadError(errorText(docs.reason));
    }
  }, [begin]);
  const documentsRead = useRead(readDocuments);
  const loading = documentsRead.loading || documentsRead.reloading;
  const load = documentsRead.reload;
  useOnChange([search, category], () => setPage(0));

  useSyncedData('document', undefined, () => void load());

  useEscapeKey(() => {
    if (confirmOpen) return;
    if (editing) setEditing(null);
    else if (adding) setAdding(false);
    else if (managing) setManaging(false);
  });

  const shown = useMemo(() => filterDocuments(documents, category, search), [documents, category, search]);
  const pageOf = paginate(shown, DOCUMENTS_PAGE_SIZE, page);
  // The names of the patients this page of documents names, looked up by id.
  const names = usePatientNames(useMemo(() => pageOf.items.flatMap((d) => (d.patient_id ? [d.patient_id] : [])), [pageOf.items]));
  const patientText = (id?: string | null) => {
    if (!id) return t('documents.notAssigned');
    return names.fullName(id) ?? (names.loaded ? t('documents.unknownPatient') : '');
  };

  const upload = async (...[file, fields, transfer]: Parameters<typeof uploadDocument>) => {
    await uploadDocument(file, fields, transfer);
    show('success', t('documents.addedOk'));
    setAdding(false);
    void load();
  };

  const saveEdit = async (doc: DocumentRow, nextCategory: string, nextDescription: string) => {
    const changes: Record<string, string> = {};
    if ((doc.category || 'general') !== nextCategory) changes.category = nextCategory;
    if ((doc.description ?? '') !== nextDescription) changes.description = nextDescription;
    try {
      await invokeCommand<DocumentRow>('update_document', { id: doc.id, ...changes });
      show('success', t('documents.updated'));
      setEditing(null);
      void load();
    } catch (error) {
      fail(t('documents.updateFailed'), error);
    }
  };

  const askDelete = (doc: DocumentRow) =>
    confirm({
      title: t('documents.deleteTitle'),
      message: fillPlaceholders(t('documents.deleteConfirm'), { name: doc.original_filename }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        setDeletingId(doc.id);
        try {
          await invokeCommand('delete_document', { id: doc.id });
          show('success', t('documents.deleted'));
          void load();
        } catch (error) {
          fail(t('documents.deleteFailed'), error);
        } finally {
          setDeletingId(null);
        }
      },
    });

  const { download, progress: downloadProgress } = useDocumentDownload(
    fail,
    (text) => show('success', text),
    documents,
    () => void readDocuments(),
  );

  const categoriesSaved = async () => {
    await refreshProfile();
  };

  const openAdd = () => setAdding(true);

  return (
    <div className="space-y-6">
      {downloadProgress}
      {message && (
        <div
          role={message.kind === 'error' ? 'alert' : 'status'}
          className={`rounded-md border p-3 text-sm ${
            message.kind === 'error'
              ? 'border-red-300 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100'
              : 'border-green-300 bg-green-50 text-green-900 dark:border-green-800 dark:bg-green-950 dark:text-green-100'
          }`}
        >
          {message.text}
        </div>
      )}

      <div className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('documents.title')}</h1>
          <p className="text-sm text-gray-600 dark:text-gray-400">
            {documents.length} {t(documents.length === 1 ? 'documents.storedOne' : 'documents.stored')}
          </p>
        </div>
        {hasPermission(Permissions.RECORDS_CREATE) && (
          <button type="button" className="btn-primary" onClick={openAdd}>
            <Plus aria-hidden="true" className="h-4 w-4" />
            {t('documents.addDocument')}
          </button>
        )}
      </div>

      <div className="flex flex-wrap items-start gap-3">
        <div className="min-w-[16rem] flex-1">
          <SearchInput
            value={search}
            onChange={setSearch}
            label={t('documents.search')}
            placeholder={t('documents.searchPlaceholder')}
            resultCount={shown.length}
            totalCount={documents.length}
          />
        </div>
        <label className="sr-only" htmlFor="documents-category-filter">
          {t('documents.category')}
        </label>
        <select id="documents-category-filter" className="input w-auto" value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value="all">{t('documents.allCategories')}</option>
          {categories.map((c) => (
            <option key={categoryIdentity(c)} value={categoryIdentity(c)}>
              {ownCategoryLabel(c, t)}
            </option>
          ))}
        </select>
        <button type="button" className="btn-secondary" onClick={() => setManaging(true)}>
          {t('documents.manageCategories')}
        </button>
      </div>

      {loadError !== null && <LoadFailedNotice message={loadError} onRetry={() => void load()} />}

      {loading ? (
        <SkeletonCards count={6} />
      ) : shown.length === 0 ? (
        loadError === null && (
          <div className="card flex flex-col items-center px-6 py-12 text-center">
            <File aria-hidden="true" className="mb-4 h-12 w-12 text-gray-400" />
            <h2 className="text-lg font-semibold">{t('documents.noDocuments')}</h2>
            <p className="mt-2 text-sm text-gray-600 dark:text-gray-400">{t('documents.addFirst')}</p>
            <button type="button" className="btn-primary mt-6" onClick={openAdd}>
              {t('documents.addDocument')}
            </button>
          </div>
        )
      ) : (
        <ul className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {pageOf.items.map((doc, index) => {
            const name = doc.original_filename.trim() !== '' ? doc.original_filename : fillPlaceholders(t('documents.untitled'), { number: index + 1 });
            return (
              <li key={doc.id} className="group card flex flex-col gap-3 p-4">
                <div className="flex items-start gap-3">
                  <DocumentIcon type={doc.file_type} />
                  <div className="min-w-0 flex-1">
                    {/* Cut to one line; hovering the card or focusing any of its buttons shows it whole. */}
                    <p className="truncate font-medium group-focus-within:whitespace-normal group-focus-within:[overflow-wrap:anywhere] group-hover:whitespace-normal group-hover:[overflow-wrap:anywhere]" title={doc.original_filename}>
                      {doc.original_filename}
                    </p>
                    <p className="text-xs text-gray-500">{formatFileSize(doc.file_size)}</p>
                    {doc.arriving && (
                      <p role="status" className="text-xs text-amber-700 dark:text-amber-300">
                        {t('documents.arriving')}
                      </p>
                    )}
                  </div>
                  <span className={`shrink-0 rounded-full px-2 py-0.5 text-xs font-medium ${badgeClass(categoryColor(doc.category, categories))}`}>
                    {categoryLabel(doc.category, categories, t)}
                  </span>
                </div>
                <p className="text-sm">
                  <span className="text-gray-500">{t('documents.patient')}:</span> {patientText(doc.patient_id)}
                </p>
                {doc.description && <p className="whitespace-pre-line break-words text-sm text-gray-700 dark:text-gray-300">{doc.description}</p>}
                <p className="text-xs text-gray-500">
                  {t('documents.added')}: {formatUploadDate(doc.uploaded_at, language)}
                </p>
                <div className="mt-auto flex flex-wrap gap-2">
                  <button type="button" className="btn-secondary px-3 py-1 text-sm" aria-label={`${t('documents.download')} ${name}`} onClick={() => void download(doc)}>
                    {t('documents.download')}
                  </button>
                  <button type="button" className="btn-secondary px-3 py-1 text-sm" aria-label={`${t('common.edit')} ${name}`} onClick={() => setEditing(doc)}>
                    {t('common.edit')}
                  </button>
                  <button
                    type="button"
                    className="btn-outline px-3 py-1 text-sm text-red-700 dark:text-red-300"
                    aria-label={`${t('common.delete')} ${name}`}
                    disabled={deletingId === doc.id}
                    onClick={() => askDelete(doc)}
                  >
                    {t('common.delete')}
                  </button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {!loading && <Pager page={pageOf.page} pageCount={pageOf.pageCount} onPageChange={setPage} label={t('documents.pages')} />}

      {adding && (
        <AddDocumentDialog
          title={t('documents.addDocument')}
          categories={categories}
          choosePatient
          onUpload={upload}
          onClose={() => setAdding(false)}
          onMessage={(kind, title, detail) => show(kind, detail ? `${title}: ${detail}` : title)}
        />
      )}
      {editing && (
        <EditDocumentDialog
          document={editing}
          categories={categories}
          onSave={(c, d) => saveEdit(editing, c, d)}
          onClose={() => setEditing(null)}
        />
      )}
      {managing && <DocumentCategoriesDialog categories={categories} onSaved={categoriesSaved} onClose={() => setManaging(false)} />}
    </div>
  );
}
