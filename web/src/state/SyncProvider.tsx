// LAN sync as the interface sees it: the core is started for the selected
// organization, under this computer's host name, once the core has that
// organization's database open, and stopped when the organization, the user or this window's
// device changes; its state is read every 2 s while it runs, and this
// device's identity is provisioned after each start, once a day and whenever
// the device key changes, never before the core holds this device's key. The
// core logs every write and sends it to the peers itself; the interface only
// listens: the core's sync events reach the pages both through subscriptions
// and as window events.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { listen } from '../lib/bridge';
import { errorCode, invokeCommand, rawErrorText } from '../lib/commands';
import { readStored, writeStored } from '../lib/storage';
import { DEVICE_KEY_CHANGED_EVENT, type DeviceKeyChangedDetail } from '../startup/EncryptionSetupGate';
import { useOptionalAuth } from './AuthProvider';
import { useOrganization } from './OrganizationProvider';
import { SyncedDataContext, type SyncedDataService } from './SyncedData';
import { useAfterFirstPaint } from './firstPaint';
import { useLatest } from '../lib/useLatest';

export const DEVICE_ID_KEY = 'talvenora_device_id';
export const SYNC_VERSION_KEY = 'talvenora_sync_version';
export const SYNC_POLL_MS = 2000;
export const IDENTITY_REFRESH_MS = 24 * 60 * 60 * 1000;
/** Polls that may fail in a row before the state reads "Error". */
export const POLL_FAILURE_LIMIT = 5;

export type LocalPeer = {
  device_id: string;
  ip_address: string;
  ws_port: number;
  org_hash: string;
  last_seen: string;
  is_leader: boolean;
  device_name: string | null;
  user_id: string | null;
  user_display_name: string | null;
  authority: number;
  authority_proof: string;
  is_away: boolean;
};
/** `claimed`: the attempt only named `deviceId`; that device's key did not sign it. */
export type AdmissionRefusal = { deviceId: string; reason: string; refusedAt: string; claimed?: boolean };
export type RemovalRefusal = { byDeviceId: string; deviceId: string; reason: string; refusedAt: string };
/** A computer of the practice this one exchanges changes with (`connected`),
 *  or one that did and is away: since when, with the changes logged here
 *  since (null when they could not be counted). Only admitted computers. */
export type SyncDevice = {
  device_id: string;
  device_name: string | null;
  connected: boolean;
  away_since: string | null;
  pending_changes: number | null;
};
export type LocalSyncStatus = {
  mode: string;
  status: string;
  is_leader: boolean;
  peer_count: number;
  leader_device_id: string | null;
  device_id: string;
  last_error: string | null;
  /** Set once a write here was stamped at the practice's time + 24 h: how far this computer's clock ran ahead. */
  clock_ahead_of_host_ms?: number | null;
  admission_refusals: AdmissionRefusal[];
  removal_refusals: RemovalRefusal[];
  devices?: SyncDevice[];
};

export type AuthorizedDevice = { device_id: string; revoked_at: string | null; used_at: string | null };
export type PendingInvite = { code: string; expires_at: string | null };
export type DeviceManagementRole = 'admin' | 'not_admin' | 'unknown';
export type InviteCheck = {
  valid: boolean;
  organization_id: string | null;
  organization_name: string | null;
  online_devices: unknown[];
  error: string | null;
};

export const NOT_RUNNING_TEXT = 'Local sync is not running for an organization';
export const STUCK_READ_WARNING = '[SyncContext] could not read the stuck sync changes';

export type StuckCount = { entityType: string; records: number };
/** A change made here that the host refuses: its fields were stamped while this computer's clock ran ahead.
 *  `awaitingPracticeCopy`: the practice's copy was taken and has not arrived yet. */
export type StampedAhead = { entityType: string; entityId: string; fields: string[]; stampedAt: string; awaitingPracticeCopy?: boolean };
export type StampedAheadChoice = 'send_now' | 'take_practice_copy';
export type StuckChanges = {
  notSavedHere: StuckCount[];
  notDelivered: StuckCount[];
  stampedAhead: StampedAhead[];
  catchUpNotBuilt: boolean;
  changesNotPrepared: boolean;
};
export const NO_STUCK_CHANGES: StuckChanges = {
  notSavedHere: [],
  notDelivered: [],
  stampedAhead: [],
  catchUpNotBuilt: false,
  changesNotPrepared: false,
};

