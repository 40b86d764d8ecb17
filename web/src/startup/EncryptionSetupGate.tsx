// The encryption set-up gate: before a computer of a shared organization may
// work, it must hold the organization's master key. The gate waits briefly
// for a trusted computer to send it, and otherwise lets the user create a new
// key (shown once as a 12-word recovery phrase) or restore it from a phrase.
// The key handling itself is the core's; this screen only drives it.

import { useEffect, useState } from 'react';
import { KeyRound, LogOut, RotateCcw, ShieldCheck } from 'lucide-react';
import { Spinner } from '../components/Spinner';
import { useToast } from '../components/Toast';
import { useLanguage } from '../i18n/LanguageProvider';
import { invokeCommand } from '../lib/commands';
import { errorText } from '../lib/errorText';
import { useSessionView } from '../state/session';
import {
  confirmationMatches,
  FAILURE_TOAST_MS,
  INCOMPLETE_TOAST_MS,
  MISMATCH_TOAST_MS,
  PHRASE_WORDS,
  phraseWords,
  pendingCount,
  pickConfirmIndex,
  POLL_INTERVAL_MS,
  POLL_TICK_MS,
  POLL_WINDOW_MS,
  pollingDetail,
  pollingProgressText,
  restorePhrase,
  type GateState,
} from './encryptionGate';
import { useLatest } from '../lib/useLatest';
import { useOnChange } from '../lib/useOnChange';

/** Raised once this computer's device key may have changed, so that LAN sync
 *  provisions the device identity again. A listener hands the work it starts
 *  to `waitFor` (the event's detail, absent when raised elsewhere): the key
 *  relay knows this computer only once the cloud has issued its identity, so
 *  the peers are enrolled after that work has ended. */
export const DEVICE_KEY_CHANGED_EVENT = 'tvz:device-key-changed';
export type DeviceKeyChangedDetail = { waitFor: (work: Promise<unknown>) => void };

const emptyWords = () => Array.from({ length: PHRASE_WORDS }, () => '');

