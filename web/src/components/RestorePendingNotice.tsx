// The notice that covers the whole window once a restore is prepared: the
// core refuses every write until it restarts, so the only way on is the
// restart that completes the restore. It cannot be dismissed.

import { useId, useState } from 'react';
import { RotateCcw } from 'lucide-react';
import { DialogFrame } from './DialogFrame';
import { useFocusTrap } from './useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';
import { restartForRestore, useRestorePending } from '../lib/restorePending';

export function RestorePendingNotice() {
  const pending = useRestorePending();
  return pending ? <PendingRestoreDialog /> : null;
}

function PendingRestoreDialog() {
  const { t } = useLanguage();
  const titleId = useId();
  const textId = useId();
  const [restarting, setRestarting] = useState(false);
  const container = useFocusTrap<HTMLDivElement>(true, undefined, { closeOnEscape: false });
  return (
    // Above every toast and dialog of the window.
    <div className="relative z-[80]">
      <DialogFrame
        frameRef={container}
        role="alertdialog"
        titleId={titleId}
        describedBy={textId}
        title={t('backup.restorePendingTitle')}
        widthClass="max-w-lg"
        footer={
          <div className="flex justify-end">
            <button
              type="button"
              className="btn-primary inline-flex items-center gap-2"
              disabled={restarting}
              onClick={() => {
                setRestarting(true);
                void restartForRestore();
              }}
            >
              <RotateCcw aria-hidden="true" className="h-4 w-4" />
              {restarting ? t('backup.restarting') : t('backup.restartNow')}
            </button>
          </div>
        }
      >
        <p id={textId} className="text-sm">
          {t('backup.restorePendingText')}
        </p>
      </DialogFrame>
    </div>
  );
}
