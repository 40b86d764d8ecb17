import { useCallback, useEffect, useState, type ComponentType } from 'react';
import { Navigate, Route, Routes } from 'react-router';
import { useLanguage } from '../i18n/LanguageProvider';
import { invokeCommand } from '../lib/commands';
import { appLog } from '../lib/appLog';
import { useBranding } from '../state/BrandingProvider';
import { useSessionView } from '../state/session';
import { chooseStartupGate, type StartupGate } from './gates';
import { Layout } from './Layout';
import { BlockingLoad } from './Loading';
import { PAGES, prefetchAllPages } from './pages';
import { ProtectedRoute } from './ProtectedRoute';
import { StartupFailureScreen } from '../startup/DatabaseRecoveryScreen';
import { LoginPage } from '../startup/LoginPage';
import { OrganizationSelectScreen } from '../startup/OrganizationChoice';
import { SetupWizard } from '../startup/SetupWizard';
import { EncryptionSetupGate } from '../startup/EncryptionSetupGate';
import { usePostLoginSetup } from '../startup/usePostLoginSetup';
import { useOptionalAuth } from '../state/AuthProvider';
import { useMemberRosterMirror } from '../state/useMemberRosterMirror';
import { useAfterFirstPaint } from '../state/firstPaint';
import { useOptionalSync } from '../state/SyncProvider';
import { UpdatePrompt } from './UpdateDialog';
import { useUpdater } from './useUpdater';
import { useOnChange } from '../lib/useOnChange';
import { useRead } from '../lib/useRead';

/** Full-window screens that other parts of the interface contribute for the
 *  gates they own; a screen calls `onFinished` once its gate no longer applies. */
export type GateScreenProps = { onFinished: () => void };
export const GATE_SCREENS: Partial<Record<StartupGate, ComponentType<GateScreenProps>>> = {
  encryption: EncryptionSetupGate,
};

const PREFETCH_IDLE_TIMEOUT_MS = 3000;
/** The post-sign-in set-up offers a way out after this long. */
export const SETTING_UP_ESCAPE_MS = 20_000;
const PREFETCH_FALLBACK_MS = 1500;

function usePrefetchWhenIdle(enabled: boolean) {
  useEffect(() => {
    if (!enabled) return undefined;
    if (typeof window.requestIdleCallback === 'function') {
      const handle = window.requestIdleCallback(() => prefetchAllPages(), { timeout: PREFETCH_IDLE_TIMEOUT_MS });
      return () => window.cancelIdleCallback(handle);
    }
    const timer = setTimeout(() => prefetchAllPages(), PREFETCH_FALLBACK_MS);
    return () => clearTimeout(timer);
  }, [enabled]);
}

function SignInRoutes() {
  return (
    <Routes>
      <Route path="/login" element={<LoginPage />} />
      <Route path="*" element={<Navigate to="/login" replace />} />
    </Routes>
  );
}

