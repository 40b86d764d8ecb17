// The danger questions both backup lists ask before a restore, as promises.

import { useCallback } from 'react';
import { useConfirmDialog } from '../../../components/ConfirmDialog';
import { useLanguage } from '../../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../../i18n/lookup';

export function useBackupQuestions() {
  const { t } = useLanguage();
  const { confirm } = useConfirmDialog();
  const ask = useCallback(
    (title: string, message: string, confirmText: string) =>
      new Promise<boolean>((resolve) =>
        confirm({ title, message, variant: 'danger', confirmText, cancelText: t('common.cancel'), onConfirm: () => resolve(true), onCancel: () => resolve(false) }),
      ),
    [confirm, t],
  );
  const askRestore = useCallback(
    (name: string, confirmText: string) =>
      ask(t('backup.restoreTitle'), `${fillPlaceholders(t('backup.restoreConfirm'), { name })} ${t('backup.restoreOverwriteWarning')}`, confirmText),
    [ask, t],
  );
  const askProvenance = useCallback(
    () => ask(t('settings.restoreUnverifiedTitle'), t('settings.restoreUnverifiedMessage'), t('settings.restoreAnyway')),
    [ask, t],
  );
  return { ask, askRestore, askProvenance };
}
