// The add-document dialog the documents page and the chart's tab share, and
// the page's edit dialog.
import { useId, useRef, useState } from 'react';
import { Upload } from 'lucide-react';
import { PatientSelect } from '../../components/PatientSelect';
import { useLanguage } from '../../i18n/LanguageProvider';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import { isCancelled } from '../../lib/commands';
import {
  categoryIdentity,
  chooseDocumentFile,
  FileRefused,
  formatFileSize,
  ownCategoryLabel,
  PROGRESS_FROM_BYTES,
  type ChosenFile,
  type DocumentCategory,
  type DocumentRow,
  type Transfer,
  type UploadFields,
} from '../../lib/documents/documents';
import { TransferProgress } from './TransferProgress';
import { errorText } from '../../lib/errorText';


function CategorySelect({
  id,
  value,
  categories,
  onChange,
}: {
  id: string;
  value: string;
  categories: readonly DocumentCategory[];
  onChange: (value: string) => void;
}) {
  const { t } = useLanguage();
  return (
    <select id={id} className={inputClass()} value={value} onChange={(e) => onChange(e.target.value)}>
      {categories.map((c) => (
        <option key={categoryIdentity(c)} value={categoryIdentity(c)}>
          {ownCategoryLabel(c, t)}
        </option>
      ))}
    </select>
  );
}

/** Chooses a file and its filing; `onUpload` stores it and rejects with the
 *  core's error, which keeps the dialog and its chosen file. Without
 *  `choosePatient` (a picker that searches the practice's patients) the
 *  document goes to `fixedPatientId`. */
export function AddDocumentDialog({
  title,
  categories,
  choosePatient = false,
  fixedPatientId = null,
  onUpload,
  onClose,
  onMessage,
}: {
  title: string;
  categories: readonly DocumentCategory[];
  choosePatient?: boolean;
  fixedPatientId?: string | null;
  onUpload: (file: ChosenFile, fields: UploadFields, transfer: Transfer) => Promise<void>;
  onClose: () => void;
  onMessage: (kind: 'error' | 'success', title: string, detail?: string) => void;
}) {
  const { t } = useLanguage();
  const id = useId();
  const [file, setFile] = useState<ChosenFile | null>(null);
  const [patientId, setPatientId] = useState<string>(fixedPatientId ?? '');
  const [category, setCategory] = useState('general');
  const [description, setDescription] = useState('');
  const [uploading, setUploading] = useState(false);
  // A large file's transfer: its progress (bytes sent of the whole) and the
  // means to stop it while its bytes are still on their way.
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const stopper = useRef<AbortController | null>(null);
  const sending = progress !== null && progress.done < progress.total;

  const choose = async () => {
    try {
      const chosen = await chooseDocumentFile(t);
      if (chosen) setFile(chosen);
    } catch (error) {
      if (error instanceof FileRefused) onMessage('error', error.message);
      else onMessage('error', t('documents.selectFailed'), errorText(error));
    }
  };

  const submit = async () => {
    if (uploading) return;
    if (!file) {
      onMessage('error', t('documents.selectFirst'));
      return;
    }
    setUploading(true);
    const transfer: Transfer = {};
    if (file.blob.size >= PROGRESS_FROM_BYTES) {
      stopper.current = new AbortController();
      transfer.signal = stopper.current.signal;
      transfer.onProgress = (done, total) => setProgress({ done, total });
      setProgress({ done: 0, total: file.blob.size });
    }
    try {
      await onUpload(file, { patientId: choosePatient ? patientId || null : fixedPatientId, category, description }, transfer);
    } catch (error) {
      if (isCancelled(error)) onMessage('success', t('documents.uploadStopped'));
      else onMessage('error', t('documents.addFailed'), errorText(error));
    } finally {
      stopper.current = null;
      setProgress(null);
      setUploading(false);
    }
  };

  // Stopping is possible while the bytes travel; once they are all sent the
  // core is storing them and the upload ends on its own.
  const stop = () => stopper.current?.abort();
  const close = () => {
    if (sending) stop();
    onClose();
  };

  return (
    <Modal
      title={title}
      onClose={close}
      footer={
        <>
          {progress ? (
            <button type="button" className="btn-secondary" disabled={!sending} onClick={stop}>
              {t('documents.stopUpload')}
            </button>
          ) : (
            <button type="button" className="btn-secondary" onClick={onClose}>
              {t('common.cancel')}
            </button>
          )}
          <button type="button" className="btn-primary" disabled={uploading || !file} onClick={() => void submit()}>
            {uploading ? t('documents.adding') : t('documents.addDocument')}
          </button>
        </>
      }
    >
      <div>
        <p className="label">
          {t('documents.file')}
          <span className="text-red-600"> *</span>
        </p>
        <button
          type="button"
          className="flex w-full flex-col items-center gap-2 rounded-md border-2 border-dashed border-gray-300 px-4 py-6 text-sm text-gray-600 hover:border-primary-500 dark:border-gray-700 dark:text-gray-300"
          onClick={() => void choose()}
        >
          <Upload aria-hidden="true" className="h-6 w-6" />
          {file ? (
            <span>
              <span className="font-medium">{file.name}</span> ({formatFileSize(file.blob.size)})
            </span>
          ) : (
            t('documents.selectFile')
          )}
        </button>
      </div>
      {choosePatient && (
        <div>
          <FieldLabel htmlFor={`${id}-patient`}>{t('documents.assignPatient')}</FieldLabel>
          <PatientSelect
            id={`${id}-patient`}
            value={patientId}
            onChange={setPatientId}
            emptyOptionLabel={t('documents.noPatient')}
          />
        </div>
      )}
      <div>
        <FieldLabel htmlFor={`${id}-category`}>{t('documents.category')}</FieldLabel>
        <CategorySelect id={`${id}-category`} value={category} categories={categories} onChange={setCategory} />
      </div>
      <div>
        <FieldLabel htmlFor={`${id}-description`}>{t('documents.description')}</FieldLabel>
        <textarea
          id={`${id}-description`}
          className={inputClass()}
          rows={3}
          value={description}
          placeholder={t('documents.descriptionPlaceholder')}
          onChange={(e) => setDescription(e.target.value)}
        />
      </div>
      {progress && (
        <TransferProgress
          label={sending ? t('documents.uploadProgress') : t('documents.savingUpload')}
          done={progress.done}
          total={progress.total}
        />
      )}
    </Modal>
  );
}