function MainRoutes() {
  return (
    <Routes>
      <Route path="/" element={<Layout />}>
        {PAGES.map(({ path, name, Component }) =>
          path === '/' ? (
            <Route key={name} index element={<ProtectedRoute><Component /></ProtectedRoute>} />
          ) : (
            <Route key={name} path={path.slice(1)} element={<ProtectedRoute><Component /></ProtectedRoute>} />
          ),
        )}
      </Route>
      <Route path="/staff" element={<Navigate to="/organizations" replace />} />
      <Route path="/users" element={<Navigate to="/organizations" replace />} />
      <Route path="/login" element={<Navigate to="/" replace />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

/** A cloud request for when no session layer is mounted: nothing is sent. */
function useNoFetch() {
  return useCallback(async (): Promise<never> => {
    throw new Error('No session');
  }, []);
}

/** The failure the core met while starting, if any. */
async function readStartupError(): Promise<string | null> {
  try {
    const text = await invokeCommand<string | null>('get_startup_error');
    if (typeof text !== 'string' || !text) return null;
    appLog.error('Backend startup error', text);
    return text;
  } catch {
    // A core that cannot answer this cannot answer the pages either, and
    // they show that themselves.
    return null;
  }
}

export function App() {
  const { t } = useLanguage();
  const view = useSessionView();
  const auth = useOptionalAuth();
  const postLoginSetupRunning = usePostLoginSetup();
  const session = view ? { ...view, postLoginSetupRunning } : null;
  const { loadBranding } = useBranding();
  const startupRead = useRead(readStartupError);
  const startupChecked = !startupRead.loading;
  const startupError = startupRead.data ?? null;
  const organizationId = session?.organizationId ?? null;
  const databaseReady = session?.databaseReady ?? true;
  const userId = session?.user?.id ?? null;
  // The encryption gate finishes once per sign-in and organization: any
  // change of user or organization (signing out included) forgets it.
  const encryptionScope = userId ? `${userId}\u0000${organizationId ?? ''}` : null;
  const [encryptionDoneFor, setEncryptionDoneFor] = useState<string | null>(null);
  useOnChange([encryptionScope], () => setEncryptionDoneFor(null));
  const lanSync = useOptionalSync();
  const hasLanPeers = (lanSync?.sync.localPeers.length ?? 0) > 0;
  const sharedOrganization = (session?.organizationMemberCount ?? 0) > 1 || hasLanPeers;

  // Another organization's database is open now: until the check answers,
  // nothing is shown as if that database were set up. The check waits for
  // the selected organization's database to be open, so that it is asked of
  // that database, once.
  const setupRead = useRead(
    useCallback(async () => {
      if (!databaseReady) return null;
      try {
        const done = (await invokeCommand<boolean>('is_setup_complete')) === true;
        if (done) void loadBranding();
        return done;
      } catch (error) {
        console.error('Failed to check setup status:', error);
        return false;
      }
      // eslint-disable-next-line react-hooks/exhaustive-deps -- each organization opened is checked again
    }, [organizationId, databaseReady, loadBranding]),
  );
  const setupComplete = setupRead.data ?? null;

  const gate = chooseStartupGate({
    startupChecked,
    startupError,
    setupComplete,
    session,
    encryptionPending: sharedOrganization && encryptionScope !== null && encryptionDoneFor !== encryptionScope,
  });

  // The other pages' code is fetched and compiled only once the first page
  // has drawn: on a busy computer its fifty files would otherwise take the
  // processor from the first page's own answers.
  const firstPageDrawn = useAfterFirstPaint();
  usePrefetchWhenIdle(gate === 'main' && !!session?.user && setupComplete === true && firstPageDrawn);
  const noFetch = useNoFetch();
  useMemberRosterMirror(organizationId, session?.user?.id ?? null, auth?.authFetch ?? noFetch);

  // The update prompt shows over the encryption gate and the main routes.
  const updater = useUpdater();

  const completeSetup = () => {
    setupRead.setData(() => true);
    void loadBranding();
  };

  switch (gate) {
    case 'startup-failure':
      return <StartupFailureScreen error={startupError ?? ''} />;
    case 'loading':
      return <BlockingLoad />;
    case 'setting-up':
      return <BlockingLoad text={t('startup.settingUp')} escapeAfterMs={SETTING_UP_ESCAPE_MS} />;
    case 'sign-in':
      return <SignInRoutes />;
    case 'first-run':
      return <SetupWizard onComplete={completeSetup} />;
    case 'choose-organization':
      return <OrganizationSelectScreen />;
    case 'loading-organizations':
      return <BlockingLoad text={t('startup.loadingOrgs')} detail={t('startup.loadingOrgsDetail')} />;
    case 'main':
      return (
        <>
          <MainRoutes />
          <UpdatePrompt updater={updater} />
        </>
      );
    default: {
      const Screen = GATE_SCREENS[gate];
      return Screen ? (
        <>
          <Screen onFinished={() => setEncryptionDoneFor(encryptionScope)} />
          {gate === 'encryption' && <UpdatePrompt updater={updater} />}
        </>
      ) : (
        <BlockingLoad />
      );
    }
  }
}
