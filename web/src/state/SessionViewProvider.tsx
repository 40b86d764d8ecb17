// Hands the shell its view of the session (state/session.ts) from the
// session and organization state objects.

import { useMemo, type ReactNode } from 'react';
import { useAuth } from './AuthProvider';
import { useOrganization } from './OrganizationProvider';
import { SessionContext, type SessionView } from './session';

export function SessionViewProvider({ children }: { children: ReactNode }) {
  const { user, isAuthenticated, isLoading, logout } = useAuth();
  const { organizations, selectedOrg, isFetching, hasFetchedOnce, needsSelection, activeDbNonce, openDatabaseOrgId } = useOrganization();
  const databaseReady = openDatabaseOrgId !== undefined && openDatabaseOrgId === (selectedOrg?.id ?? null);
  const organizationSettled = !isAuthenticated || selectedOrg !== null || hasFetchedOnce;
  const view = useMemo<SessionView>(
    () => ({
      user:
        isAuthenticated && user
          ? {
              id: user.id,
              email: user.email,
              first_name: user.firstName,
              last_name: user.lastName,
              preferred_language: user.preferredLanguage,
            }
          : null,
      restoring: isLoading,
      // The shell runs the post-sign-in set-up itself and lays its state over this.
      postLoginSetupRunning: false,
      organizationsLoadingFirstTime: isFetching && !hasFetchedOnce,
      needsOrganizationChoice: needsSelection,
      hasSeveralOrganizations: organizations.length > 1,
      organizationId: selectedOrg?.id ?? null,
      organizationMemberCount: selectedOrg?.memberCount ?? null,
      databaseGeneration: activeDbNonce,
      databaseReady,
      organizationSettled,
      signOut: logout,
    }),
    [user, isAuthenticated, isLoading, logout, organizations.length, selectedOrg, isFetching, hasFetchedOnce, needsSelection, activeDbNonce, databaseReady, organizationSettled],
  );
  return <SessionContext.Provider value={view}>{children}</SessionContext.Provider>;
}
