// The manual part of the Backup tab: the open database's file details, the
// backup actions (create, export, import), the backup folder's list with
// Restore and Delete, and the warnings about restoring.

import { useCallback, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { LoadFailedNotice } from '../../../components/LoadFailedNotice';
import { Pager, paginate } from '../../../components/pagination';
import { useToast } from '../../../components/Toast';
import { useLanguage } from '../../../i18n/LanguageProvider';
import { translateCoreError } from '../../../i18n/coreErrors';
import { fillPlaceholders } from '../../../i18n/lookup';
import { invokeCommand } from '../../../lib/commands';
import { pickFile, pickSavePath } from '../../../lib/dialogs';
import { markRestorePending } from '../../../lib/restorePending';
import { errorText } from '../../../lib/errorText';
import { Section } from '../BrandingTabs';
import { PAGE_SIZE, backupTimeText, folderOf, restoreFailureText, restoreWithProvenance, toldByRestoreNotice, type BackupFileEntry, type BackupOp, type RestoreResult } from './backupModel';
import { useBackupQuestions } from './useBackupQuestions';
import { useRead } from '../../../lib/useRead';

type DatabaseInfo = { filename: string; size_formatted: string; created_at: string };
const DB_FILTER = (t: (k: string) => string) => [{ name: t('backup.sqliteFilter'), extensions: ['db'] }];

/** Reads the backup folder's list and the database details; `reload` reads both again. */
export function useManualBackupData() {
  const [backups, setBackups] = useState<BackupFileEntry[]>([]);
  const [listFailed, setListFailed] = useState(false);
  const [folder, setFolder] = useState<string | null>(null);
  const [info, setInfo] = useState<DatabaseInfo | null>(null);
  const [infoFailed, setInfoFailed] = useState(false);

  const reloadList = useCallback(async () => {
    try {
      setBackups(await invokeCommand<BackupFileEntry[]>('list_backups'));
      setListFailed(false);
    } catch {
      setListFailed(true);
    }
  }, []);
  const reloadInfo = useCallback(async () => {
    try {
      setInfo(await invokeCommand<DatabaseInfo>('get_database_info'));
      setInfoFailed(false);
    } catch {
      setInfoFailed(true);
    }
  }, []);
  const reload = useCallback(() => void Promise.all([reloadList(), reloadInfo()]), [reloadList, reloadInfo]);

  useRead(useCallback(() => Promise.all([reloadList(), reloadInfo()]), [reloadList, reloadInfo]));
  useRead(useCallback(() => invokeCommand<string>('get_backup_directory').then(setFolder, () => setFolder(null)), []));

  return { backups, listFailed, folder, info, infoFailed, reload, reloadList, reloadInfo };
}

export type ManualBackupData = ReturnType<typeof useManualBackupData>;

export function DatabaseInfoCard({ data }: { data: ManualBackupData }) {
  const { t, language } = useLanguage();
  return (
    <Section title={t('backup.databaseInfo')}>
      {data.infoFailed ? (
        <LoadFailedNotice message={t('backup.databaseInfoFailed')} onRetry={() => void data.reloadInfo()} />
      ) : data.info ? (
        <dl className="grid gap-2 text-sm sm:grid-cols-3">
          {[
            ['backup.fileName', data.info.filename],
            ['backup.size', data.info.size_formatted],
            ['backup.lastModified', backupTimeText(data.info.created_at, language)],
          ].map(([key, value]) => (
            <div key={key}>
              <dt className="text-gray-600 dark:text-gray-400">{t(key)}</dt>
              <dd className="break-all font-medium">{value}</dd>
            </div>
          ))}
        </dl>
      ) : null}
    </Section>
  );
}

export function BackupActions({
  data,
  busy,
  creating,
  run,
}: {
  data: ManualBackupData;
  busy: boolean;
  creating: boolean;
  run: (op: BackupOp, work: () => Promise<void>) => Promise<void>;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const fail = (title: string, failure: unknown) => {
    if (!toldByRestoreNotice(failure)) toast.error(title, translateCoreError(errorText(failure)));
  };

  const create = () =>
    run('create', async () => {
      try {
        const answer = await invokeCommand<{ filename: string }>('create_backup');
        toast.success(`${t('settings.backupCreated')}: ${answer.filename}`);
        data.reload();
      } catch (failure) {
        fail(t('backup.createFailed'), failure);
      }
    });

  const exportTo = async () => {
    let chosen: string | null;
    try {
      chosen = await pickSavePath({ defaultPath: 'talvenora_backup.db', filters: DB_FILTER(t) });
    } catch (failure) {
      fail(t('backup.exportFailed'), failure);
      return;
    }
    if (!chosen) return;
    await run('export', async () => {
      try {
        const answer = await invokeCommand<{ path: string }>('export_backup', { destinationPath: folderOf(chosen) });
        toast.success(`${t('backup.exported')}: ${answer.path}`);
      } catch (failure) {
        fail(t('backup.exportFailed'), failure);
      }
    });
  };

  const importFrom = async () => {
    let chosen: string | null;
    try {
      chosen = await pickFile({ filters: DB_FILTER(t) });
    } catch (failure) {
      fail(t('backup.importFailed'), failure);
      return;
    }
    if (!chosen) return;
    await run('import', async () => {
      try {
        const answer = await invokeCommand<{ filename: string }>('import_backup', { sourcePath: chosen });
        toast.success(`${t('backup.imported')}: ${answer.filename}`);
        void data.reloadList();
      } catch (failure) {
        fail(t('backup.importFailed'), failure);
      }
    });
  };

  return (
    <Section title={t('backup.actions')}>
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn-primary" disabled={busy} onClick={() => void create()}>
          {creating ? t('backup.creating') : t('backup.createBackup')}
        </button>
        <button type="button" className="btn-outline" disabled={busy} onClick={() => void exportTo()}>{t('backup.exportToFile')}</button>
        <button type="button" className="btn-outline" disabled={busy} onClick={() => void importFrom()}>{t('backup.importFromFile')}</button>
      </div>
      <div className="mt-4 text-sm">
        <p className="font-medium">{t('backup.folder')}</p>
        {data.folder ? (
          <input readOnly aria-label={t('backup.folder')} className="input mt-1 w-full" value={data.folder} />
        ) : (
          <p className="mt-1 text-gray-600 dark:text-gray-400">{t('backup.folderUnavailable')}</p>
        )}
        <p className="mt-2 text-xs text-gray-500">{t('backup.storageNote')}</p>
      </div>
    </Section>
  );
}

export function AvailableBackups({
  data,
  busy,
  run,
  setOverlay,
}: {
  data: ManualBackupData;
  busy: boolean;
  run: (op: BackupOp, work: () => Promise<void>) => Promise<void>;
  setOverlay: (op: BackupOp | null) => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { ask, askRestore, askProvenance } = useBackupQuestions();
  const [page, setPage] = useState(0);
  const view = paginate(data.backups, PAGE_SIZE, page);

  const restore = async (name: string) => {
    if (!(await askRestore(name, t('backup.confirmRestore')))) return;
    await run('restore', async () => {
      try {
        const result = await restoreWithProvenance(
          (acknowledgeUnverified) => invokeCommand<RestoreResult>('restore_backup', { filename: name, acknowledgeUnverified }),
          async () => {
            // The question is asked with the overlay put away.
            setOverlay(null);
            const yes = await askProvenance();
            if (yes) setOverlay('restore');
            return yes;
          },
        );
        if (!result) return;
        if (result.requires_restart) {
          toast.warning(fillPlaceholders(t('backup.restorePrepared'), { file: name }));
          markRestorePending();
        }
        else toast.success(translateCoreError(result.message));
      } catch (failure) {
        if (toldByRestoreNotice(failure)) return;
        toast.error(t('common.error'), restoreFailureText(t('backup.restoreFailed'), failure));
      }
    });
  };

  const remove = async (name: string) => {
    if (!(await ask(t('backup.deleteTitle'), fillPlaceholders(t('backup.deleteConfirm'), { name }), t('backup.confirmDelete')))) return;
    try {
      await invokeCommand('delete_backup', { filename: name });
      toast.success(`${t('backup.deleted')}: ${name}`);
      void data.reloadList();
    } catch (failure) {
      toast.error(t('common.error'), `${t('backup.deleteFailed')}: ${translateCoreError(errorText(failure))}`);
    }
  };

  return (
    <Section title={t('backup.available')}>
      {data.backups.length === 0 ? (
        data.listFailed ? (
          <p role="alert" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">{t('backup.listFailed')}</p>
        ) : (
          <p className="text-sm text-gray-500">{t('backup.noBackups')}</p>
        )
      ) : (
        <>
          <ul className="divide-y divide-gray-200 text-sm dark:divide-gray-800" data-testid="manual-backups">
            {view.items.map((entry) => (
              <li key={entry.filename} className="flex flex-wrap items-center justify-between gap-2 py-2">
                <div className="min-w-0">
                  <p className="break-all font-medium">{entry.filename}</p>
                  <p className="text-xs text-gray-500">{`${backupTimeText(entry.created_at, language)} - ${entry.size_formatted}`}</p>
                </div>
                <div className="flex gap-2">
                  <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={busy} onClick={() => void restore(entry.filename)}>{t('backup.restore')}</button>
                  <button type="button" className="btn-outline px-2 py-1 text-xs text-red-700" disabled={busy} onClick={() => void remove(entry.filename)}>{t('backup.delete')}</button>
                </div>
              </li>
            ))}
          </ul>
          <Pager page={view.page} pageCount={view.pageCount} onPageChange={setPage} label={t('backup.pages')} />
        </>
      )}
    </Section>
  );
}

export function RestoreWarnings() {
  const { t } = useLanguage();
  return (
    <section className="rounded-md border border-amber-300 bg-amber-50 p-4 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
      <h2 className="flex items-center gap-2 font-semibold">
        <AlertTriangle aria-hidden="true" className="h-4 w-4" />
        {t('backup.warningsTitle')}
      </h2>
      <ul className="mt-2 list-disc space-y-1 pl-5">
        <li>{t('backup.warning1')}</li>
        <li>{t('backup.warning2')}</li>
        <li>{t('backup.warning3')}</li>
      </ul>
    </section>
  );
}