export function EncryptionSetupGate({ onFinished }: { onFinished: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const session = useSessionView();
  const [state, setState] = useState<GateState>('checking_status');
  const [elapsedMs, setElapsedMs] = useState(0);
  const [pending, setPending] = useState<number | null>(null);
  const [words, setWords] = useState<string[]>([]);
  const [confirmIndex, setConfirmIndex] = useState(0);
  const [confirmText, setConfirmText] = useState('');
  const [acknowledged, setAcknowledged] = useState(false);
  const [restoreInputs, setRestoreInputs] = useState<string[]>(emptyWords);
  const [busy, setBusy] = useState(false);
  const [fatal, setFatal] = useState('');
  // The state an answer was asked in must still be current when it arrives.
  const current = useLatest<GateState>(state);
  const finished = useLatest(onFinished);
  const toastRef = useLatest(toast);
  const tRef = useLatest(t);

  const fail = (error: unknown) => {
    setFatal(errorText(error));
    setState('fatal_error');
  };

  useEffect(() => {
    if (state !== 'checking_status') return undefined;
    let live = true;
    invokeCommand<{ bootstrapped?: unknown }>('crypto_bootstrap_status')
      .then((answer) => {
        if (!live) return;
        if (answer?.bootstrapped === true) finished.current();
        else setState('polling_envelopes');
      })
      .catch((error) => live && fail(error));
    return () => {
      live = false;
    };
  }, [finished, state]);

  useOnChange([state], () => {
    if (state !== 'polling_envelopes') return;
    setElapsedMs(0);
    setPending(null);
  });
  useEffect(() => {
    if (state !== 'polling_envelopes') return undefined;
    let live = true;
    const started = Date.now();
    const tick = setInterval(() => {
      const elapsed = Date.now() - started;
      setElapsedMs(elapsed);
      if (elapsed >= POLL_WINDOW_MS) setState('choose_flow');
    }, POLL_TICK_MS);
    let poll: ReturnType<typeof setTimeout> | null = null;
    const check = async () => {
      try {
        const answer = await invokeCommand<{ pending?: unknown; installedMaster?: unknown }>('crypto_consume_pending_envelopes');
        if (!live) return;
        const count = pendingCount(answer);
        if (count !== null) setPending(count);
        if (answer?.installedMaster === true) {
          setState('restore_chaining');
          return;
        }
      } catch {
        // The relay may be out of reach; the window simply ends with the choice.
      }
      if (live && Date.now() - started < POLL_WINDOW_MS) poll = setTimeout(() => void check(), POLL_INTERVAL_MS);
    };
    poll = setTimeout(() => void check(), POLL_INTERVAL_MS);
    return () => {
      live = false;
      clearInterval(tick);
      if (poll !== null) clearTimeout(poll);
    };
  }, [state]);

  useEffect(() => {
    if (state !== 'bootstrap_chaining' && state !== 'restore_chaining') return undefined;
    let live = true;
    const tr = tRef.current;
    void (async () => {
      try {
        await invokeCommand('crypto_publish_identity_key');
      } catch {
        if (live) toastRef.current.warning(tr('crypto.publishFailedTitle'), tr('crypto.publishFailedMsg'), FAILURE_TOAST_MS);
      }
      if (!live) return;
      const identity: Promise<unknown>[] = [];
      window.dispatchEvent(
        new CustomEvent<DeviceKeyChangedDetail>(DEVICE_KEY_CHANGED_EVENT, { detail: { waitFor: (work) => identity.push(work) } }),
      );
      await Promise.allSettled(identity);
      if (!live) return;
      try {
        await invokeCommand('crypto_enroll_peers');
      } catch {
        if (live) toastRef.current.warning(tr('crypto.enrollFailedTitle'), tr('crypto.enrollFailedMsg'), FAILURE_TOAST_MS);
      }
      if (live) finished.current();
    })();
    return () => {
      live = false;
    };
  }, [finished, state, tRef, toastRef]);

  const startBootstrap = async () => {
    setBusy(true);
    try {
      const answer = await invokeCommand<{ recoveryPhrase?: unknown }>('crypto_bootstrap');
      if (current.current !== 'choose_flow') return;
      const phrase = phraseWords(answer?.recoveryPhrase, t);
      setWords(phrase);
      setConfirmIndex(pickConfirmIndex());
      setConfirmText('');
      setAcknowledged(false);
      setState('bootstrap_display');
    } catch (error) {
      if (current.current === 'choose_flow') fail(error);
    } finally {
      setBusy(false);
    }
  };

  const confirmWord = () => {
    if (!acknowledged || !confirmText.trim()) return;
    if (!confirmationMatches(words[confirmIndex] ?? '', confirmText)) {
      toast.error(t('crypto.confirmWordMismatchTitle'), t('crypto.confirmWordMismatchMsg'), MISMATCH_TOAST_MS);
      return;
    }
    // The phrase leaves the screen's memory once it has been confirmed.
    setWords([]);
    setConfirmText('');
    setState('bootstrap_chaining');
  };

  const restore = async () => {
    const phrase = restorePhrase(restoreInputs);
    if (phrase === null) {
      toast.error(t('crypto.phraseIncompleteTitle'), t('crypto.phraseIncompleteMsg'), INCOMPLETE_TOAST_MS);
      return;
    }
    setBusy(true);
    try {
      await invokeCommand('crypto_restore_from_phrase', { phrase });
      if (current.current !== 'restore_input') return;
      setRestoreInputs(emptyWords());
      setState('restore_chaining');
    } catch (error) {
      if (current.current === 'restore_input') toast.error(t('crypto.restoreFailedTitle'), errorText(error), FAILURE_TOAST_MS);
    } finally {
      setBusy(false);
    }
  };

  const body = () => {
    switch (state) {
      case 'checking_status':
      case 'bootstrap_chaining':
      case 'restore_chaining':
        return (
          <div className="flex items-center gap-3 text-gray-700 dark:text-gray-300" role="status">
            <Spinner size="sm" />
            <span>{state === 'checking_status' ? t('crypto.checking') : t('crypto.chaining')}</span>
          </div>
        );
      case 'polling_envelopes': {
        const percent = Math.min(100, (elapsedMs / POLL_WINDOW_MS) * 100);
        return (
          <div className="space-y-4">
            <div>
              <p className="font-medium text-gray-900 dark:text-gray-100" role="status">
                {t('crypto.polling')}
              </p>
              <p className="text-sm text-gray-600 dark:text-gray-400">{t('crypto.pollingSecondary')}</p>
            </div>
            <div
              role="progressbar"
              aria-label={t('crypto.polling')}
              aria-valuemin={0}
              aria-valuemax={POLL_WINDOW_MS / 1000}
              aria-valuenow={Math.round(Math.min(elapsedMs, POLL_WINDOW_MS) / 100) / 10}
              className="h-2 overflow-hidden rounded-full bg-gray-200 dark:bg-gray-800"
            >
              <div className="h-full bg-primary-600 transition-[width]" style={{ width: `${percent}%` }} />
            </div>
            <p className="flex justify-between gap-2 text-xs text-gray-600 dark:text-gray-400">
              <span>{pollingProgressText(elapsedMs)}</span>
              <span>{pollingDetail(pending, t)}</span>
            </p>
            <div className="flex justify-end">
              <button type="button" className="btn-secondary" onClick={() => setState('choose_flow')}>
                {t('crypto.pollingSkip')}
              </button>
            </div>
          </div>
        );
      }
      case 'choose_flow':
        return (
          <div className="space-y-3">
            <h2 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{t('crypto.chooseTitle')}</h2>
            <button
              type="button"
              className="flex w-full items-start gap-3 rounded-md border border-gray-200 p-4 text-left hover:border-primary-600 disabled:opacity-60 dark:border-gray-700"
              disabled={busy}
              onClick={() => void startBootstrap()}
            >
              <ShieldCheck aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0 text-primary-600" />
              <span>
                <span className="block font-medium text-gray-900 dark:text-gray-100">{t('crypto.chooseBootstrapTitle')}</span>
                <span className="block text-sm text-gray-600 dark:text-gray-400">{t('crypto.chooseBootstrapDesc')}</span>
              </span>
            </button>
            <button
              type="button"
              className="flex w-full items-start gap-3 rounded-md border border-gray-200 p-4 text-left hover:border-primary-600 disabled:opacity-60 dark:border-gray-700"
              disabled={busy}
              onClick={() => {
                setRestoreInputs(emptyWords());
                setState('restore_input');
              }}
            >
              <KeyRound aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0 text-primary-600" />
              <span>
                <span className="block font-medium text-gray-900 dark:text-gray-100">{t('crypto.chooseRestoreTitle')}</span>
                <span className="block text-sm text-gray-600 dark:text-gray-400">{t('crypto.chooseRestoreDesc')}</span>
              </span>
            </button>
            {busy && (
              <p className="flex items-center gap-2 text-sm text-gray-600 dark:text-gray-400" role="status">
                <Spinner size="sm" />
                {t('crypto.bootstrapStarting')}
              </p>
            )}
          </div>
        );
      case 'bootstrap_display':
        return (
          <form
            className="space-y-4"
            onSubmit={(e) => {
              e.preventDefault();
              confirmWord();
            }}
          >
            <div>
              <h2 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{t('crypto.bootstrapTitle')}</h2>
              <p className="text-sm text-gray-600 dark:text-gray-400">{t('crypto.bootstrapIntro')}</p>
            </div>
            <p role="note" className="rounded-md border border-amber-200 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-900 dark:bg-amber-950 dark:text-amber-200">
              {t('crypto.bootstrapWarning')}
            </p>
            <ol aria-label={t('crypto.bootstrapTitle')} className="grid grid-cols-3 gap-2">
              {words.map((word, i) => (
                <li key={i} className="flex items-center gap-2 rounded border border-gray-200 px-2 py-1.5 font-mono text-sm dark:border-gray-700">
                  <span className="text-xs text-gray-500">{String(i + 1).padStart(2, '0')}</span>
                  <span className="text-gray-900 dark:text-gray-100">{word}</span>
                </li>
              ))}
            </ol>
            <label className="flex items-start gap-2 text-sm text-gray-800 dark:text-gray-200">
              <input type="checkbox" className="mt-0.5" checked={acknowledged} onChange={(e) => setAcknowledged(e.target.checked)} />
              <span>{t('crypto.bootstrapAcknowledge')}</span>
            </label>
            <div>
              <label htmlFor="crypto-confirm-word" className="block text-sm font-medium text-gray-800 dark:text-gray-200">
                {t('crypto.bootstrapConfirmLabel').replace('{position}', String(confirmIndex + 1))}
              </label>
              <input
                id="crypto-confirm-word"
                className="input mt-1 w-full"
                autoComplete="off"
                spellCheck={false}
                disabled={!acknowledged}
                value={confirmText}
                onChange={(e) => setConfirmText(e.target.value)}
                aria-describedby="crypto-confirm-hint"
              />
              <p id="crypto-confirm-hint" className="mt-1 text-xs text-gray-500">
                {t('crypto.bootstrapConfirmHint')}
              </p>
            </div>
            <div className="flex justify-end">
              <button type="submit" className="btn-primary" disabled={!acknowledged || !confirmText.trim()}>
                {t('crypto.bootstrapContinue')}
              </button>
            </div>
          </form>
        );
      case 'restore_input':
        return (
          <form
            className="space-y-4"
            onSubmit={(e) => {
              e.preventDefault();
              if (!busy) void restore();
            }}
          >
            <div>
              <h2 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{t('crypto.restoreTitle')}</h2>
              <p className="text-sm text-gray-600 dark:text-gray-400">{t('crypto.restoreSubtitle')}</p>
            </div>
            <div className="grid grid-cols-3 gap-2">
              {restoreInputs.map((word, i) => (
                <label key={i} className="flex items-center gap-2">
                  <span className="w-6 text-right text-xs text-gray-500" aria-hidden="true">
                    {String(i + 1).padStart(2, '0')}
                  </span>
                  <input
                    className="input w-full font-mono text-sm"
                    aria-label={t('crypto.restoreWordNumber').replace('{n}', String(i + 1))}
                    placeholder={t('crypto.restoreWordPlaceholder')}
                    autoComplete="off"
                    spellCheck={false}
                    value={word}
                    onChange={(e) => {
                      const next = [...restoreInputs];
                      next[i] = e.target.value;
                      setRestoreInputs(next);
                    }}
                  />
                </label>
              ))}
            </div>
            <div className="flex justify-between gap-2">
              <button type="button" className="btn-secondary" disabled={busy} onClick={() => setState('choose_flow')}>
                {t('crypto.restoreBack')}
              </button>
              <button type="submit" className="btn-primary" disabled={busy}>
                {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                {busy ? t('crypto.restoring') : t('crypto.restoreSubmit')}
              </button>
            </div>
          </form>
        );
      case 'fatal_error':
        return (
          <div className="space-y-4">
            <div role="alert" className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800 dark:border-red-900 dark:bg-red-950 dark:text-red-200">
              <p className="font-semibold">{t('crypto.errorTitle')}</p>
              <p className="mt-1 break-words">{fatal}</p>
            </div>
            <div className="flex justify-between gap-2">
              <button type="button" className="btn-secondary" onClick={() => session?.signOut?.()}>
                <LogOut aria-hidden="true" className="h-4 w-4" />
                {t('nav.logout')}
              </button>
              <button
                type="button"
                className="btn-primary"
                onClick={() => {
                  setFatal('');
                  setState('checking_status');
                }}
              >
                <RotateCcw aria-hidden="true" className="h-4 w-4" />
                {t('crypto.errorRetry')}
              </button>
            </div>
          </div>
        );
    }
  };

  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6 dark:bg-gray-950">
      <main className="card w-full max-w-2xl overflow-hidden" aria-labelledby="crypto-gate-title">
        <header className="flex items-center gap-3 bg-primary-600 p-6 text-primary-fg">
          <ShieldCheck aria-hidden="true" className="h-10 w-10" />
          <div>
            <h1 id="crypto-gate-title" className="text-xl font-semibold">
              {t('crypto.gateTitle')}
            </h1>
            <p className="text-sm opacity-90">{t('crypto.gateSubtitle')}</p>
          </div>
        </header>
        <div className="p-6">{body()}</div>
      </main>
    </div>
  );
}