const stampedAhead = (value: unknown): StampedAhead[] =>
  Array.isArray(value)
    ? value.filter((c): c is StampedAhead => {
        const e = c as StampedAhead;
        return (
          !!c &&
          typeof c === 'object' &&
          typeof e.entityType === 'string' &&
          typeof e.entityId === 'string' &&
          typeof e.stampedAt === 'string' &&
          Array.isArray(e.fields) &&
          e.fields.every((f) => typeof f === 'string')
        );
      })
    : [];

const stuckCounts = (value: unknown): StuckCount[] =>
  Array.isArray(value)
    ? value.filter(
        (c): c is StuckCount =>
          !!c && typeof c === 'object' && typeof (c as StuckCount).entityType === 'string' && typeof (c as StuckCount).records === 'number',
      )
    : [];

/** The core's stuck-changes answer, with anything malformed left out. */
export function readStuckChanges(answer: unknown): StuckChanges {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>;
  return {
    notSavedHere: stuckCounts(a.notSavedHere),
    notDelivered: stuckCounts(a.notDelivered),
    stampedAhead: stampedAhead(a.stampedAhead),
    catchUpNotBuilt: a.catchUpNotBuilt === true,
    changesNotPrepared: a.changesNotPrepared === true,
  };
}

export type SyncPayload = Record<string, unknown>;
type Subscriber = (payload: SyncPayload) => void;

export type SyncState = {
  deviceId: string;
  organizationId: string | null;
  localMode: string;
  localStatus: string;
  isLeader: boolean;
  localPeers: LocalPeer[];
  /** The admitted computers, connected or away, as the core counts them. */
  syncDevices: SyncDevice[];
  leaderDeviceId: string | null;
  lastLocalError: string | null;
  /** How far ahead of the host's clock this computer's clock ran when a write was stamped at the limit; null when none was. */
  clockAheadOfHostMs: number | null;
  admissionRefusals: AdmissionRefusal[];
  removalRefusals: RemovalRefusal[];
  currentSyncVersion: number;
  stuckChanges: StuckChanges;
};

export type SyncContextValue = {
  sync: SyncState;
  startLocalSync: (deviceId: string, organizationId: string, deviceName?: string | null) => Promise<void>;
  stopLocalSync: () => Promise<void>;
  getLocalSyncStatus: () => Promise<LocalSyncStatus>;
  getLocalPeers: () => Promise<LocalPeer[]>;
  onLocalDataUpdated: (handler: Subscriber) => () => void;
  onLocalFieldUpdated: (handler: Subscriber) => () => void;
  onBatchComplete: (handler: Subscriber) => () => void;
  exportSnapshot: () => Promise<{ total_size?: number } & Record<string, unknown>>;
  importSnapshot: (snapshotPath: string) => Promise<unknown>;
  getOrgHash: (organizationId: string) => Promise<string>;
  getLocalIp: () => Promise<string | null>;
  listAuthorizedDevices: () => Promise<AuthorizedDevice[]>;
  /** Settles a change stamped ahead of the clock; the stuck list is read again after. */
  resolveStampedAhead: (entityType: string, entityId: string, choice: StampedAheadChoice) => Promise<unknown>;
  /** "Try again now": a computer waiting to be admitted asks the host at once; false when it follows no host. */
  retryNow: () => Promise<boolean>;
  revokeDevice: (deviceId: string) => Promise<number>;
  unrevokeDevice: (deviceId: string) => Promise<unknown>;
  getDeviceManagementRole: () => Promise<DeviceManagementRole>;
  rotateOrgKey: () => Promise<unknown>;
  createInvite: () => Promise<PendingInvite>;
  validateInvite: (code: string) => Promise<InviteCheck>;
  getPendingInvites: () => Promise<PendingInvite[]>;
  joinWithInvite: (code: string) => Promise<unknown>;
};

