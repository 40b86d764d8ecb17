// The sample data card: load the demonstration records, or clear them.

import { useCallback, useState } from 'react';
import { useConfirmDialog } from '../../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../../components/LoadFailedNotice';
import { useToast } from '../../../components/Toast';
import { useLanguage } from '../../../i18n/LanguageProvider';
import { translateCoreError } from '../../../i18n/coreErrors';
import { invokeCommand } from '../../../lib/commands';
import { errorText } from '../../../lib/errorText';
import { Section } from '../BrandingTabs';
import { useRead } from '../../../lib/useRead';

export function SampleDataCard({ busy, onChanged }: { busy: boolean; onChanged: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const [has, setHas] = useState<boolean | null>(null);
  const [checkFailed, setCheckFailed] = useState(false);
  const [working, setWorking] = useState<'load' | 'clear' | null>(null);

  const check = useCallback(async () => {
    try {
      setHas(await invokeCommand<boolean>('has_sample_data'));
      setCheckFailed(false);
    } catch {
      setCheckFailed(true);
    }
  }, []);
  useRead(check);

  const load = async () => {
    setWorking('load');
    try {
      await invokeCommand('create_sample_data');
      toast.success(t('settings.sampleDataLoaded'));
      await check();
      onChanged();
    } catch (failure) {
      toast.error(t('common.error'), `${t('settings.sampleDataLoadFailed')}: ${translateCoreError(errorText(failure))}`);
    } finally {
      setWorking(null);
    }
  };

  const clear = () =>
    confirm({
      title: t('settings.sampleDataClearTitle'),
      message: t('settings.sampleDataClearMessage'),
      variant: 'danger',
      confirmText: t('settings.sampleDataConfirmClear'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        setWorking('clear');
        try {
          await invokeCommand('clear_sample_data');
          toast.success(t('settings.sampleDataCleared'));
          await check();
          onChanged();
        } catch (failure) {
          toast.error(t('common.error'), `${t('settings.sampleDataClearFailed')}: ${translateCoreError(errorText(failure))}`);
        } finally {
          setWorking(null);
        }
      },
    });

  return (
    <Section title={t('settings.sampleData')}>
      {checkFailed ? (
        <LoadFailedNotice message={t('settings.sampleDataCheckFailed')} onRetry={() => void check()} />
      ) : has === null ? null : has ? (
        <div className="space-y-3 text-sm">
          <p className="rounded-md border border-blue-300 bg-blue-50 p-3 text-blue-900 dark:border-blue-800 dark:bg-blue-950 dark:text-blue-100">{t('settings.sampleDataNotice')}</p>
          <button type="button" className="btn-outline text-red-700" disabled={busy || working !== null} onClick={clear}>
            {working === 'clear' ? t('settings.sampleDataClearing') : t('settings.sampleDataClear')}
          </button>
        </div>
      ) : (
        <div className="space-y-3 text-sm">
          <p className="font-medium">{t('settings.sampleDataLoad')}</p>
          <p className="text-gray-600 dark:text-gray-400">{t('settings.sampleDataDesc')}</p>
          <button type="button" className="btn-primary" disabled={busy || working !== null} onClick={() => void load()}>
            {working === 'load' ? t('settings.sampleDataLoading') : t('settings.sampleDataLoad')}
          </button>
        </div>
      )}
    </Section>
  );
}
