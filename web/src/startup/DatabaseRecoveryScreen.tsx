// The full-window screen shown instead of the application when the core could
// not open its database at start: the failure, and what can be done about it.

import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { AlertOctagon, ClipboardCopy, DownloadCloud, FolderOpen, KeyRound, RefreshCw, RotateCcw, ShieldCheck } from 'lucide-react';
import { Spinner } from '../components/Spinner';
import { useLanguage } from '../i18n/LanguageProvider';
import { translateCoreError } from '../i18n/coreErrors';
import { fillPlaceholders } from '../i18n/lookup';
import { invoke, openExternal } from '../lib/bridge';
import { invokeCommand } from '../lib/commands';
import { ACCOUNT_PAGE_URL, DOWNLOADS_PAGE_URL } from '../config';
import { useUpdater, type UpdaterView } from '../shell/useUpdater';
import {
  failureKind,
  formatBackupStamp,
  readAppliedRestore,
  readBackup,
  startupFailureText,
  versionSuffix,
  type AppliedRestore,
  type DatabaseBackup,
} from './recovery';
import { isMissingCommand } from './setupForm';
import { RestoreFromBackup } from './RestoreFromBackup';
import { errorText } from '../lib/errorText';

export const UNLOCK_RESTART_MS = 1600;
export const KEY_RESTART_MS = 1200;
export const COPIED_MS = 2000;

/** Restarts the application; reloads the page where the framework cannot. */
export async function restartApplication(): Promise<void> {
  try {
    await invoke('plugin:process|restart');
  } catch {
    window.location.reload();
  }
}

function Box({ tone, children, labelledBy }: { tone: 'amber' | 'blue' | 'gray'; children: ReactNode; labelledBy?: string }) {
  const tones = {
    amber: 'border-amber-200 bg-amber-50 dark:border-amber-900 dark:bg-amber-950',
    blue: 'border-blue-200 bg-blue-50 dark:border-blue-900 dark:bg-blue-950',
    gray: 'border-gray-200 bg-gray-50 dark:border-gray-800 dark:bg-gray-900',
  };
  return (
    <section aria-labelledby={labelledBy} className={`rounded-md border p-4 text-sm ${tones[tone]}`}>
      {children}
    </section>
  );
}

function ExternalLinkButton({ href, children }: { href: string; children: ReactNode }) {
  return (
    <button
      type="button"
      className="font-medium text-primary-600 underline underline-offset-2"
      onClick={() => void openExternal(href).catch(() => window.open(href, '_blank', 'noopener'))}
    >
      {children}
    </button>
  );
}