const SyncContext = createContext<SyncContextValue | null>(null);

/** This window's sync device id: a random id made once and kept. */
export function storedDeviceId(): string {
  const kept = readStored(DEVICE_ID_KEY);
  if (kept) return kept;
  const made = crypto.randomUUID();
  writeStored(DEVICE_ID_KEY, made);
  return made;
}

/** The stored sync version; anything but a non-negative integer reads as 0. */
export function storedSyncVersion(): number {
  const text = readStored(SYNC_VERSION_KEY);
  if (text === null || !/^\d+$/.test(text)) return 0;
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : 0;
}

const alreadyRunning = (error: unknown) => errorCode(error) === 'COORDINATOR_ALREADY_RUNNING';

/** Whether the core holds this device's key, so that the platform can vouch
 *  for it; until then the device-key event says when it is there. */
async function deviceKeyReady(): Promise<boolean> {
  try {
    const answer = await invokeCommand<{ bootstrapped?: unknown }>('crypto_bootstrap_status');
    return answer?.bootstrapped === true;
  } catch {
    return false;
  }
}

const syncRunning = (status: string) => status !== 'Stopped' && status !== 'Error';

const subscribe = (set: Set<Subscriber>) => (handler: Subscriber) => {
  set.add(handler);
  return () => {
    set.delete(handler);
  };
};

const stoppedState = {
  localMode: 'Offline',
  localStatus: 'Stopped',
  isLeader: false,
  localPeers: [] as LocalPeer[],
  syncDevices: [] as SyncDevice[],
  leaderDeviceId: null,
  lastLocalError: null,
  clockAheadOfHostMs: null,
};

