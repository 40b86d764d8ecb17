import { Suspense, useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { Outlet, useLocation } from 'react-router';
import { useLanguage } from '../i18n/LanguageProvider';
import { commandExists, invokeCommand } from '../lib/commands';
import { useSessionView } from '../state/session';
import { useAfterFirstPaint, useFirstPageWatch, whenCallsQuiet } from '../state/firstPaint';
import { SearchOverlays } from '../search/SearchOverlays';
import { PageLoading } from './Loading';
import { Sidebar } from './Sidebar';
import { LayoutOverlays } from '../startup/LayoutOverlays';
import { OrganizationSwitcher } from '../startup/OrganizationChoice';
import { useOptionalAuth } from '../state/AuthProvider';
import { UserMenu } from './UserMenu';
import { FeedbackDialog } from './FeedbackDialog';
import { OrganizationStatusBar, StatusBar } from './StatusBar';
import { StartupWarningBanner } from './StartupWarningBanner';
import { useBackupFailureNotices } from './backupNotices';
import { NotificationCenter } from './NotificationCenter';
import { SyncStatusIndicator } from './SyncStatusIndicator';
import { ChatDock } from '../components/chat/ChatDock';

export const NOTIFICATION_SCAN_INTERVAL_MS = 30 * 60 * 1000;
/** How long after the first page has drawn the scans and the clean-up begin:
 *  they read and write many of the practice's rows, so the side work the first
 *  page let go (the bell, chat, LAN sync) and the person's first clicks are
 *  answered before them, not behind them. */
export const NOTIFICATION_SCAN_DELAY_MS = 3000;

/** Runs the notification scans while a user is signed in: a moment after the
 *  first page has drawn, then every 30 minutes while the window is visible,
 *  each once the window's calls are quiet; old notifications are cleaned once. */
function useNotificationScans(userId: string | null, language: string) {
  const ready = useAfterFirstPaint();
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    if (!ready || settled) return undefined;
    const wait = setTimeout(() => setSettled(true), NOTIFICATION_SCAN_DELAY_MS);
    return () => clearTimeout(wait);
  }, [ready, settled]);
  useEffect(() => {
    if (!userId || !settled) return undefined;
    let live = true;
    let timer: ReturnType<typeof setInterval> | null = null;
    // A build without notifications is not asked to scan for them.
    void commandExists('run_notification_scans').then((present) => {
      if (!live || !present) return;
      const scan = () => {
        // Each scan waits for the window's calls to go quiet, so that it
        // starts between pages rather than on the one just opened.
        void whenCallsQuiet().then(() => {
          if (!live) return;
          // Housekeeping: the next sign-in scans again.
          invokeCommand('run_notification_scans', { userId, language }).catch(() => {});
        });
      };
      scan();
      timer = setInterval(() => {
        if (document.visibilityState === 'visible') scan();
      }, NOTIFICATION_SCAN_INTERVAL_MS);
    });
    void commandExists('cleanup_old_notifications').then((present) => {
      // Housekeeping: old notices wait for the next sign-in.
      if (live && present) invokeCommand('cleanup_old_notifications', { daysOld: 30 }).catch(() => {});
    });
    return () => {
      live = false;
      if (timer !== null) clearInterval(timer);
    };
  }, [userId, language, settled]);
}

/** After each change of route (not the first render) the page area takes
 *  focus and the page scrolls to its top. */
function useFocusOnRouteChange(main: RefObject<HTMLElement | null>) {
  const { pathname } = useLocation();
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    main.current?.focus({ preventScroll: true });
    main.current?.scrollTo?.({ top: 0 });
  }, [pathname, main]);
}

export function Layout() {
  const { t, language, seedFromPreference } = useLanguage();
  const session = useSessionView();
  const user = session?.user ?? null;
  const main = useRef<HTMLElement>(null);
  const pageColumn = useRef<HTMLDivElement>(null);
  const auth = useOptionalAuth();

  useFocusOnRouteChange(main);
  // The page's own heading is drawn: its code is loaded and it shows.
  const pageShown = useCallback(() => main.current?.querySelector('h1') != null, []);
  useFirstPageWatch(pageShown);
  useNotificationScans(user?.id ?? null, language);
  useBackupFailureNotices(user?.id ?? null);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const preferred = user?.preferred_language ?? null;
  useEffect(() => {
    if (preferred) seedFromPreference(preferred);
  }, [preferred, seedFromPreference]);

  return (
    // As tall as the screen area: the header, the sidebar and the status bar
    // stay in place, and only the page scrolls, inside its own column.
    <div className="flex h-full flex-col bg-gray-50 text-gray-900 dark:bg-gray-950 dark:text-gray-100">
      <a
        href="#main-content"
        className="sr-only focus:not-sr-only focus:fixed focus:left-4 focus:top-4 focus:z-[70] focus:rounded focus:bg-white focus:px-4 focus:py-2 focus:shadow"
      >
        {t('a11y.skipToContent')}
      </a>
      <StartupWarningBanner />
      <div className="flex min-h-0 flex-1">
        <Sidebar orgSwitcher={auth ? <OrganizationSwitcher /> : undefined} />
        <div ref={pageColumn} className="flex min-h-0 min-w-0 flex-1 flex-col">
          <header className="flex h-14 shrink-0 items-center justify-end gap-3 border-b border-gray-200 bg-white px-4 dark:border-gray-800 dark:bg-gray-900">
            <SearchOverlays />
            <SyncStatusIndicator />
            {user && <NotificationCenter user={user} />}
            {user && (
              <UserMenu user={user} onSignOut={session?.signOut} onFeedback={auth ? () => setFeedbackOpen(true) : undefined} />
            )}
          </header>
          {/* Room below the page for the chat dock, so it never covers the page's last buttons. */}
          <main id="main-content" ref={main} tabIndex={-1} className="min-h-0 flex-1 overflow-y-auto p-6 pb-16 focus:outline-none">
            <Suspense fallback={<PageLoading />}>
              <Outlet />
            </Suspense>
          </main>
          {auth ? <OrganizationStatusBar /> : <StatusBar />}
        </div>
      </div>
      {auth && <LayoutOverlays />}
      {auth && feedbackOpen && (
        <FeedbackDialog onClose={() => setFeedbackOpen(false)} defaultEmail={user?.email} authFetch={auth.authFetch} />
      )}
      {auth && <ChatDock area={pageColumn} />}
    </div>
  );
}
