// What the two template dialogs share: the frame with its buttons, the
// confirmation before a delete, and saving a new template with the entries
// listed before it existed.
import type { ReactNode } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { Spinner } from '../../components/Spinner';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { Modal } from '../inventory/Modal';
import { errorMessage } from './TemplateList';
import { partialNoticeKey, type PartialNoticeKeys } from './templateLogic';

export type RecordChange = (operation: 'create' | 'update' | 'delete', id: string, data: unknown) => void;

/** Asks (danger) before `run`; a failure of `run` shows the error notice. */
export function useDangerConfirm() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  return (title: string, message: string, run: () => Promise<void>) =>
    confirm({
      title,
      message,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await run();
        } catch (error) {
          toast.error(t('common.error'), errorMessage(error));
        }
      },
    });
}

/** The dialog frame: Delete (when given), Cancel and Save, which waits for a name. */
export function TemplateDialogFrame({
  title,
  onClose,
  onDelete,
  onSave,
  busy,
  canSave,
  children,
}: {
  title: string;
  onClose: () => void;
  onDelete?: () => void;
  onSave: () => void;
  busy: boolean;
  canSave: boolean;
  children: ReactNode;
}) {
  const { t } = useLanguage();
  return (
    <Modal
      wide
      title={title}
      onClose={onClose}
      footer={
        <>
          {onDelete && (
            <button type="button" className="btn-outline mr-auto text-red-600 dark:text-red-400" onClick={onDelete}>
              {t('common.delete')}
            </button>
          )}
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={busy || !canSave} onClick={onSave}>
            {busy && <Spinner />}
            {t('common.save')}
          </button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

export type NewTemplate<E> = {
  /** The id this dialog created on an earlier Save; set here on the first. */
  created: { current: string | null };
  input: Record<string, unknown>;
  createCommand: string;
  updateCommand: string;
  recordChange: RecordChange;
  entries: readonly E[];
  addEntry: (templateId: string, entry: E) => Promise<unknown>;
  entryName: (entry: E) => string;
  texts: { failed: string; partialTitle: string; partialKeys: PartialNoticeKeys };
};

type Notices = {
  error: (title: string, message?: string) => void;
  warning: (title: string, message?: string, duration?: number) => void;
};
type Invoke = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

/** Saves a new template, or updates the one an earlier Save of the same
 *  dialog created, then adds the entries one by one. Answers the entries
 *  that failed; each failure has shown its notice, and the warning names them
 *  all. */
export async function saveNewTemplate<E>(job: NewTemplate<E>, t: (key: string) => string, toast: Notices, invoke: Invoke = invokeCommand): Promise<E[]> {
  let id = job.created.current;
  if (id) {
    await invoke(job.updateCommand, { templateId: id, input: job.input });
    job.recordChange('update', id, { id, ...job.input });
  } else {
    const made = await invoke<{ id: string }>(job.createCommand, { input: job.input });
    id = made.id;
    job.created.current = id;
    job.recordChange('create', id, { id, ...job.input });
  }
  const failed: E[] = [];
  for (const entry of job.entries) {
    try {
      await job.addEntry(id, entry);
    } catch (error) {
      failed.push(entry);
      toast.error(t(job.texts.failed), `${job.entryName(entry)}: ${errorMessage(error)}`);
    }
  }
  if (failed.length > 0) {
    const key = partialNoticeKey(failed.length, job.entries.length, job.texts.partialKeys);
    const names = failed.map(job.entryName).join(', ');
    toast.warning(t(job.texts.partialTitle), fillPlaceholders(t(key), { failed: failed.length, total: job.entries.length, names }), 10_000);
  }
  return failed;
}

export function useSaveNewTemplate() {
  const { t } = useLanguage();
  const toast = useToast();
  return <E,>(job: NewTemplate<E>) => saveNewTemplate(job, t, toast);
}
