// The one notice shown while the core has stopped: over the whole window, so
// that nothing can be pressed meanwhile, and gone by itself once the core
// answers again. The page under it stays as it was: what was typed is kept,
// and the calls the page makes meanwhile wait for the core instead of failing.

import { useEffect, useId, useState } from 'react';
import { createPortal } from 'react-dom';
import { Spinner } from './Spinner';
import { useOnChange } from '../lib/useOnChange';
import { useLanguage } from '../i18n/LanguageProvider';
import { useCoreStopped } from '../lib/coreLink';

/** A core that closed its socket and opened it again at once is no news. */
export const CORE_STOPPED_NOTICE_DELAY_MS = 300;

export function CoreStoppedNotice() {
  const stopped = useCoreStopped();
  const [shown, setShown] = useState(false);
  // Each stop waits out the delay afresh; a restart takes the notice down.
  useOnChange([stopped], () => setShown(false));
  useEffect(() => {
    if (!stopped) return undefined;
    const timer = setTimeout(() => setShown(true), CORE_STOPPED_NOTICE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [stopped]);
  return shown ? createPortal(<StoppedOverlay />, document.body) : null;
}

function StoppedOverlay() {
  const { t } = useLanguage();
  const titleId = useId();
  const textId = useId();
  // The window under the notice takes no clicks, keys or focus; the field
  // that had the focus gets it back when the notice goes.
  useEffect(() => {
    const app = document.getElementById('root');
    if (!app) return undefined;
    const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    app.inert = true;
    return () => {
      app.inert = false;
      if (focused && focused.isConnected) focused.focus();
    };
  }, []);
  return (
    <div className="fixed inset-0 z-[90] flex items-center justify-center bg-black/50 p-4">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={textId}
        aria-busy="true"
        className="card flex w-full max-w-md items-start gap-3 bg-white p-6 dark:bg-gray-900"
      >
        <Spinner size="sm" />
        <div>
          <h2 id={titleId} className="text-lg font-semibold text-gray-900 dark:text-gray-100">
            {t('common.coreStopped')}
          </h2>
          <p id={textId} className="mt-1 text-sm text-gray-600 dark:text-gray-400">
            {t('common.coreStoppedDetail')}
          </p>
        </div>
      </div>
    </div>
  );
}
