// The start-up warning: what the core found at start that the person must
// know (a restore that did not complete), shown above the layout until dismissed.

import { AlertTriangle } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { invokeCommand } from '../lib/commands';
import { useRead } from '../lib/useRead';
import { afterFirstPaint } from '../state/firstPaint';

export type StartupWarning = { code?: string; detail?: string | null };

/** The title and body keys of each warning shown; other codes show nothing. */
export const STARTUP_WARNINGS: Record<string, { title: string; body: string }> = {
  restore_failed: { title: 'startupWarning.restoreFailedTitle', body: 'startupWarning.restoreFailedBody' },
  restore_imaging_missing: { title: 'startupWarning.imagingTitle', body: 'startupWarning.imagingMissingBody' },
  restore_imaging_failed: { title: 'startupWarning.imagingTitle', body: 'startupWarning.imagingFailedBody' },
};

/** Shown above the page, once the page has drawn. */
async function readWarning(): Promise<StartupWarning | null> {
  await afterFirstPaint();
  const w = await invokeCommand<StartupWarning | null>('get_startup_warning');
  if (!w || typeof w !== 'object') return null;
  console.warn('Startup warning', w);
  return w;
}

export function StartupWarningBanner() {
  const { t } = useLanguage();
  // No answer, no banner: the warning is asked again at the next start.
  const read = useRead(readWarning);
  const warning = read.data ?? null;

  const known = warning?.code ? STARTUP_WARNINGS[warning.code] : undefined;
  if (!warning || !known) return null;
  const dismiss = () => {
    read.setData(() => null);
    // Not recorded, the warning only shows again at the next start.
    invokeCommand('dismiss_startup_warning').catch(() => {});
  };
  return (
    <div role="alert" className="sticky top-0 z-40 border-b border-amber-300 bg-amber-50 px-4 py-3 text-amber-900 dark:border-amber-800 dark:bg-amber-950 dark:text-amber-100">
      <div className="flex items-start gap-3">
        <AlertTriangle aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0" />
        <div className="min-w-0 flex-1 text-sm">
          <p className="font-semibold">{t(known.title)}</p>
          <p className="mt-1">{t(known.body)}</p>
          {warning.detail && (
            <p className="mt-1 break-words text-xs opacity-80">
              {t('errors.technicalDetails')}: {warning.detail}
            </p>
          )}
        </div>
        <button type="button" className="btn-secondary shrink-0" onClick={dismiss}>
          {t('common.dismiss')}
        </button>
      </div>
    </div>
  );
}
