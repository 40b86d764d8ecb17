// The chart's Documents tab: the patient's files, added, downloaded and
// deleted here; re-filing is the documents page's work.
import { useCallback, useState } from 'react';
import { Download, Plus, Trash2 } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { useSyncedData } from '../../state/SyncedData';
import { AddDocumentDialog } from '../../components/documents/DocumentDialogs';
import { useDocumentDownload } from '../../components/documents/useDocumentDownload';
import { DEFAULT_CATEGORIES, formatFileSize, formatUploadDate, uploadDocument, type DocumentRow } from '../../lib/documents/documents';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';


export function PatientDocumentsTab({ patientId, patientName }: { patientId: string; patientName: string }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm, isOpen: confirmOpen } = useConfirmDialog();
  const begin = useLatestOnly();
  const [rows, setRows] = useState<DocumentRow[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);

  const load = useCallback(async () => {
    const isLatest = begin();
    try {
      const list = await invokeCommand<DocumentRow[]>('get_documents_by_patient', { patientId });
      if (!isLatest()) return;
      setRows(list ?? []);
      setError(null);
    } catch (e) {
      if (isLatest()) setError(errorText(e));
    }
  }, [begin, patientId]);
  // A document added on another computer shows here once its row arrives.
  useSyncedData('document', undefined, () => void load());

  useOnChange([patientId], () => setAdding(false));
  useRead(load);

  useEscapeKey(() => {
    if (!confirmOpen) setAdding(false);
  }, adding);

  const categoryText = (value?: string | null) => (value ? t(`documents.${value}`, value) : '');

  const askDelete = (doc: DocumentRow) =>
    confirm({
      title: t('documents.deleteTitle'),
      message: fillPlaceholders(t('documents.deleteConfirm'), { name: doc.original_filename }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_document', { id: doc.id });
          toast.success(t('documents.deleted'));
          void load();
        } catch (e) {
          toast.error(t('documents.deleteFailed'), errorText(e));
        }
      },
    });

  const { download, progress: downloadProgress } = useDocumentDownload(
    (title, e) => toast.error(title, errorText(e)),
    (text) => toast.success(text),
    rows,
    () => void load(),
  );

  if (error !== null) return <LoadFailedNotice message={error} onRetry={() => void load()} />;
  if (rows === null) return null;
  const addButton = (
    <button type="button" className="btn-primary" onClick={() => setAdding(true)}>
      <Plus aria-hidden="true" className="h-4 w-4" />
      {t('documents.addDocumentTab')}
    </button>
  );

  return (
    <section className="space-y-4">
      {downloadProgress}
      <div className="flex items-center justify-between gap-2">
        <h2 className="text-lg font-semibold">
          {t('patients.documents')} ({rows.length})
        </h2>
        {addButton}
      </div>
      {rows.length === 0 ? (
        <div className="flex flex-col items-center gap-4 py-8 text-center">
          <p className="text-sm text-gray-500">{t('documents.noneForPatient')}</p>
          {addButton}
        </div>
      ) : (
        <ul className="divide-y divide-gray-100 dark:divide-gray-800">
          {rows.map((doc) => (
            <li key={doc.id} className="group flex flex-wrap items-center justify-between gap-3 py-3">
              <div className="min-w-0 flex-1">
                <p className="truncate font-medium group-focus-within:whitespace-normal group-focus-within:[overflow-wrap:anywhere] group-hover:whitespace-normal group-hover:[overflow-wrap:anywhere]" title={doc.original_filename}>
                  {doc.original_filename}
                </p>
                <p className="text-xs text-gray-500">
                  {[categoryText(doc.category), formatFileSize(doc.file_size), formatUploadDate(doc.uploaded_at, language)].filter(Boolean).join(' · ')}
                </p>
                {doc.arriving && (
                  <p role="status" className="text-xs text-amber-700 dark:text-amber-300">
                    {t('documents.arriving')}
                  </p>
                )}
                {doc.description && <p className="mt-1 whitespace-pre-line break-words text-sm">{doc.description}</p>}
              </div>
              <div className="flex gap-2">
                <button type="button" className="btn-secondary px-3 py-1" aria-label={`${t('documents.download')} ${doc.original_filename}`} onClick={() => void download(doc)}>
                  <Download aria-hidden="true" className="h-4 w-4" />
                  {t('documents.download')}
                </button>
                <button
                  type="button"
                  className="btn-outline px-3 py-1 text-red-700 dark:text-red-300"
                  aria-label={`${t('common.delete')} ${doc.original_filename}`}
                  onClick={() => askDelete(doc)}
                >
                  <Trash2 aria-hidden="true" className="h-4 w-4" />
                  {t('common.delete')}
                </button>
              </div>
            </li>
          ))}
        </ul>
      )}
      {adding && (
        <AddDocumentDialog
          title={fillPlaceholders(t('documents.addDocumentFor'), { name: patientName })}
          categories={DEFAULT_CATEGORIES}
          fixedPatientId={patientId}
          onUpload={async (file, fields, transfer) => {
            await uploadDocument(file, fields, transfer);
            toast.success(t('documents.addedOk'));
            setAdding(false);
            void load();
          }}
          onClose={() => setAdding(false)}
          onMessage={(kind, title, detail) => (kind === 'error' ? toast.error(title, detail) : toast.success(title))}
        />
      )}
    </section>
  );
}
