import { useEffect, useState } from 'react';
import { Spinner } from '../components/Spinner';
import { useLanguage } from '../i18n/LanguageProvider';
import { useCoreEvent } from '../lib/events';

type MigrationProgress = { current?: number; total?: number; name?: string };

/** Full-window loading screen of the start-up gates; shows the progress of a
 *  database upgrade while one runs. */
export function BlockingLoad({ text, detail, escapeAfterMs }: { text?: string; detail?: string; escapeAfterMs?: number }) {
  const { t } = useLanguage();
  const [progress, setProgress] = useState<MigrationProgress | null>(null);
  const [slow, setSlow] = useState(false);
  useCoreEvent<MigrationProgress>('db://migration-progress', (e) => setProgress(e.payload ?? null));
  useEffect(() => {
    if (escapeAfterMs === undefined) return undefined;
    const timer = setTimeout(() => setSlow(true), escapeAfterMs);
    return () => clearTimeout(timer);
  }, [escapeAfterMs]);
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
      {slow && (
        <div className="mt-4 max-w-sm rounded-md border border-gray-200 bg-white p-4 text-sm shadow-sm dark:border-gray-800 dark:bg-gray-900">
          <p className="font-medium text-gray-900 dark:text-gray-100">{t('startup.slowTitle')}</p>
          <p className="mt-1 text-gray-600 dark:text-gray-400">{t('startup.slowBody')}</p>
          <button type="button" className="btn-primary mt-3" onClick={() => window.location.reload()}>
            {t('startup.reloadApp')}
          </button>
        </div>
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
