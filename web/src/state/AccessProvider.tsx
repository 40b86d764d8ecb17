import { createContext, useContext, useMemo, type ReactNode } from 'react';
import { invokeCommand } from '../lib/commands';
import { useCoreEvent } from '../lib/events';
import { useRead } from '../lib/useRead';
import { canViewIn, hasPermissionIn, type AccessList } from '../lib/permissions';
import { useSessionView } from './session';

type AccessContextValue = {
  /** Null means unrestricted. */
  permissions: AccessList;
  loading: boolean;
  refresh: () => Promise<void>;
  hasPermission: (permission: string) => boolean;
  canView: (path: string) => boolean;
};

const AccessContext = createContext<AccessContextValue | null>(null);

/** The signed-in member's permissions. A failed read, or an answer that is
 *  not a list, counts as unrestricted: the core still refuses what the
 *  member may not do. */
async function readAccessList(): Promise<AccessList> {
  try {
    const answer = await invokeCommand<string[] | null>('get_my_permissions');
    return Array.isArray(answer) ? answer : null;
  } catch (error) {
    console.error('[access] could not read the access role permissions:', error);
    return null;
  }
}

export function AccessProvider({ children }: { children: ReactNode }) {
  const session = useSessionView();
  const userId = session?.user?.id ?? null;
  // Read again for every member signed in and on every change of roles; the
  // newest read wins, so a late answer for the member before is dropped.
  const access = useRead(readAccessList, userId);
  const permissions = access.data ?? null;
  const loading = access.loading;
  const refresh = access.reload;

  useCoreEvent('access://changed', () => {
    void refresh();
  });

  const value = useMemo<AccessContextValue>(
    () => ({
      permissions,
      loading,
      refresh,
      hasPermission: (permission) => hasPermissionIn(permissions, permission),
      canView: (path) => canViewIn(permissions, path),
    }),
    [permissions, loading, refresh],
  );
  return <AccessContext.Provider value={value}>{children}</AccessContext.Provider>;
}

const UNRESTRICTED: AccessContextValue = {
  permissions: null,
  loading: false,
  refresh: async () => {},
  hasPermission: () => true,
  canView: () => true,
};

/** Outside its provider access is unrestricted; the core still refuses what
 *  the member may not do. */
export function useAccess(): AccessContextValue {
  return useContext(AccessContext) ?? UNRESTRICTED;
}
