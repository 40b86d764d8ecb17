import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../lib/commands';
import { useCoreEvent } from '../lib/events';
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

/** Reads the signed-in member's permissions; the newest read wins. */
export function createAccessReader(apply: (list: AccessList) => void) {
  let generation = 0;
  return async function read(): Promise<void> {
    generation += 1;
    const mine = generation;
    let list: AccessList;
    try {
      const answer = await invokeCommand<string[] | null>('get_my_permissions');
      list = Array.isArray(answer) ? answer : null;
    } catch (error) {
      console.error('[access] could not read the access role permissions:', error);
      list = null;
    }
    if (mine === generation) apply(list);
  };
}

export function AccessProvider({ children }: { children: ReactNode }) {
  const session = useSessionView();
  const userId = session?.user?.id ?? null;
  const [permissions, setPermissions] = useState<AccessList>(null);
  const [loading, setLoading] = useState(true);
  const readerRef = useRef<(() => Promise<void>) | null>(null);
  if (readerRef.current === null) {
    readerRef.current = createAccessReader((list) => {
      setPermissions(list);
      setLoading(false);
    });
  }

  const refresh = useCallback(() => readerRef.current!(), []);

  useEffect(() => {
    void refresh();
  }, [userId, refresh]);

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
