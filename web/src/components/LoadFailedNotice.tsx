import { AlertTriangle } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';

export function LoadFailedNotice({
  message,
  onRetry,
  onDismiss,
}: {
  message?: string;
  onRetry: () => void;
  onDismiss?: () => void;
}) {
  const { t } = useLanguage();
  return (
    <div role="alert" className="flex items-start gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
      <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
      <p className="flex-1">{message ?? t('common.loadFailed')}</p>
      <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={onRetry}>
        {t('common.retry')}
      </button>
      {onDismiss && (
        <button type="button" className="px-2 py-1 text-xs underline" onClick={onDismiss}>
          {t('common.dismiss')}
        </button>
      )}
    </div>
  );
}
