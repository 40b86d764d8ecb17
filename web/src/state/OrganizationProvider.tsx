// The signed-in user's organizations, the selected one and the database the
// core has open for it, and the organization's name kept in step with the cloud.

import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeCommand, isRetryableError, rawErrorText } from '../lib/commands';
import { useCoreEvent } from '../lib/events';
import { setCoreBackStep } from '../lib/coreLink';
import { isRestorePendingRefusal, restoreIsPending } from '../lib/restorePending';
import { readStored, removeStored, writeStored } from '../lib/storage';
import { OrgErrorCode, jsonInit } from '../lib/cloud';
import { toOrganizationList, type Organization } from '../lib/cloudOrganizations';
import { useLanguage } from '../i18n/LanguageProvider';
import { translateOutsideReact } from '../i18n/lookup';
import { useBranding } from './BrandingProvider';
import { useAuth } from './AuthProvider';
import { keepPersonalWorkNotice, keptPersonalWorkNotice, markOrganizationOpened, personalWorkLeftBehind, type PersonalWork } from './personalWork';
import { useLatest } from '../lib/useLatest';
import { afterFirstPaint } from './firstPaint';
import { errorText } from '../lib/errorText';
import { useOnChange } from '../lib/useOnChange';

/** Whether a failed switch only met a prepared restore, which refuses every
 *  write until the restart. */
function waitsForRestart(failure: unknown): boolean {
  return restoreIsPending() || isRestorePendingRefusal(failure);
}

export const SELECTED_ORG_KEY = 'talvenora_selected_org';
export const ORGANIZATIONS_KEY = 'talvenora_organizations';
export const FETCH_RETRY_DELAY_MS = 750;
export const REVALIDATE_INTERVAL_MS = 6 * 60 * 60 * 1000;
export const NAME_PUSH_NOTIFY_FROM_ATTEMPT = 5;

export type OrganizationAlert =
  | { kind: 'identity-stale' | 'db-open-failed'; orgName: string }
  /** The organization opened for the first time here; the personal workspace keeps this work. */
  | { kind: 'personal-work-stays'; orgName: string; work: PersonalWork };

export type OrganizationContextValue = {
  organizations: Organization[];
  selectedOrg: Organization | null;
  isLoading: boolean;
  isFetching: boolean;
  hasFetchedOnce: boolean;
  needsSelection: boolean;
  error: string | null;
  fetchOrganizations: () => Promise<void>;
  selectOrganization: (id: string | null) => Promise<void>;
  clearSelection: () => Promise<void>;
  revalidateOrganizations: () => Promise<boolean>;
  accessEndedOrgName: string | null;
  clearAccessEnded: () => void;
  organizationAlert: OrganizationAlert | null;
  clearOrganizationAlert: () => void;
  renameOrganization: (id: string, name: string) => Promise<boolean>;
  orgNamePushPending: boolean;
  activeDbNonce: number;
  /** The organization whose database the core has open (null: the personal
   *  one), undefined until the core has said. The selection can name an
   *  organization before its database is open (it is remembered across
   *  starts); what lives in that database is asked for only once they agree. */
  openDatabaseOrgId: string | null | undefined;
};

const OrganizationContext = createContext<OrganizationContextValue | null>(null);

export function readStoredOrganizations(): Organization[] {
  const raw = readStored(ORGANIZATIONS_KEY);
  if (!raw) return [];
  try {
    return toOrganizationList(JSON.parse(raw));
  } catch {
    return [];
  }
}

function storeOrganizations(list: Organization[]) {
  writeStored(ORGANIZATIONS_KEY, JSON.stringify(list));
}

function initialSelection(list: Organization[]): Organization | null {
  const id = readStored(SELECTED_ORG_KEY);
  return (id && list.find((o) => o.id === id)) || null;
}