export function SyncProvider({ children }: { children: ReactNode }) {
  const auth = useOptionalAuth();
  const { selectedOrg, openDatabaseOrgId } = useOrganization();
  const orgNameRef = useLatest<string | null>(selectedOrg?.name ?? null);
  const [deviceId] = useState(storedDeviceId);
  const [sync, setSync] = useState<SyncState>(() => ({
    deviceId,
    organizationId: null,
    ...stoppedState,
    admissionRefusals: [],
    removalRefusals: [],
    currentSyncVersion: storedSyncVersion(),
    stuckChanges: NO_STUCK_CHANGES,
  }));
  const organizationId = selectedOrg?.id ?? null;
  // The selection is remembered across starts and so can name an organization
  // before the core has opened its database; sync starts only once the core
  // says that database is the one open.
  const databaseReady = organizationId !== null && openDatabaseOrgId === organizationId;
  const user = auth?.user ?? null;
  const userId = user?.id ?? null;
  // While the window restores its session the user is not known yet; a start
  // then would be undone by the stop that follows once the user arrives, and
  // that restart drops every device connected to this computer.
  const userKnown = userId !== null || !auth?.isLoading;
  const displayName = user ? user.firstName?.trim() || user.email || null : null;
  const tokenRef = useLatest<string | null>(auth?.token ?? null);
  const displayNameRef = useLatest(displayName);
  // Starts and stops run one after another, in the order they were asked for.
  const chain = useRef<Promise<unknown>>(Promise.resolve());
  const started = useRef<{ organizationId: string } | null>(null);
  const [startedFor, setStartedFor] = useState<string | null>(null);

  const enqueue = useCallback(<T,>(step: () => Promise<T>): Promise<T> => {
    const next = chain.current.then(step, step);
    chain.current = next.catch(() => undefined);
    return next;
  }, []);

  const provisionIdentity = useCallback(async (org: string) => {
    const accessToken = tokenRef.current;
    if (!accessToken) return;
    if (!(await deviceKeyReady())) return;
    try {
      await invokeCommand('chat_provision_device_identity', { accessToken, deviceId, organizationId: org });
    } catch (error) {
      console.debug('[LocalSync] device identity not provisioned', rawErrorText(error));
    }
  }, [deviceId, tokenRef]);

  // This computer's name, which the other computers show for it (the away
  // notice, the devices list): its host name, read once from the core; null
  // when the core cannot tell it, and they then show its device id.
  const hostName = useRef<Promise<string | null> | null>(null);
  const computerName = useCallback(() => {
    hostName.current ??= invokeCommand<unknown>('local_sync_get_host_name').then(
      (answer) => (typeof answer === 'string' && answer.trim() !== '' ? answer.trim() : null),
      () => null,
    );
    return hostName.current;
  }, []);

  const start = useCallback(
    async (device: string, org: string, deviceName: string | null, signedIn: string | null, name: string | null) => {
      try {
        await invokeCommand('local_sync_start', {
          deviceId: device,
          organizationId: org,
          deviceName: deviceName ?? (await computerName()),
          userId: signedIn,
          userDisplayName: name,
        });
      } catch (error) {
        if (!alreadyRunning(error)) throw error;
      }
      started.current = { organizationId: org };
      setStartedFor(org);
      setSync((s) => ({ ...s, organizationId: org, localStatus: 'Discovering' }));
      void provisionIdentity(org);
    },
    [provisionIdentity, computerName],
  );

  const stop = useCallback(async () => {
    started.current = null;
    setStartedFor(null);
    await invokeCommand('local_sync_stop');
  }, []);

  // Start for the selected organization, once the first page has drawn; stop
  // first whenever the organization, the user or the device changes, and
  // when the window goes.
  const afterFirstPage = useAfterFirstPaint();
  useEffect(() => {
    if (!organizationId || !userKnown || !databaseReady || !afterFirstPage) return undefined;
    const org = organizationId;
    void enqueue(async () => {
      try {
        await start(deviceId, org, null, userId, displayNameRef.current);
      } catch (error) {
        console.error('[LocalSync] Auto-start failed', rawErrorText(error));
      }
    });
    return () => {
      void enqueue(async () => {
        if (!started.current) return;
        try {
          await stop();
        } catch {
          // The next start reconfigures the core either way.
        }
        setSync((s) => ({ ...s, organizationId: null, ...stoppedState }));
      });
    };
  }, [organizationId, userId, userKnown, databaseReady, afterFirstPage, deviceId, enqueue, start, stop, displayNameRef]);

  // The identity again every day while started.
  useEffect(() => {
    if (!startedFor) return undefined;
    const org = startedFor;
    const timer = setInterval(() => void provisionIdentity(org), IDENTITY_REFRESH_MS);
    return () => clearInterval(timer);
  }, [startedFor, provisionIdentity]);

  // The identity again when the device key changes, whether or not sync has
  // started yet: the encryption set-up raises it before the first page, and
  // waits for this work before it enrols the peers.
  useEffect(() => {
    if (!databaseReady || !organizationId) return undefined;
    const org = organizationId;
    const onKeyChanged = (event: Event) => {
      const work = provisionIdentity(org);
      (event as CustomEvent<DeviceKeyChangedDetail | null>).detail?.waitFor(work);
    };
    window.addEventListener(DEVICE_KEY_CHANGED_EVENT, onKeyChanged);
    return () => window.removeEventListener(DEVICE_KEY_CHANGED_EVENT, onKeyChanged);
  }, [databaseReady, organizationId, provisionIdentity]);

  // Polling while sync runs.
  const running = sync.localStatus !== 'Stopped';
  useEffect(() => {
    if (!running) return undefined;
    let live = true;
    let failures = 0;
    const poll = async () => {
      try {
        const stuckRead = invokeCommand<unknown>('local_sync_stuck_changes').then(readStuckChanges, (error: unknown) => {
          console.warn(STUCK_READ_WARNING, rawErrorText(error));
          return null;
        });
        const [status, peers, stuck] = await Promise.all([
          invokeCommand<LocalSyncStatus>('local_sync_status'),
          invokeCommand<LocalPeer[]>('local_sync_get_peers'),
          stuckRead,
        ]);
        if (!live) return;
        failures = 0;
        setSync((s) =>
          s.localStatus === 'Stopped'
            ? s
            : {
                ...s,
                localMode: status.mode,
                localStatus: status.status,
                isLeader: status.is_leader,
                localPeers: Array.isArray(peers) ? peers : [],
                syncDevices: Array.isArray(status.devices) ? status.devices : [],
                leaderDeviceId: status.leader_device_id,
                lastLocalError: status.last_error,
                clockAheadOfHostMs:
                  typeof status.clock_ahead_of_host_ms === 'number' && status.clock_ahead_of_host_ms > 0
                    ? status.clock_ahead_of_host_ms
                    : null,
                admissionRefusals: status.admission_refusals ?? [],
                removalRefusals: status.removal_refusals ?? [],
                stuckChanges: stuck ?? s.stuckChanges,
              },
        );
      } catch (error) {
        if (!live) return;
        failures += 1;
        if (failures >= POLL_FAILURE_LIMIT) {
          console.warn('[SyncContext] local sync status could not be read', rawErrorText(error));
          setSync((s) => (s.localStatus === 'Stopped' ? s : { ...s, localStatus: 'Error', lastLocalError: null }));
        }
      }
    };
    const visible = () => typeof document === 'undefined' || document.visibilityState !== 'hidden';
    void poll();
    const timer = setInterval(() => {
      if (visible()) void poll();
    }, SYNC_POLL_MS);
    const onVisibility = () => {
      if (visible()) void poll();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      live = false;
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [running]);

  // The listeners of each kind: one set each for the provider's life.
  const [subscribers] = useState(() => ({ data: new Set<Subscriber>(), field: new Set<Subscriber>(), batch: new Set<Subscriber>() }));
  // The core's sync events, once for the provider's life.
  useEffect(() => {
    const asPayload = (p: unknown): SyncPayload => (p && typeof p === 'object' ? (p as SyncPayload) : {});
    const raise = (name: string, detail: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));
    const offs = [
      listen('sync://data-updated', (e) => {
        const payload = asPayload(e.payload);
        for (const h of subscribers.data) h(payload);
        raise('sync:data-updated', payload);
      }),
      listen('sync://field-updated', (e) => {
        const payload = asPayload(e.payload);
        for (const h of subscribers.field) h(payload);
        raise('sync:field-updated', payload);
      }),
      listen('sync://version-updated', (e) => {
        const version = asPayload(e.payload).version;
        if (typeof version !== 'number' || !Number.isSafeInteger(version) || version < 0) return;
        writeStored(SYNC_VERSION_KEY, String(version));
        setSync((s) => ({ ...s, currentSyncVersion: version }));
      }),
      listen('sync://batch-complete', (e) => {
        const payload = asPayload(e.payload);
        for (const h of subscribers.batch) h(payload);
        const types = Array.isArray(payload.entityTypes) ? payload.entityTypes : [];
        for (const entityType of types) {
          raise('sync:batch-complete', { entityType, changeCount: payload.changeCount, currentVersion: payload.currentVersion });
        }
      }),
    ];
    return () => {
      for (const off of offs) off();
    };
  }, [subscribers]);

  // The service behind `useSyncedData`: every remote change the core
  // announces. The core announces only rows it applied from another
  // computer, and its sync outlives a page: a page just loaded hears them
  // before its own start of sync has answered (or while a poll failed), and a
  // change dropped then would leave its list stale until the next one.
  const syncRef = useLatest(sync);
  const syncedData = useMemo<SyncedDataService>(
    () => ({
      onRemoteChange: (entityType, handler) =>
        subscribe(subscribers.data)((payload) => {
          if (payload.entityType !== entityType || typeof payload.entityId !== 'string') return;
          handler({ entityType, entityId: payload.entityId, operation: typeof payload.operation === 'string' ? payload.operation : '' });
        }),
      isSyncEnabled: () => syncRunning(syncRef.current.localStatus),
      localPeerCount: () => syncRef.current.localPeers.length,
      isLocalLeader: () => syncRef.current.isLeader,
    }),
    [subscribers, syncRef],
  );

  const startLocalSync = useCallback(
    (device: string, org: string, deviceName: string | null = null) =>
      enqueue(async () => {
        try {
          await start(device, org, deviceName, userId, displayNameRef.current);
        } catch (error) {
          console.error('[LocalSync] start failed', rawErrorText(error));
          throw error;
        }
      }),
    [displayNameRef, enqueue, start, userId],
  );

  const stopLocalSync = useCallback(
    () =>
      enqueue(async () => {
        try {
          await stop();
        } catch (error) {
          console.error('[LocalSync] stop failed', rawErrorText(error));
          throw error;
        } finally {
          setSync((s) => ({ ...s, ...stoppedState }));
        }
      }),
    [enqueue, stop],
  );

  const value = useMemo<SyncContextValue>(
    () => ({
      sync,
      startLocalSync,
      stopLocalSync,
      getLocalSyncStatus: () => invokeCommand<LocalSyncStatus>('local_sync_status'),
      getLocalPeers: () => invokeCommand<LocalPeer[]>('local_sync_get_peers'),
      onLocalDataUpdated: subscribe(subscribers.data),
      onLocalFieldUpdated: subscribe(subscribers.field),
      onBatchComplete: subscribe(subscribers.batch),
      exportSnapshot: () =>
        invokeCommand<{ total_size?: number } & Record<string, unknown>>('local_sync_export_snapshot', {
          deviceId,
          organizationId: started.current?.organizationId ?? organizationId,
        }),
      importSnapshot: (snapshotPath: string) => invokeCommand('local_sync_import_snapshot', { snapshotPath }),
      getOrgHash: (org: string) => invokeCommand<string>('local_sync_get_org_hash', { organizationId: org }),
      getLocalIp: () => invokeCommand<string | null>('local_sync_get_local_ip'),
      listAuthorizedDevices: () => invokeCommand<AuthorizedDevice[]>('local_sync_list_authorized_devices'),
      resolveStampedAhead: async (entityType: string, entityId: string, choice: StampedAheadChoice) => {
        const settled = await invokeCommand('local_sync_resolve_stamped_ahead', { entityType, entityId, choice });
        const stuck = await invokeCommand<unknown>('local_sync_stuck_changes').then(readStuckChanges, () => null);
        if (stuck) setSync((s) => ({ ...s, stuckChanges: stuck }));
        return settled;
      },
      retryNow: async () => (await invokeCommand<unknown>('local_sync_retry_now')) === true,
      revokeDevice: (device: string) => invokeCommand<number>('local_sync_revoke_device', { deviceId: device }),
      unrevokeDevice: (device: string) => invokeCommand('local_sync_unrevoke_device', { deviceId: device }),
      getDeviceManagementRole: async () => {
        const role = await invokeCommand<unknown>('local_sync_device_management_role');
        return role === 'admin' || role === 'not_admin' ? role : 'unknown';
      },
      rotateOrgKey: async () => {
        const running = started.current?.organizationId;
        if (!running) throw new Error(NOT_RUNNING_TEXT);
        return invokeCommand('local_sync_rotate_org_key', { organizationId: running });
      },
      createInvite: () => invokeCommand<PendingInvite>('local_sync_create_invite', { deviceId }),
      validateInvite: async (code: string) => {
        const local = await invokeCommand<unknown>('local_sync_validate_invite_local', { code });
        if (local === true || (local !== null && typeof local === 'object')) {
          return {
            valid: true,
            organization_id: sync.organizationId ?? organizationId,
            organization_name: orgNameRef.current,
            online_devices: [],
            error: null,
          };
        }
        return invokeCommand<InviteCheck>('local_sync_validate_invite_server', { code, deviceId });
      },
      getPendingInvites: () => invokeCommand<PendingInvite[]>('local_sync_get_pending_invites', { deviceId }),
      joinWithInvite: (code: string) => invokeCommand('local_sync_join_with_invite', { inviteCode: code }),
    }),
    [sync, startLocalSync, stopLocalSync, deviceId, organizationId, orgNameRef, subscribers],
  );
  return (
    <SyncContext.Provider value={value}>
      <SyncedDataContext.Provider value={syncedData}>{children}</SyncedDataContext.Provider>
    </SyncContext.Provider>
  );
}

export function useSync(): SyncContextValue {
  const value = useContext(SyncContext);
  if (!value) throw new Error('useSync must be used within a SyncProvider');
  return value;
}

/** The sync state where a SyncProvider may be absent (tests of single parts). */
export function useOptionalSync(): SyncContextValue | null {
  return useContext(SyncContext);
}
