// The update prompt: the offered version and its notes, the download's
// progress, and "Update Now" / "Later".

import { useId } from 'react';
import { DialogFrame } from '../components/DialogFrame';
import { useFocusTrap } from '../components/useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import type { UpdaterView } from './useUpdater';

export type UpdateDialogProps = {
  version: string | null;
  notes: string | null;
  downloading: boolean;
  progress: number;
  error: string | null;
  onUpdate: () => void;
  onDismiss: () => void;
};

export function UpdateDialog({ version, notes, downloading, progress, error, onUpdate, onDismiss }: UpdateDialogProps) {
  const { t } = useLanguage();
  const titleId = useId();
  const frame = useFocusTrap<HTMLDivElement>(true, onDismiss);
  const percent = Math.round(progress);
  return (
    <DialogFrame
      frameRef={frame}
      titleId={titleId}
      title={t('update.available')}
      widthClass="max-w-lg"
      footer={
        <div className="flex justify-end gap-2">
          <button type="button" className="btn-secondary" onClick={onDismiss}>
            {downloading ? t('update.cancel') : t('update.later')}
          </button>
          <button type="button" className="btn-primary" disabled={downloading} onClick={onUpdate}>
            {downloading ? t('update.installing') : t('update.now')}
          </button>
        </div>
      }
    >
      <p className="text-sm font-medium">{fillPlaceholders(t('update.version'), { version: version ?? '' })}</p>
      <p className="text-sm text-gray-600 dark:text-gray-400">{t('update.description')}</p>
      {notes && (
        <div>
          <p className="text-sm font-medium">{t('update.whatsNew')}</p>
          <p className="mt-1 whitespace-pre-wrap text-sm text-gray-700 dark:text-gray-300">{notes}</p>
        </div>
      )}
      {downloading && (
        <div>
          <div className="flex justify-between text-sm">
            <span>{t('update.downloading')}</span>
            <span>{percent}%</span>
          </div>
          <div
            className="mt-1 h-2 w-full overflow-hidden rounded bg-gray-200 dark:bg-gray-800"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div className="h-full bg-primary-600 transition-all" style={{ width: `${percent}%` }} />
          </div>
        </div>
      )}
      {error && (
        <div role="alert" className="rounded border border-red-200 bg-red-50 p-3 text-sm text-red-700 dark:border-red-900 dark:bg-red-950 dark:text-red-300">
          {error}
        </div>
      )}
    </DialogFrame>
  );
}

/** The prompt over the encryption gate and the main routes while an update is offered. */
export function UpdatePrompt({ updater }: { updater: UpdaterView }) {
  if (!updater.updateAvailable || !updater.updateInfo) return null;
  return (
    <UpdateDialog
      version={updater.updateInfo.version}
      notes={updater.updateInfo.body}
      downloading={updater.isDownloading}
      progress={updater.downloadProgress}
      error={updater.error}
      onUpdate={() => void updater.downloadAndInstall()}
      onDismiss={updater.dismissUpdate}
    />
  );
}