export function DatabaseRecoveryScreen({ error, updater }: { error: string; updater: UpdaterView }) {
  const { t, language } = useLanguage();
  const ids = useId();
  const kind = failureKind(error);

  const [hasRecovery, setHasRecovery] = useState(false);
  const [recoveryKnown, setRecoveryKnown] = useState(false);
  const [backup, setBackup] = useState<DatabaseBackup | null>(null);
  const [unavailable, setUnavailable] = useState(false);
  const [autoRunning, setAutoRunning] = useState(false);
  const [autoDone, setAutoDone] = useState(false);
  const [unlockedText, setUnlockedText] = useState<string | null>(null);
  const [attemptFailed, setAttemptFailed] = useState(false);
  const [recoveryError, setRecoveryError] = useState<string | null>(null);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [recoveryKey, setRecoveryKey] = useState('');
  const [unlocking, setUnlocking] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [restoredText, setRestoredText] = useState<string | null>(null);
  const [restoreError, setRestoreError] = useState<string | null>(null);
  const [logError, setLogError] = useState<{ text: string; fallback: boolean } | null>(null);
  const [applied, setApplied] = useState<AppliedRestore | null>(null);
  const [puttingBack, setPuttingBack] = useState(false);
  const [putBackText, setPutBackText] = useState<string | null>(null);
  const [putBackError, setPutBackError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const autoStarted = useRef(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const restartAfter = (ms: number) => {
    timers.current.push(setTimeout(() => void restartApplication(), ms));
  };

  // What this computer holds to recover with; a failure reads as nothing.
  useEffect(() => {
    let live = true;
    invokeCommand<boolean>('has_database_recovery')
      .then((present) => live && setHasRecovery(present === true))
      .catch((failure) => live && isMissingCommand(failure) && setUnavailable(true))
      .finally(() => live && setRecoveryKnown(true));
    invokeCommand<unknown>('find_database_backup')
      .then((answer) => live && setBackup(readBackup(answer)))
      .catch((failure) => live && isMissingCommand(failure) && setUnavailable(true));
    // A restore applied at this start: the database that does not open is
    // the backup's, and the one from before it can be put back.
    invokeCommand<unknown>('get_applied_restore')
      .then((answer) => live && setApplied(readAppliedRestore(answer)))
      // Unknown, the screen offers no putting back: the unlock and restore
      // forms stay, and they report their own failures.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  // One quiet attempt with the saved sign-in, once recovery data is known.
  // Until it has answered the screen shows it as running, so the manual forms
  // never flash up for the render before it starts.
  useEffect(() => {
    if (!hasRecovery || autoStarted.current || unlockedText !== null) return;
    autoStarted.current = true;
    setAutoRunning(true);
    invokeCommand<string | null>('recover_database_key_with_session')
      .then((answer) => {
        if (typeof answer === 'string') {
          setUnlockedText(`${t('recovery.unlocked')} ${translateCoreError(answer)}`);
          restartAfter(UNLOCK_RESTART_MS);
        }
      })
      // A failed quiet attempt leaves the manual forms, which are the answer.
      .catch(() => {})
      .finally(() => {
        setAutoRunning(false);
        setAutoDone(true);
      });
  }, [hasRecovery, unlockedText, t]);

  const unlockWithAccount = async () => {
    if (unlocking || !email.trim() || !password) return;
    setUnlocking(true);
    setRecoveryError(null);
    try {
      const answer = await invokeCommand<string>('recover_database_key_with_account', { email: email.trim(), password });
      setPassword('');
      setUnlockedText(`${t('recovery.unlocked')} ${translateCoreError(String(answer ?? ''))}`.trim());
      restartAfter(UNLOCK_RESTART_MS);
    } catch (failure) {
      setAttemptFailed(true);
      setRecoveryError(errorText(failure));
    } finally {
      setUnlocking(false);
    }
  };

  const unlockWithKey = async () => {
    if (unlocking || !recoveryKey.trim()) return;
    setUnlocking(true);
    setRecoveryError(null);
    try {
      await invokeCommand('recover_database_key', { recoveryKey: recoveryKey.trim() });
      setUnlockedText(t('recovery.unlocked'));
      restartAfter(KEY_RESTART_MS);
    } catch (failure) {
      setAttemptFailed(true);
      setRecoveryError(errorText(failure));
    } finally {
      setUnlocking(false);
    }
  };

  const restoreBackup = async () => {
    if (!backup || restoring) return;
    setRestoring(true);
    setRestoreError(null);
    try {
      await invokeCommand('restore_database_backup', { backupPath: backup.path });
      setRestoredText(t('recovery.restored'));
      restartAfter(KEY_RESTART_MS);
    } catch (failure) {
      setRestoreError(errorText(failure));
    } finally {
      setRestoring(false);
    }
  };

  const putBackSafetyCopy = async () => {
    if (puttingBack) return;
    setPuttingBack(true);
    setPutBackError(null);
    try {
      await invokeCommand('put_back_safety_copy');
      setPutBackText(t('errors.putBackDone'));
      restartAfter(KEY_RESTART_MS);
    } catch (failure) {
      setPutBackError(errorText(failure));
    } finally {
      setPuttingBack(false);
    }
  };

  const openLogFolder = async () => {
    setLogError(null);
    try {
      await invokeCommand('open_log_dir');
    } catch (failure) {
      setLogError(failure instanceof Error ? { text: errorText(failure), fallback: false } : { text: t('errors.logDirFallback'), fallback: true });
    }
  };

  const copyError = async () => {
    try {
      await navigator.clipboard.writeText(error);
      setCopied(true);
      timers.current.push(setTimeout(() => setCopied(false), COPIED_MS));
    } catch (failure) {
      console.error('[StartupFailure] could not copy the error:', failure);
    }
  };

  const showBackup =
    !!backup && recoveryKnown && unlockedText === null && restoredText === null && (!hasRecovery || attemptFailed || (autoDone && !autoRunning));
  // Retrying opens the same file again: no help for these.
  const retryIsSecondary = kind === 'newer-version' || kind === 'key-missing' || applied !== null;

  return (
    <div className="flex min-h-screen justify-center bg-gray-50 p-6 dark:bg-gray-950">
      <main className="card w-full max-w-3xl space-y-5 self-start p-6" aria-labelledby={`${ids}-title`}>
        <header className="space-y-2">
          <div className="flex items-center gap-3">
            <AlertOctagon aria-hidden="true" className="h-7 w-7 text-red-600" />
            <h1 id={`${ids}-title`} className="text-xl font-semibold text-gray-900 dark:text-gray-100">
              {t('errors.startupFailed')}
            </h1>
          </div>
          <p className="text-sm text-gray-700 dark:text-gray-300">{t('errors.startupFailedDesc')}</p>
          <pre
            role="alert"
            className="whitespace-pre-wrap break-words rounded border border-red-200 bg-red-50 p-3 font-mono text-sm text-red-800 dark:border-red-900 dark:bg-red-950 dark:text-red-200"
          >
            {startupFailureText(error, language)}
          </pre>
        </header>

        {applied && (
          <Box tone="amber" labelledBy={`${ids}-restored`}>
            <h2 id={`${ids}-restored`} className="flex items-center gap-2 font-semibold text-amber-900 dark:text-amber-100">
              <RotateCcw aria-hidden="true" className="h-5 w-5" />
              {t('errors.restoredTitle')}
            </h2>
            <p className="mt-2 text-amber-900 dark:text-amber-100">{fillPlaceholders(t('errors.restoredDesc'), { backup: applied.backup })}</p>
            {applied.safety_copy && (
              <>
                <p className="mt-2 text-amber-900 dark:text-amber-100">{fillPlaceholders(t('errors.putBackDesc'), { copy: applied.safety_copy })}</p>
                {putBackText !== null ? (
                  <p role="status" className="mt-3 font-medium text-green-700 dark:text-green-300">
                    {putBackText}
                  </p>
                ) : (
                  <button type="button" className="btn-primary mt-3" disabled={puttingBack} onClick={() => void putBackSafetyCopy()}>
                    {puttingBack && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                    {t('errors.putBack')}
                  </button>
                )}
                {putBackError && (
                  <p role="alert" className="mt-3 text-red-700 dark:text-red-300">
                    {putBackError}
                  </p>
                )}
              </>
            )}
          </Box>
        )}

        {kind === 'newer-version' && (
          <Box tone="blue" labelledBy={`${ids}-newer`}>
            <h2 id={`${ids}-newer`} className="flex items-center gap-2 font-semibold text-blue-900 dark:text-blue-100">
              <ShieldCheck aria-hidden="true" className="h-5 w-5" />
              {t('errors.newerSchemaTitle')}
            </h2>
            <p className="mt-2 text-blue-900 dark:text-blue-100">{t(applied ? 'errors.newerRestoredDesc' : 'errors.newerSchemaDesc')}</p>
            <div className="mt-3 flex flex-wrap items-center gap-3">
              {updater.updateAvailable ? (
                <button type="button" className="btn-primary" disabled={updater.isDownloading} onClick={() => void updater.downloadAndInstall()}>
                  <DownloadCloud aria-hidden="true" className="h-4 w-4" />
                  {updater.isDownloading
                    ? fillPlaceholders(t('errors.updateDownloading'), { progress: Math.round(updater.downloadProgress) })
                    : fillPlaceholders(t('errors.updateNow'), { version: versionSuffix(updater.updateInfo?.version) })}
                </button>
              ) : (
                <button type="button" className="btn-primary" disabled={updater.isChecking} onClick={() => void updater.checkForUpdates(false)}>
                  {updater.isChecking ? <Spinner size="sm" className="border-primary-fg border-t-transparent" /> : <RefreshCw aria-hidden="true" className="h-4 w-4" />}
                  {updater.isChecking ? t('errors.checkingForUpdates') : t('errors.checkForUpdates')}
                </button>
              )}
              <span className="text-xs text-blue-900 dark:text-blue-200">{t('errors.installerHint')}</span>
            </div>
            {updater.error && (
              <p role="alert" className="mt-2 text-red-700 dark:text-red-300">
                {updater.error}
              </p>
            )}
            {updater.upToDate && (
              <p role="status" className="mt-2 text-blue-900 dark:text-blue-100">
                {t('errors.upToDate')}
              </p>
            )}
          </Box>
        )}

        {unavailable && kind === 'key-missing' && (
          <Box tone="amber">
            <p role="status" className="text-amber-900 dark:text-amber-100">
              {t('recovery.unavailable')}
            </p>
          </Box>
        )}

        {hasRecovery && (
          <Box tone="gray" labelledBy={`${ids}-recover`}>
            <h2 id={`${ids}-recover`} className="flex items-center gap-2 font-semibold text-gray-900 dark:text-gray-100">
              <KeyRound aria-hidden="true" className="h-5 w-5" />
              {t('recovery.title')}
            </h2>
            <p className="mt-2 text-gray-700 dark:text-gray-300">{t('recovery.desc')}</p>
            {unlockedText !== null ? (
              <p role="status" className="mt-3 font-medium text-green-700 dark:text-green-300">
                {unlockedText}
              </p>
            ) : autoRunning || !autoDone ? (
              <p role="status" className="mt-3 flex items-center gap-2 text-gray-700 dark:text-gray-300">
                <Spinner size="sm" />
                {t('recovery.autoUnlocking')}
              </p>
            ) : (
              <div className="mt-3 space-y-3">
                <form
                  className="grid gap-3 sm:grid-cols-2"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void unlockWithAccount();
                  }}
                >
                  <div>
                    <label htmlFor={`${ids}-email`} className="label">
                      {t('recovery.email')}
                    </label>
                    <input id={`${ids}-email`} type="email" className="input" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} />
                  </div>
                  <div>
                    <label htmlFor={`${ids}-password`} className="label">
                      {t('recovery.password')}
                    </label>
                    <input
                      id={`${ids}-password`}
                      type="password"
                      className="input"
                      autoComplete="current-password"
                      value={password}
                      onChange={(e) => setPassword(e.target.value)}
                    />
                  </div>
                  <div className="sm:col-span-2">
                    <button type="submit" className="btn-primary" disabled={unlocking || !email.trim() || !password}>
                      {unlocking && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                      {unlocking ? t('recovery.unlocking') : t('recovery.signInUnlock')}
                    </button>
                  </div>
                </form>
                <details className="rounded-md border border-gray-200 p-3 dark:border-gray-700">
                  <summary className="cursor-pointer font-medium text-gray-900 dark:text-gray-100">{t('recovery.manualToggle')}</summary>
                  <form
                    className="mt-3 space-y-2"
                    onSubmit={(e) => {
                      e.preventDefault();
                      void unlockWithKey();
                    }}
                  >
                    <ExternalLinkButton href={ACCOUNT_PAGE_URL}>{t('recovery.manualLink')}</ExternalLinkButton>
                    <label htmlFor={`${ids}-key`} className="label">
                      {t('recovery.keyLabel')}
                    </label>
                    <input
                      id={`${ids}-key`}
                      className="input font-mono"
                      spellCheck={false}
                      autoComplete="off"
                      value={recoveryKey}
                      onChange={(e) => setRecoveryKey(e.target.value)}
                    />
                    <button type="submit" className="btn-primary" disabled={unlocking || !recoveryKey.trim()}>
                      {t('recovery.unlockDatabase')}
                    </button>
                  </form>
                </details>
              </div>
            )}
            {recoveryError && (
              <p role="alert" className="mt-3 text-red-700 dark:text-red-300">
                {recoveryError}
              </p>
            )}
          </Box>
        )}

        {(showBackup || restoredText !== null || restoreError !== null) && backup && (
          <Box tone="gray" labelledBy={`${ids}-backup`}>
            <h2 id={`${ids}-backup`} className="flex items-center gap-2 font-semibold text-gray-900 dark:text-gray-100">
              <RotateCcw aria-hidden="true" className="h-5 w-5" />
              {t('recovery.backupTitle')}
            </h2>
            <p className="mt-2 text-gray-700 dark:text-gray-300">{t('recovery.backupBody')}</p>
            <p className="mt-2 text-gray-700 dark:text-gray-300">
              {t('recovery.backupTaken')}: {formatBackupStamp(backup.taken_at, language)}
            </p>
            {restoredText !== null ? (
              <p role="status" className="mt-3 font-medium text-green-700 dark:text-green-300">
                {restoredText}
              </p>
            ) : (
              <button type="button" className="btn-primary mt-3" disabled={restoring} onClick={() => void restoreBackup()}>
                {restoring && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                {restoring ? t('recovery.restoring') : t('recovery.restoreBackup')}
              </button>
            )}
            {restoreError && (
              <p role="alert" className="mt-3 text-red-700 dark:text-red-300">
                {restoreError}
              </p>
            )}
          </Box>
        )}

        <div className="flex flex-wrap gap-2">
          <button
            type="button"
            className={retryIsSecondary ? 'btn-secondary' : 'btn-primary !bg-red-600 hover:!bg-red-700 !text-white'}
            onClick={() => void restartApplication()}
          >
            <RefreshCw aria-hidden="true" className="h-4 w-4" />
            {t('common.retry')}
          </button>
          <button type="button" className="btn-outline" onClick={() => void openLogFolder()}>
            <FolderOpen aria-hidden="true" className="h-4 w-4" />
            {t('errors.openLogFolder')}
          </button>
          <button type="button" className="btn-outline" onClick={() => void copyError()} aria-live="polite">
            <ClipboardCopy aria-hidden="true" className="h-4 w-4" />
            {copied ? t('errors.copied') : t('errors.copyError')}
          </button>
        </div>
        {logError && (
          <p role="alert" className={logError.fallback ? 'text-sm text-amber-700 dark:text-amber-300' : 'text-sm text-red-700 dark:text-red-300'}>
            {logError.text}
          </p>
        )}

        <section aria-labelledby={`${ids}-tips`}>
          <h2 id={`${ids}-tips`} className="font-semibold text-gray-900 dark:text-gray-100">
            {t('errors.whatToTry')}
          </h2>
          <ul className="mt-2 list-disc space-y-1 pl-5 text-sm text-gray-700 dark:text-gray-300">
            {kind === 'newer-version' && (
              <>
                <li>
                  {t('errors.newerSchemaTip1')} <ExternalLinkButton href={DOWNLOADS_PAGE_URL}>{t('errors.openDownloads')}</ExternalLinkButton>
                </li>
                <li>{t(applied ? 'errors.newerRestoredTip2' : 'errors.newerSchemaTip2')}</li>
                <li>{t('errors.newerSchemaTip3')}</li>
              </>
            )}
            {kind === 'key-missing' && (
              <>
                {!hasRecovery && <li>{t('errors.keyTip1')}</li>}
                {hasRecovery ? (
                  <li>
                    {t('errors.keyTip2')} <ExternalLinkButton href={ACCOUNT_PAGE_URL}>{t('errors.openAccountPage')}</ExternalLinkButton>
                  </li>
                ) : (
                  <li>{t('errors.keyTipNoRecovery')}</li>
                )}
                <li>{t('errors.keyTip3')}</li>
                <li>{t('errors.keyTip4')}</li>
              </>
            )}
            {kind === 'other' && (
              <>
                <li>{t('errors.otherTip1')}</li>
                <li>{t('errors.otherTip2')}</li>
                <li>{t('errors.otherTip3')}</li>
                <li>{t('errors.otherTip4')}</li>
              </>
            )}
          </ul>
        </section>
        {kind !== 'newer-version' && <RestoreFromBackup intro={t('errors.restoreFromBackupIntro')} />}
      </main>
    </div>
  );
}

/** The start-up failure gate: the screen with the application's update state. */
export function StartupFailureScreen({ error }: { error: string }) {
  const updater = useUpdater();
  return <DatabaseRecoveryScreen error={error} updater={updater} />;
}