/** Whether a failure is worth one more try (no answer at all, or a time-out). */
function networkLike(error: unknown): boolean {
  return error instanceof TypeError || (error instanceof Error && error.name === 'TimeoutError') || isRetryableError(error);
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

type NameState = { pending?: unknown; attempts?: unknown; shadow_name?: unknown; saved_at?: unknown };

export function OrganizationProvider({ children }: { children: ReactNode }) {
  const { t } = useLanguage();
  const { branding, saveBrandingFields } = useBranding();
  const { user, token, isLoading: sessionLoading, authFetch, coreSignedIn } = useAuth();
  const signedIn = !!user && !!token;
  const userId = user?.id ?? null;

  const [organizations, setOrganizations] = useState<Organization[]>(() => readStoredOrganizations());
  const [selectedOrg, setSelectedOrg] = useState<Organization | null>(() => initialSelection(readStoredOrganizations()));
  const [isLoading, setIsLoading] = useState(false);
  const [isFetching, setIsFetching] = useState(false);
  const [hasFetchedOnce, setHasFetchedOnce] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [accessEndedOrgName, setAccessEndedOrgName] = useState<string | null>(null);
  const [organizationAlert, setOrganizationAlert] = useState<OrganizationAlert | null>(() => {
    const kept = keptPersonalWorkNotice();
    return kept && { kind: 'personal-work-stays', ...kept };
  });
  const [orgNamePushPending, setOrgNamePushPending] = useState(false);
  const [activeDbNonce, setActiveDbNonce] = useState(0);
  const [openDatabaseOrgId, setOpenDatabaseOrgId] = useState<string | null | undefined>(undefined);
  // The database the core has open as last heard, for the steps that decide
  // at once (the state above follows on the next render).
  const openNow = useRef<string | null | undefined>(undefined);
  const noteOpen = useCallback((id: string | null) => {
    openNow.current = id;
    setOpenDatabaseOrgId(id);
  }, []);

  // The database the core opened before this window asked anything, then
  // every one it opens; a late first answer never overrides a later opening.
  useEffect(() => {
    let live = true;
    invokeCommand<{ organization_id?: unknown } | null>('get_current_database_info')
      .then((info) => {
        if (!live || !info || typeof info !== 'object') return;
        const id = typeof info.organization_id === 'string' ? info.organization_id : null;
        if (openNow.current === undefined) noteOpen(id);
      })
      // The core announces every database it opens; that notice sets it.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [noteOpen]);
  useCoreEvent<{ organizationId?: unknown }>('db://opened', (event) => {
    const id = event.payload?.organizationId;
    noteOpen(typeof id === 'string' ? id : null);
  });

  // A core started again opens the personal workspace: the database this
  // window works in is opened again before its waiting calls reach the core.
  const openDbRef = useLatest(openDatabaseOrgId);
  useEffect(() => {
    setCoreBackStep(async (call) => {
      const wanted = openDbRef.current;
      if (wanted === undefined) return;
      const info = await call<{ organization_id?: unknown } | null>('get_current_database_info');
      const open = info && typeof info.organization_id === 'string' ? info.organization_id : null;
      if (open !== wanted) await call('switch_organization_database', { organizationId: wanted });
    });
    return () => setCoreBackStep(null);
  }, [openDbRef]);

  // Callbacks read the newest values through refs, so a late answer never
  // works on a list or selection that has since changed.
  const listRef = useRef(organizations);
  const selectedRef = useRef(selectedOrg);
  // Each commit puts the rendered list and selection back in the refs; the
  // setters below also write them at once, for calls made before that render.
  useLayoutEffect(() => {
    listRef.current = organizations;
    selectedRef.current = selectedOrg;
  });
  const brandingNameRef = useLatest(branding.practice_name);
  const revalidating = useRef(false);

  const applySelection = useCallback((org: Organization | null) => {
    selectedRef.current = org;
    setSelectedOrg(org);
  }, []);

  const applyList = useCallback((list: Organization[]) => {
    listRef.current = list;
    setOrganizations(list);
    storeOrganizations(list);
  }, []);

  // Switches run one after another in the order they were asked for, so that
  // a late answer never leaves open a database asked for before a newer one
  // (a sign-out's return to the personal workspace after an early opening).
  const switchTail = useRef<Promise<unknown>>(Promise.resolve());
  const switchNow = useCallback(async (id: string | null) => {
    // The database already open stays as it is: opening it again would make
    // every screen read it again for nothing.
    if (openNow.current !== undefined && openNow.current === id) return;
    // Asked before the switch, while the personal workspace is still open.
    // Uncounted, the switch goes on without the notice of work left behind.
    const left = id ? await personalWorkLeftBehind(id).catch(() => null) : null;
    try {
      await invokeCommand('switch_organization_database', { organizationId: id });
      noteOpen(id);
      setActiveDbNonce((n) => n + 1);
      if (id) {
        markOrganizationOpened(id);
        const org = listRef.current.find((o) => o.id === id);
        if (left && org) {
          keepPersonalWorkNotice({ orgName: org.name, work: left });
          setOrganizationAlert({ kind: 'personal-work-stays', orgName: org.name, work: left });
        }
      }
    } catch (failure) {
      console.error('Failed to switch the organization database:', rawErrorText(failure));
      throw failure;
    }
  }, [noteOpen]);
  const switchDatabase = useCallback(
    (id: string | null): Promise<void> => {
      const run = switchTail.current.then(
        () => switchNow(id),
        () => switchNow(id),
      );
      // The tail only orders the next switch: this one's failure goes to
      // its caller through `run`.
      switchTail.current = run.catch(() => undefined);
      return run;
    },
    [switchNow],
  );

  // For a switch back to the personal workspace that nobody waits on: its
  // failure is logged by the switch itself.
  const switchQuietly = useCallback(
    (id: string | null) => switchDatabase(id).catch(() => undefined),
    [switchDatabase],
  );

  /** Opens an organization's database and then selects it. When the database
   *  cannot be opened, nothing is selected (the organization's name is never
   *  shown over another database) and the "db-open-failed" alert is raised. */
  const openAndSelect = useCallback(
    async (org: Organization) => {
      try {
        await switchDatabase(org.id);
      } catch (failure) {
        // A prepared restore refuses every write until the restart: its
        // notice says so, and the organization opens again after it.
        if (waitsForRestart(failure)) return;
        applySelection(null);
        removeStored(SELECTED_ORG_KEY);
        setOrganizationAlert({ kind: 'db-open-failed', orgName: org.name });
        return;
      }
      writeStored(SELECTED_ORG_KEY, org.id);
      applySelection(org);
    },
    [applySelection, switchDatabase],
  );

  // A remembered session reopens the organization this window had open as
  // soon as the core holds the person again, without waiting for the
  // service's answers (the token refresh, the organization list). What they
  // decide still applies when they come: a refused session signs out and
  // returns to the personal workspace, a list without this organization
  // closes it, and a failed opening selects nothing.
  const reopenedFor = useRef<string | null>(null);
  useEffect(() => {
    if (!coreSignedIn || !userId || reopenedFor.current === userId) return;
    reopenedFor.current = userId;
    const remembered = selectedRef.current;
    if (remembered) void openAndSelect(remembered);
  }, [coreSignedIn, userId, openAndSelect]);

  /** Writes the organization's name into the practice branding when it differs. */
  const mirrorNameIntoBranding = useCallback(
    async (name: string) => {
      if (brandingNameRef.current === name) return;
      await saveBrandingFields({ practice_name: name });
    },
    [brandingNameRef, saveBrandingFields],
  );

  const clearSelection = useCallback(async () => {
    await switchQuietly(null);
    applyList([]);
    applySelection(null);
    setError(null);
    setOrgNamePushPending(false);
    setHasFetchedOnce(false);
    removeStored(ORGANIZATIONS_KEY);
    removeStored(SELECTED_ORG_KEY);
  }, [applyList, applySelection, switchQuietly]);

  const fetchOrganizations = useCallback(async () => {
    if (!token) return;
    setIsFetching(true);
    try {
      const get = () => authFetch('/organizations?appId=talvenora', { method: 'GET' });
      let response;
      try {
        response = await get();
      } catch (failure) {
        if (!networkLike(failure)) throw failure;
        await sleep(FETCH_RETRY_DELAY_MS);
        response = await get();
      }
      if (response.status === 401) {
        console.warn('[organizations] the organization list was refused (HTTP 401)');
        return;
      }
      if (!response.ok) throw new Error(`Failed to fetch organizations: ${response.status}`);
      const body = response.json() as { success?: unknown; data?: { organizations?: unknown } } | null;
      if (!body || body.success !== true || !Array.isArray(body.data?.organizations)) return;
      const list = toOrganizationList(body.data.organizations);
      applyList(list);
      setError(null);
      // As in a selection by hand: the database opens first, then the
      // selection follows, so nothing reads the previous database as this one's.
      if (list.length === 0) {
        await switchQuietly(null);
        applySelection(null);
      } else if (list.length === 1) {
        await openAndSelect(list[0]);
      } else {
        const storedId = readStored(SELECTED_ORG_KEY);
        const kept = storedId ? list.find((o) => o.id === storedId) : undefined;
        if (kept) {
          await openAndSelect(kept);
        } else {
          removeStored(SELECTED_ORG_KEY);
          await switchQuietly(null);
          applySelection(null);
        }
      }
    } catch (failure) {
      console.error('Failed to fetch organizations:', failure);
      const timedOut = failure instanceof Error && (failure.name === 'TimeoutError' || /timed? ?out/i.test(failure.message));
      setError(timedOut ? t('auth.errorTimeout') : t('organization.fetchFailed'));
      const stored = readStoredOrganizations();
      if (stored.length === 1) {
        await openAndSelect(stored[0]);
      } else if (stored.length > 1) {
        const kept = initialSelection(stored);
        if (kept) await openAndSelect(kept);
      }
    } finally {
      setHasFetchedOnce(true);
      setIsFetching(false);
    }
  }, [token, authFetch, applyList, applySelection, switchQuietly, openAndSelect, t]);

  const selectOrganization = useCallback(
    async (id: string | null) => {
      const previous = selectedRef.current;
      const previousStored = readStored(SELECTED_ORG_KEY);
      const restore = () => {
        applySelection(previous);
        if (previousStored) writeStored(SELECTED_ORG_KEY, previousStored);
        else removeStored(SELECTED_ORG_KEY);
      };
      setIsLoading(true);
      try {
        if (id === null) {
          await switchDatabase(null);
          applySelection(null);
          removeStored(SELECTED_ORG_KEY);
          return;
        }
        const org = listRef.current.find((o) => o.id === id);
        if (!org) throw new OrgErrorCode('ORG_NOT_FOUND');
        // The selection changes only once its database is open, so nothing
        // is shown over the previous organization's data meanwhile.
        await switchDatabase(org.id);
        applySelection(org);
        writeStored(SELECTED_ORG_KEY, org.id);
        mirrorNameIntoBranding(org.name).catch((failure) => {
          console.error('Failed to write the organization name into branding:', failure);
        });
      } catch (failure) {
        restore();
        setError(errorText(failure));
        throw failure;
      } finally {
        setIsLoading(false);
      }
    },
    [applySelection, switchDatabase, mirrorNameIntoBranding],
  );

  const revalidateOrganizations = useCallback(async (): Promise<boolean> => {
    if (!token) return false;
    let response;
    try {
      response = await authFetch('/organizations?appId=talvenora', { method: 'GET' });
    } catch {
      return false;
    }
    if (!response.ok) return false;
    const body = response.json() as { success?: unknown; data?: { organizations?: unknown } } | null;
    if (!body || body.success !== true || !Array.isArray(body.data?.organizations)) return false;
    const list = toOrganizationList(body.data.organizations);
    applyList(list);
    const current = selectedRef.current;
    if (current) {
      const fresh = list.find((o) => o.id === current.id);
      if (fresh) {
        applySelection(fresh);
      } else {
        // The organization is gone either way; a failed switch is logged by
        // the switch itself.
        await switchDatabase(null).catch(() => undefined);
        applySelection(null);
        removeStored(SELECTED_ORG_KEY);
        setAccessEndedOrgName(current.name);
      }
    } else if (list.length === 1) {
      const only = list[0];
      try {
        await switchDatabase(only.id);
        applySelection(only);
        writeStored(SELECTED_ORG_KEY, only.id);
      } catch (failure) {
        if (!waitsForRestart(failure)) {
          applySelection(null);
          removeStored(SELECTED_ORG_KEY);
          setOrganizationAlert({ kind: 'db-open-failed', orgName: only.name });
        }
      }
    }
    return true;
  }, [token, authFetch, applyList, applySelection, switchDatabase]);

  const notifyNameSyncFailed = useCallback(
    (orgId: string, forbidden: boolean) => {
      if (!userId) return;
      const title = translateOutsideReact('notifications.orgSyncFailedTitle', 'Organization name not synced');
      const message = forbidden
        ? translateOutsideReact(
            'notifications.orgSyncForbiddenMessage',
            'Your organization name change was rejected because you no longer have permission to rename this organization.',
          )
        : translateOutsideReact(
            'notifications.orgSyncFailedMessage',
            'Your organization name change could not reach the cloud service after several tries. It keeps being retried automatically.',
          );
      // The notice is extra: the failure is also shown where it happened.
      invokeCommand('org_sync_failed_notify', { userId, orgId, forbidden, title, message }).catch(() => {});
    },
    [userId],
  );

  /** Sends a name to the cloud and handles every outcome. */
  const pushName = useCallback(
    async (orgId: string, name: string, savedAt: string, previousName: string | null, attemptsSoFar: number | null) => {
      let status: number;
      let answer: unknown = null;
      try {
        const response = await authFetch(`/organizations/${encodeURIComponent(orgId)}/name`, jsonInit('PUT', { name, savedAt }));
        status = response.status;
        answer = response.json();
      } catch {
        status = 0;
      }
      const putBack = () => {
        if (previousName === null) return;
        const list = listRef.current.map((o) => (o.id === orgId ? { ...o, name: previousName } : o));
        applyList(list);
        if (selectedRef.current?.id === orgId) applySelection({ ...selectedRef.current, name: previousName });
      };
      if (status >= 200 && status < 300) {
        const data = answer && typeof answer === 'object' && 'data' in answer ? (answer as { data: unknown }).data : answer;
        const record = data && typeof data === 'object' ? (data as Record<string, unknown>) : {};
        const finalName = typeof record.name === 'string' && record.name ? record.name : name;
        const nameUpdatedAt = typeof record.nameUpdatedAt === 'string' ? record.nameUpdatedAt : null;
        const list = listRef.current.map((o) =>
          o.id === orgId ? { ...o, name: finalName, nameUpdatedAt: nameUpdatedAt ?? o.nameUpdatedAt } : o,
        );
        applyList(list);
        const updated = list.find((o) => o.id === orgId);
        if (selectedRef.current?.id === orgId && updated) applySelection(updated);
        try {
          await mirrorNameIntoBranding(finalName);
        } catch {
          setOrganizationAlert({ kind: 'identity-stale', orgName: finalName });
        }
        setOrgNamePushPending(false);
        // Bookkeeping: a pending name or failure notice left behind is sent
        // or cleared again at the next attempt, with the same outcome.
        invokeCommand('org_name_clear_pending', { orgId }).catch(() => {});
        if (userId) invokeCommand('org_sync_failed_clear', { userId, orgId }).catch(() => {});
        return true;
      }
      putBack();
      if (status === 403) {
        setError(t('organization.renameForbidden'));
        setOrgNamePushPending(false);
        // As above.
        invokeCommand('org_name_clear_pending', { orgId }).catch(() => {});
        notifyNameSyncFailed(orgId, true);
        return false;
      }
      setOrgNamePushPending(true);
      setError(t('organization.renameFailed'));
      const attempts = (attemptsSoFar ?? 0) + 1;
      // The failure is shown above; unrecorded, only a restart forgets to retry.
      invokeCommand('org_name_set_pending', { orgId, shadowName: name, savedAt, attempts }).catch(() => {});
      if (attempts >= NAME_PUSH_NOTIFY_FROM_ATTEMPT) notifyNameSyncFailed(orgId, false);
      return false;
    },
    [authFetch, applyList, applySelection, mirrorNameIntoBranding, notifyNameSyncFailed, t, userId],
  );

  const readNameState = useCallback(async (orgId: string): Promise<NameState | null> => {
    try {
      return await invokeCommand<NameState>('org_name_get_state', { orgId });
    } catch {
      return null;
    }
  }, []);

  const renameOrganization = useCallback(
    async (id: string, name: string): Promise<boolean> => {
      const trimmed = name.trim();
      const org = listRef.current.find((o) => o.id === id);
      if (!trimmed || !org || org.name === trimmed) return false;
      const previousName = org.name;
      const list = listRef.current.map((o) => (o.id === id ? { ...o, name: trimmed } : o));
      applyList(list);
      if (selectedRef.current?.id === id) applySelection({ ...selectedRef.current, name: trimmed });
      const state = await readNameState(id);
      const attempts = typeof state?.attempts === 'number' ? state.attempts : null;
      return pushName(id, trimmed, new Date().toISOString(), previousName, attempts);
    },
    [applyList, applySelection, pushName, readNameState],
  );

  const retryPendingNamePush = useCallback(async () => {
    const org = selectedRef.current;
    if (!org) return;
    const state = await readNameState(org.id);
    const name = typeof state?.shadow_name === 'string' ? state.shadow_name : '';
    const savedAt = typeof state?.saved_at === 'string' ? state.saved_at : '';
    if (!state || state.pending !== true || !name || !savedAt) {
      if (!state || state.pending !== true) setOrgNamePushPending(false);
      return;
    }
    const attempts = typeof state.attempts === 'number' ? state.attempts : null;
    await pushName(org.id, name, savedAt, null, attempts);
  }, [pushName, readNameState]);

  const pullCloudName = useCallback(async () => {
    const org = selectedRef.current;
    if (!org || !org.nameUpdatedAt) return;
    let applied: boolean;
    try {
      const answer = await invokeCommand<unknown>('apply_remote_org_name', {
        name: org.name,
        remoteNameUpdatedAt: org.nameUpdatedAt,
      });
      applied =
        answer === true ||
        (!!answer && typeof answer === 'object' && (answer as { applied?: unknown }).applied === true);
    } catch (failure) {
      console.warn('[organizations] could not apply the cloud name:', rawErrorText(failure));
      return;
    }
    if (!applied) return;
    try {
      await mirrorNameIntoBranding(org.name);
    } catch {
      setOrganizationAlert({ kind: 'identity-stale', orgName: org.name });
    }
  }, [mirrorNameIntoBranding]);

  // Signed out (and not restoring): back to the personal database, nothing
  // kept. Through a ref: the clearing runs on signing out, and sets state only
  // once the database has switched.
  const clearing = useLatest(clearSelection);
  useEffect(() => {
    if (sessionLoading || signedIn) return;
    void clearing.current();
  }, [sessionLoading, signedIn, clearing]);

  // Signed in: revalidate at once (after the first fetch of this sign-in),
  // every 6 hours while visible, and whenever the window becomes visible.
  const cycleSteps = useLatest({ revalidateOrganizations, pullCloudName, retryPendingNamePush });
  useEffect(() => {
    if (!signedIn || !hasFetchedOnce) return undefined;
    let live = true;
    const cycle = async () => {
      if (revalidating.current) return;
      revalidating.current = true;
      try {
        // The list was just read for the first page; asking again waits until it has drawn.
        await afterFirstPaint();
        if (!live) return;
        const ok = await cycleSteps.current.revalidateOrganizations();
        if (!live) return;
        await cycleSteps.current.pullCloudName();
        if (live && ok) await cycleSteps.current.retryPendingNamePush();
      } finally {
        revalidating.current = false;
      }
    };
    void cycle();
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void cycle();
    }, REVALIDATE_INTERVAL_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void cycle();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      live = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
    // The cycle runs on sign-in, not on each change of the callbacks it uses.
  }, [signedIn, hasFetchedOnce, userId, cycleSteps]);

  // The pending name push of the selected organization, read from its own
  // database once that is open.
  const selectedId = selectedOrg?.id ?? null;
  const selectedDatabaseOpen = selectedId !== null && openDatabaseOrgId === selectedId;
  useOnChange([selectedId], () => {
    if (!selectedId) setOrgNamePushPending(false);
  });
  useEffect(() => {
    if (!selectedId || !selectedDatabaseOpen) return undefined;
    let live = true;
    readNameState(selectedId).then((state) => {
      if (live) setOrgNamePushPending(state?.pending === true);
    });
    return () => {
      live = false;
    };
  }, [selectedId, selectedDatabaseOpen, readNameState, activeDbNonce]);

  const value = useMemo<OrganizationContextValue>(
    () => ({
      organizations,
      selectedOrg,
      isLoading,
      isFetching,
      hasFetchedOnce,
      needsSelection: signedIn && organizations.length > 1 && !selectedOrg,
      error,
      fetchOrganizations,
      selectOrganization,
      clearSelection,
      revalidateOrganizations,
      accessEndedOrgName,
      clearAccessEnded: () => setAccessEndedOrgName(null),
      organizationAlert,
      clearOrganizationAlert: () => {
        keepPersonalWorkNotice(null);
        setOrganizationAlert(null);
      },
      renameOrganization,
      orgNamePushPending,
      activeDbNonce,
      openDatabaseOrgId,
    }),
    [
      organizations,
      selectedOrg,
      isLoading,
      isFetching,
      hasFetchedOnce,
      signedIn,
      error,
      fetchOrganizations,
      selectOrganization,
      clearSelection,
      revalidateOrganizations,
      accessEndedOrgName,
      organizationAlert,
      renameOrganization,
      orgNamePushPending,
      activeDbNonce,
      openDatabaseOrgId,
    ],
  );
  return <OrganizationContext.Provider value={value}>{children}</OrganizationContext.Provider>;
}

export function useOrganization(): OrganizationContextValue {
  const value = useContext(OrganizationContext);
  if (!value) throw new Error('useOrganization must be used within an OrganizationProvider');
  return value;
}

