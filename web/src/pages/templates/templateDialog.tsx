// What the two template dialogs share: the frame with its buttons, the
// confirmation before a delete, and saving a new template with the entries
// listed before it existed.
import { useCallback, useState, type ReactNode } from 'react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { Spinner } from '../../components/Spinner';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import type { PickerItem } from '../../lib/materialPicker';
import { useSyncedData } from '../../state/SyncedData';
import { Modal } from '../../components/Modal';
import { partialNoticeKey, type PartialNoticeKeys } from './templateLogic';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useRead } from '../../lib/useRead';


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
          toast.error(t('common.error'), errorText(error));
        }
      },
    });
}

/** The dialog frame: Delete (when given), Cancel and Save, which waits for a
 *  name and runs one save at a time; a failed save shows its error and the
 *  dialog keeps what was typed. */
export function TemplateDialogFrame({
  title,
  onClose,
  onDelete,
  onSave,
  canSave,
  children,
}: {
  title: string;
  onClose: () => void;
  onDelete?: () => void;
  onSave: () => Promise<void>;
  canSave: boolean;
  children: ReactNode;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const [busy, setBusy] = useState(false);
  const save = async () => {
    if (busy || !canSave) return;
    setBusy(true);
    try {
      await onSave();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };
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
          <button type="button" className="btn-primary" disabled={busy || !canSave} onClick={() => void save()}>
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
  } else {
    const made = await invoke<{ id: string }>(job.createCommand, { input: job.input });
    id = made.id;
    job.created.current = id;
  }
  const failed: E[] = [];
  for (const entry of job.entries) {
    try {
      await job.addEntry(id, entry);
    } catch (error) {
      failed.push(entry);
      toast.error(t(job.texts.failed), `${job.entryName(entry)}: ${errorText(error)}`);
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

/** A template page's state: its templates (active only), the inventory items
 *  for the pickers, the open dialog (which follows the stored template as its
 *  entries save), the sync record of template writes and Escape closing the
 *  dialog unless a confirmation is asked. */
export function useTemplatePage<T extends { id: string }>(listCommand: string, entityType: string) {
  const { t } = useLanguage();
  const toast = useToast();
  const { isOpen: confirmOpen } = useConfirmDialog();
  const [templates, setTemplates] = useState<T[]>([]);
  const [items, setItems] = useState<PickerItem[]>([]);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<{ template: T | null } | null>(null);
  const begin = useLatestOnly();
  const tRef = useLatest(t);
  const toastRef = useLatest(toast);

  const load = useCallback(async () => {
    const isLatest = begin();
    try {
      const list = (await invokeCommand<T[]>(listCommand, { includeInactive: false })) ?? [];
      if (!isLatest()) return;
      setTemplates(list);
      setLoadError(null);
      setDialog((open) => (open?.template ? { template: list.find((x) => x.id === open.template!.id) ?? open.template } : open));
    } catch (error) {
      if (!isLatest()) return;
      setLoadError(errorText(error));
      toastRef.current.error(tRef.current('common.error'), errorText(error));
    } finally {
      if (isLatest()) setLoading(false);
    }
  }, [begin, listCommand, tRef, toastRef]);
  // The pickers stay empty when the inventory cannot be read.
  const loadItems = useCallback(async () => {
    try {
      setItems((await invokeCommand<PickerItem[]>('get_inventory_items')) ?? []);
    } catch {
      setItems([]);
    }
  }, []);
  useRead(load);
  useRead(loadItems);
  const reload = useCallback(() => {
    void load();
    void loadItems();
  }, [load, loadItems]);
  useSyncedData(entityType, undefined, reload);
  useEscapeKey(() => {
    if (!confirmOpen) setDialog(null);
  }, !!dialog);
  return { templates, items, loading, loadError, dialog, setDialog, reload };
}
