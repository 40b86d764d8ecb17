import type { ReactNode } from 'react';
import { Navigate, useLocation } from 'react-router';
import { ShieldAlert } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { routePermissionFor } from '../lib/permissions';
import { useAccess } from '../state/AccessProvider';
import { useSessionView } from '../state/session';
import { PageLoading } from './Loading';

export function AccessDenied() {
  const { t } = useLanguage();
  return (
    <div className="flex flex-col items-center justify-center px-6 py-16 text-center" role="alert">
      <ShieldAlert aria-hidden="true" className="mb-4 h-12 w-12 text-red-500" />
      <h1 className="text-xl font-semibold text-gray-900 dark:text-gray-100">{t('errors.accessDenied')}</h1>
      <p className="mt-2 max-w-md text-sm text-gray-600 dark:text-gray-400">{t('errors.noPermission')}</p>
    </div>
  );
}

/** Wraps every page: waits for the session, requires a signed-in user when a
 *  session layer is present, and checks the page's permission. */
export function ProtectedRoute({ permission, children }: { permission?: string; children: ReactNode }) {
  const { t } = useLanguage();
  const session = useSessionView();
  const location = useLocation();
  const { hasPermission } = useAccess();
  if (session?.restoring) return <PageLoading text={t('common.authenticating')} />;
  if (session && !session.user) return <Navigate to="/login" replace />;
  const needed = permission ?? routePermissionFor(location.pathname);
  if (needed && !hasPermission(needed)) return <AccessDenied />;
  return <>{children}</>;
}
