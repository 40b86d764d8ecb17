// @vitest-environment jsdom
// The LAN sync state's work beyond starting and stopping: identity
// provisioning only once the core holds the device key, the stuck changes
// read with each poll, remote bursts, and no change log of its own: the core
// logs and sends every write.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const handlers = new Map<string, (e: { event: string; payload: unknown }) => void>();
vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(),
  invokeBytes: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn((event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  }),
  getVersion: vi.fn(),
}));
let selectedOrg: { id: string } | null;
/** The organization whose database the core has open; undefined: the selected one. */
let openDatabaseOrgId: string | null | undefined;
vi.mock('./AuthProvider', () => ({
  useOptionalAuth: () => ({ user: { id: 'u-1', firstName: 'Ana', email: 'a@x.test' }, token: 'tok' }),
}));
vi.mock('./OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg, openDatabaseOrgId: openDatabaseOrgId === undefined ? (selectedOrg?.id ?? null) : openDatabaseOrgId }) }));

import { invoke } from '../lib/bridge';
import { DEVICE_KEY_CHANGED_EVENT, type DeviceKeyChangedDetail } from '../startup/EncryptionSetupGate';
import { indicatorState } from '../shell/syncIndicator';
import { POLL_FAILURE_LIMIT, STUCK_READ_WARNING, SYNC_POLL_MS, SyncProvider, useSync, type SyncContextValue } from './SyncProvider';
import { useRemoteReload, useSyncedData, type RemoteChange } from './SyncedData';

const invokeMock = vi.mocked(invoke);
let ctx: SyncContextValue;
let keyReady: boolean;
let peers: unknown[];
let stuck: unknown;
const reloads: RemoteChange[][] = [];
const perRecord: RemoteChange[] = [];
const ledgerReloads: RemoteChange[][] = [];

function Probe() {
  ctx = useSync();
  useSyncedData(
    'patient',
    (c) => perRecord.push(c),
    (changes) => reloads.push(changes),
  );
  useRemoteReload(['invoice', 'invoice_item', 'payment'], (changes) => ledgerReloads.push(changes));
  return null;
}
const count = (name: string) => invokeMock.mock.calls.filter(([n]) => n === name).length;
const argsOf = (name: string) => invokeMock.mock.calls.filter(([n]) => n === name).map(([, a]) => a);

async function settle(ms = 0) {
  await act(async () => {
    await Promise.resolve();
    await vi.advanceTimersByTimeAsync(ms);
  });
}
function mount() {
  selectedOrg = { id: 'org-a' };
  return render(
    <SyncProvider>
      <Probe />
    </SyncProvider>,
  );
}

beforeEach(() => {
  openDatabaseOrgId = undefined;
  vi.useFakeTimers({ shouldAdvanceTime: false });
  localStorage.clear();
  handlers.clear();
  reloads.length = 0;
  perRecord.length = 0;
  ledgerReloads.length = 0;
  keyReady = true;
  peers = [];
  stuck = { notSavedHere: [], notDelivered: [], stampedAhead: [], catchUpNotBuilt: false, changesNotPrepared: false };
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string) => {
    switch (command) {
      case 'crypto_bootstrap_status':
        return { bootstrapped: keyReady };
      case 'local_sync_status':
        return { mode: 'Local', status: 'Leader', is_leader: true, peer_count: peers.length, leader_device_id: 'd', device_id: 'd', last_error: null, admission_refusals: [], removal_refusals: [] };
      case 'local_sync_get_peers':
        return peers;
      case 'local_sync_stuck_changes':
        if (stuck instanceof Error) throw stuck;
        return stuck;
      case 'local_sync_get_pending_changes':
        return [{ id: 'a', entity_type: 'patient', entity_id: 'a', operation: 'update', data: '{}', sync_version: 1, device_id: 'd', created_at: 't' }];
      default:
        return null;
    }
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('LAN sync state at work', () => {
  it('asks for the device identity only once the core holds the device key', async () => {
    keyReady = false;
    mount();
    await settle();
    expect(count('crypto_bootstrap_status')).toBe(1);
    expect(count('chat_provision_device_identity')).toBe(0);
    // The encryption set-up announces the key: now the identity is asked
    // for, and the set-up is handed that work to wait for.
    keyReady = true;
    const handed: Promise<unknown>[] = [];
    await act(async () => {
      window.dispatchEvent(new CustomEvent<DeviceKeyChangedDetail>(DEVICE_KEY_CHANGED_EVENT, { detail: { waitFor: (work) => handed.push(work) } }));
    });
    await settle();
    expect(argsOf('chat_provision_device_identity')).toEqual([{ accessToken: 'tok', deviceId: ctx.sync.deviceId, organizationId: 'org-a' }]);
    expect(handed).toHaveLength(1);
    await expect(handed[0]).resolves.toBeUndefined();
  });

  it('reads the stuck changes with each poll and keeps the last ones when a read fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const ahead = { entityType: 'patient', entityId: 'p1', fields: ['city'], stampedAt: '2031-12-15T22:30:52.255000000Z' };
    stuck = {
      notSavedHere: [{ entityType: 'patient', records: 2 }],
      notDelivered: [],
      // A malformed entry is left out.
      stampedAhead: [ahead, { entityType: 'patient', entityId: 'p2', fields: 'city', stampedAt: 'x' }],
      catchUpNotBuilt: false,
      changesNotPrepared: true,
    };
    mount();
    await settle();
    expect(ctx.sync.stuckChanges).toEqual({ ...(stuck as object), stampedAhead: [ahead] });
    expect(indicatorState(ctx.sync)).toBe('error');
    const before = ctx.sync.stuckChanges;
    stuck = new Error('Failed to count the stuck changes: disk I/O error');
    await settle(SYNC_POLL_MS);
    expect(ctx.sync.stuckChanges).toBe(before);
    expect(warn).toHaveBeenCalledWith(STUCK_READ_WARNING, 'Failed to count the stuck changes: disk I/O error');
    // The status itself still follows the core.
    expect(ctx.sync.localStatus).toBe('Leader');
  });

  it('sends no change-log command while peers come and go for a minute, and still hands remote changes on', async () => {
    const CHANGE_LOG_COMMANDS = ['record_sync_change', 'local_sync_send_change', 'mark_changes_synced', 'local_sync_get_pending_changes', 'get_entity_sync_version', 'increment_sync_version'];
    const changeLogSent = () => invokeMock.mock.calls.map(([n]) => n).filter((n) => CHANGE_LOG_COMMANDS.includes(n));
    mount();
    await settle();
    // A peer appears, goes and comes back: the moments the interface used to send from.
    peers = [{ device_id: 'b' }];
    await settle(SYNC_POLL_MS);
    expect(ctx.sync.localPeers).toHaveLength(1);
    peers = [];
    await settle(SYNC_POLL_MS);
    peers = [{ device_id: 'b' }, { device_id: 'c' }];
    await settle(60_000);
    expect(ctx.sync.localPeers).toHaveLength(2);
    await act(async () => handlers.get('sync://data-updated')!({ event: 'sync://data-updated', payload: { entityType: 'patient', entityId: 'p1', operation: 'update' } }));
    await settle(250);
    expect(reloads).toEqual([[{ entityType: 'patient', entityId: 'p1', operation: 'update' }]]);
    expect(changeLogSent()).toEqual([]);
  });

  it('reloads a list once for a burst of 1,000 remote changes, still naming each record once', async () => {
    mount();
    await settle();
    const emit = handlers.get('sync://data-updated')!;
    const seen: unknown[] = [];
    const onWindow = (e: Event) => seen.push((e as CustomEvent).detail);
    window.addEventListener('sync:data-updated', onWindow);
    await act(async () => {
      for (let i = 0; i < 1000; i += 1) emit({ event: 'sync://data-updated', payload: { entityType: 'patient', entityId: `p${i % 10}`, operation: 'update' } });
      emit({ event: 'sync://data-updated', payload: { entityType: 'invoice', entityId: 'i1', operation: 'update' } });
    });
    window.removeEventListener('sync:data-updated', onWindow);
    expect(seen).toHaveLength(1001);
    expect(reloads).toHaveLength(0);
    await settle(250);
    expect(reloads).toHaveLength(1);
    expect(perRecord.map((c) => c.entityId).sort()).toEqual(Array.from({ length: 10 }, (_, i) => `p${i}`).sort());
  });

  it('reloads a page that reads several tables once per burst, keeping rows of different tables with one id apart', async () => {
    mount();
    await settle();
    const emit = handlers.get('sync://data-updated')!;
    const change = (entityType: string, entityId: string, operation = 'update') => ({ event: 'sync://data-updated', payload: { entityType, entityId, operation } });
    await act(async () => {
      emit(change('invoice', 'x1'));
      emit(change('invoice_item', 'x1', 'create'));
      emit(change('payment', 'pay-1', 'create'));
      emit(change('payment', 'pay-1', 'delete'));
      emit(change('patient', 'p1'));
      emit(change('appointment', 'a1'));
    });
    await settle(250);
    expect(ledgerReloads).toEqual([
      [
        { entityType: 'invoice', entityId: 'x1', operation: 'update' },
        { entityType: 'invoice_item', entityId: 'x1', operation: 'create' },
        { entityType: 'payment', entityId: 'pay-1', operation: 'delete' },
      ],
    ]);
    expect(reloads).toEqual([[{ entityType: 'patient', entityId: 'p1', operation: 'update' }]]);

    // A later burst is a second reload; a table the page does not read is none.
    await act(async () => emit(change('appointment', 'a2')));
    await settle(250);
    expect(ledgerReloads).toHaveLength(1);
    await act(async () => emit(change('payment', 'pay-2', 'create')));
    await settle(250);
    expect(ledgerReloads).toHaveLength(2);
  });

  // The core's sync outlives the page: a page just loaded, or one whose
  // status reads fail, still hears the rows the core applies.
  it.each([
    ['before its own start of sync has answered', 'Stopped', (command: string) => (command === 'local_sync_start' ? new Promise(() => {}) : undefined)],
    ['while its status reads fail', 'Error', (command: string) => (command === 'local_sync_status' ? Promise.reject(new Error('busy')) : undefined)],
  ])('reloads a list for a remote change heard %s', async (_when, status, override) => {
    const base = invokeMock.getMockImplementation()!;
    invokeMock.mockImplementation((command: string, args?: Record<string, unknown>) => override(command) ?? base(command, args));
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    mount();
    await settle();
    await settle(SYNC_POLL_MS * (POLL_FAILURE_LIMIT + 1));
    expect(ctx.sync.localStatus).toBe(status);
    await act(async () => handlers.get('sync://data-updated')!({ event: 'sync://data-updated', payload: { entityType: 'patient', entityId: 'p1', operation: 'create' } }));
    await settle(250);
    expect(reloads).toEqual([[{ entityType: 'patient', entityId: 'p1', operation: 'create' }]]);
  });

  it('keeps the version the core announces', async () => {
    mount();
    await settle();
    await act(async () => handlers.get('sync://version-updated')!({ event: 'sync://version-updated', payload: { version: 42, appliedChanges: 3 } }));
    expect(ctx.sync.currentSyncVersion).toBe(42);
    expect(localStorage.getItem('talvenora_sync_version')).toBe('42');
  });
});
