import { useState } from 'react';
import { Spinner } from '../components/Spinner';
import { useLanguage } from '../i18n/LanguageProvider';
import { useCoreEvent } from '../lib/events';

type MigrationProgress = { current?: number; total?: number; name?: string };

/** Full-window loading screen of the start-up gates; shows the progress of a
 *  database upgrade while one runs. */
export function BlockingLoad({ text, detail }: { text?: string; detail?: string }) {
  const { t } = useLanguage();
  const [progress, setProgress] = useState<MigrationProgress | null>(null);
  useCoreEvent<MigrationProgress>('db://migration-progress', (e) => setProgress(e.payload ?? null));
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-4 bg-gray-50 p-6 text-center dark:bg-gray-950" role="status" aria-live="polite">
      <Spinner size="lg" />
      <p className="text-lg font-medium text-gray-900 dark:text-gray-100">{text ?? t('common.loading')}</p>
      {detail && <p className="text-sm text-gray-600 dark:text-gray-400">{detail}</p>}
      {progress && typeof progress.current === 'number' && typeof progress.total === 'number' && (
        <p className="text-xs tabular-nums text-gray-500">
          {progress.current}/{progress.total}
          {progress.name ? ` · ${progress.name}` : ''}
        </p>
      )}
    </div>
  );
}

/** The loading view inside the layout's page area. */
export function PageLoading({ text }: { text?: string }) {
  const { t } = useLanguage();
  return (
    <div className="flex h-64 flex-col items-center justify-center gap-3" role="status">
      <Spinner />
      <p className="text-sm text-gray-600 dark:text-gray-400">{text ?? t('common.loading')}</p>
    </div>
  );
}
