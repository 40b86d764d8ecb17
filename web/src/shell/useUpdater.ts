// The application update state: checking the update feed, and downloading,
// installing and relaunching through the framework's updater.

import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../lib/bridge';
import { readStored } from '../lib/storage';
import { useLanguage } from '../i18n/LanguageProvider';
import { TOKEN_KEY } from '../state/authModel';

export const SILENT_CHECK_DELAY_MS = 3000;

export type UpdateInfo = { version: string | null; date: string | null; body: string | null; rid?: unknown };

export type UpdaterView = {
  updateAvailable: boolean;
  updateInfo: UpdateInfo | null;
  isChecking: boolean;
  isDownloading: boolean;
  downloadProgress: number;
  error: string | null;
  upToDate: boolean;
  checkForUpdates: (silent?: boolean) => Promise<void>;
  downloadAndInstall: () => Promise<void>;
  dismissUpdate: () => void;
};

/** The update the framework offers, or null when there is none. */
export function readUpdate(answer: unknown): UpdateInfo | null {
  if (!answer || typeof answer !== 'object') return null;
  const a = answer as Record<string, unknown>;
  if (a.available === false) return null;
  return {
    version: typeof a.version === 'string' ? a.version : null,
    date: typeof a.date === 'string' ? a.date : null,
    body: typeof a.body === 'string' ? a.body : null,
    rid: a.rid,
  };
}

/** The download's percentage while it runs: the bytes so far over the total,
 *  never above 99 until the install has finished; 0 while the total is unknown. */
export function downloadPercent(downloaded: number, total: number): number {
  if (!(total > 0) || !(downloaded >= 0)) return 0;
  return Math.min(99, (downloaded / total) * 100);
}

export type UpdaterProgress = { downloaded?: number; total?: number };

function authHeaders(): Record<string, string> {
  const token = readStored(TOKEN_KEY);
  return token ? { Authorization: `Bearer ${token}` } : {};
}

export function useUpdater(): UpdaterView {
  const { t } = useLanguage();
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [isChecking, setIsChecking] = useState(false);
  const [isDownloading, setIsDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [upToDate, setUpToDate] = useState(false);
  const busy = useRef(false);

  const ask = useCallback(async () => readUpdate(await invoke<unknown>('plugin:updater|check', { headers: authHeaders() })), []);

  const checkForUpdates = useCallback(
    async (silent = false) => {
      if (busy.current) return;
      busy.current = true;
      setIsChecking(true);
      setError(null);
      setUpToDate(false);
      try {
        const found = await ask();
        setUpdateInfo(found);
        if (!found && !silent) setUpToDate(true);
      } catch (failure) {
        console.error('[Updater] Error checking for updates', failure);
        setError(t('update.checkFailed'));
      } finally {
        busy.current = false;
        setIsChecking(false);
      }
    },
    [ask, t],
  );

  const downloadAndInstall = useCallback(async () => {
    if (busy.current) return;
    busy.current = true;
    setError(null);
    let offered: UpdateInfo | null;
    try {
      offered = await ask();
    } catch (failure) {
      console.error('[Updater] Error checking for updates', failure);
      setError(t('update.checkFailed'));
      busy.current = false;
      return;
    }
    if (!offered) {
      setUpdateInfo(null);
      busy.current = false;
      return;
    }
    setUpdateInfo(offered);
    setIsDownloading(true);
    setDownloadProgress(0);
    let unlisten: (() => void) | null = null;
    try {
      unlisten = listen<UpdaterProgress>('updater://progress', (e) => {
        setDownloadProgress(downloadPercent(Number(e.payload?.downloaded ?? 0), Number(e.payload?.total ?? 0)));
      });
    } catch (failure) {
      console.error('[Updater] Could not follow the download progress', failure);
    }
    try {
      await invoke('plugin:updater|download_and_install', { rid: offered.rid });
      unlisten?.();
      unlisten = null;
      setDownloadProgress(100);
      await invoke('plugin:process|restart');
    } catch (failure) {
      console.error(`[Updater] Could not install version ${offered.version ?? 'unknown'}:`, failure);
      setError(t('update.installFailed'));
    } finally {
      unlisten?.();
      setIsDownloading(false);
      busy.current = false;
    }
  }, [ask, t]);

  useEffect(() => {
    const timer = setTimeout(() => void checkForUpdates(true), SILENT_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [checkForUpdates]);

  return {
    updateAvailable: !!updateInfo && !dismissed,
    updateInfo,
    isChecking,
    isDownloading,
    downloadProgress,
    error,
    upToDate,
    checkForUpdates,
    downloadAndInstall,
    dismissUpdate: () => setDismissed(true),
  };
}