/** Re-files a document: only its category and description change. */
export function EditDocumentDialog({
  document: doc,
  categories,
  onSave,
  onClose,
}: {
  document: DocumentRow;
  categories: readonly DocumentCategory[];
  onSave: (category: string, description: string) => Promise<void>;
  onClose: () => void;
}) {
  const { t } = useLanguage();
  const id = useId();
  const [category, setCategory] = useState(doc.category || 'general');
  const [description, setDescription] = useState(doc.description ?? '');
  const [saving, setSaving] = useState(false);
  // A stored category the practice no longer lists stays choosable.
  const choices = categories.some((c) => categoryIdentity(c) === category)
    ? categories
    : [...categories, { key: null, name: category, color: 'gray' }];

  const save = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await onSave(category, description.trim());
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title={t('documents.editTitle')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
            {saving ? t('common.loading') : t('common.save')}
          </button>
        </>
      }
    >
      <p className="break-words font-medium">{doc.original_filename}</p>
      <p className="rounded-md bg-blue-50 p-3 text-sm text-blue-900 dark:bg-blue-950 dark:text-blue-100">{t('documents.editFileNotice')}</p>
      <div>
        <FieldLabel htmlFor={`${id}-category`}>{t('documents.category')}</FieldLabel>
        <CategorySelect id={`${id}-category`} value={category} categories={choices} onChange={setCategory} />
      </div>
      <div>
        <FieldLabel htmlFor={`${id}-description`}>{t('documents.description')}</FieldLabel>
        <textarea
          id={`${id}-description`}
          className={inputClass()}
          rows={3}
          value={description}
          placeholder={t('documents.descriptionPlaceholder')}
          onChange={(e) => setDescription(e.target.value)}
        />
      </div>
    </Modal>
  );
}
