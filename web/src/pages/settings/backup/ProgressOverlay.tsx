// The modal shown while a long backup operation runs: its phase and message
// as the core reports them on "backup://progress", and the time elapsed.

import { useEffect, useId, useState } from 'react';
import { flushSync } from 'react-dom';
import { AlertTriangle } from 'lucide-react';
import { DialogFrame } from '../../../components/DialogFrame';
import { Spinner } from '../../../components/Spinner';
import { useFocusTrap } from '../../../components/useFocusTrap';
import { useLanguage } from '../../../i18n/LanguageProvider';
import { byteMessageText, checkProgressText, foldProgress, type BackupActivity } from '../../../lib/backupProgress';
import { useCoreEvent } from '../../../lib/events';
import { phaseText, type BackupOp } from './backupModel';

type Progress = { op?: string; phase?: string; message?: string | null; check?: unknown };

export function ProgressOverlay({ op }: { op: BackupOp | null }) {
  return op ? <Overlay op={op} /> : null;
}

function Overlay({ op }: { op: BackupOp }) {
  const { t, language } = useLanguage();
  const titleId = useId();
  const frame = useFocusTrap<HTMLDivElement>(true, undefined, { closeOnEscape: false });
  const [progress, setProgress] = useState<BackupActivity | null>(null);
  const [started] = useState(() => Date.now());
  const [now, setNow] = useState(started);

  // Each event is drawn as it comes, not folded into the next one's render:
  // a phase that lasts a moment is still shown. The core sends a few a
  // second at most.
  useCoreEvent<Progress>('backup://progress', (event) => {
    const p = event.payload;
    if (p?.op !== op || typeof p.phase !== 'string') return;
    flushSync(() => setProgress((previous) => foldProgress(previous, p)));
  });

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, []);

  return (
    <DialogFrame frameRef={frame} titleId={titleId} title={`${t(`backup.op.${op}`)}...`} widthClass="max-w-md">
      <div className="flex items-start gap-3" aria-live="polite">
        <Spinner />
        <div className="min-w-0 flex-1">
          <p className="font-medium" data-testid="backup-phase">
            {progress ? phaseText(t, progress.phase ?? '') : t('backup.working')}
          </p>
          {progress?.message && (
            <p className="mt-1 break-words text-sm text-gray-600 dark:text-gray-400">{byteMessageText(t, progress.message)}</p>
          )}
          {progress?.check && (
            <p className="mt-1 text-sm tabular-nums text-gray-600 dark:text-gray-400" data-testid="backup-check">
              {checkProgressText(t, language, progress.check)}
            </p>
          )}
          <p className="mt-1 text-sm tabular-nums text-gray-500">{((now - started) / 1000).toFixed(1)}s</p>
        </div>
      </div>
      <p className="flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
        <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
        {t('backup.doNotClose')}
      </p>
    </DialogFrame>
  );
}
