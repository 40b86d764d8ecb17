import { AlertOctagon } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';

/** Shown when the core reports that it could not start: nothing else is reachable. */
export function StartupFailure({ error }: { error: string }) {
  const { t } = useLanguage();
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6 dark:bg-gray-950">
      <div className="card w-full max-w-2xl p-6" role="alert">
        <div className="flex items-center gap-3">
          <AlertOctagon aria-hidden="true" className="h-6 w-6 text-red-600" />
          <h1 className="text-xl font-semibold">{t('errors.startupFailed')}</h1>
        </div>
        <pre className="mt-4 whitespace-pre-wrap break-words rounded border border-red-200 bg-red-50 p-3 font-mono text-sm text-red-800 dark:border-red-900 dark:bg-red-950 dark:text-red-200">
          {error}
        </pre>
      </div>
    </div>
  );
}
