// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(),
  invokeBytes: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn(() => () => {}),
  getVersion: vi.fn(),
}));
let signedIn: { user: { id: string; firstName: string | null; email: string }; token: string | null } | null;
let selectedOrg: { id: string } | null;
/** The organization whose database the core has open; undefined: the selected one. */
let openDatabaseOrgId: string | null | undefined;
vi.mock('./AuthProvider', () => ({ useOptionalAuth: () => signedIn }));
vi.mock('./OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg, openDatabaseOrgId: openDatabaseOrgId === undefined ? (selectedOrg?.id ?? null) : openDatabaseOrgId }) }));

import { invoke } from '../lib/bridge';
import { CommandError } from '../lib/commandError';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { StatusBar } from '../shell/StatusBar';
import { DEVICE_KEY_CHANGED_EVENT } from '../startup/EncryptionSetupGate';
import { SYNC_POLL_MS, SYNC_VERSION_KEY, SyncProvider, storedSyncVersion, useSync, type SyncContextValue } from './SyncProvider';

const invokeMock = vi.mocked(invoke);
let ctx: SyncContextValue;
let startRefusal: CommandError | null;
let statusFails: boolean;
let polledStatus: string;
let polledPeers: { device_id: string }[];
/** The core's answer for this computer's host name; an Error is thrown. */
let hostName: unknown;
/** The admitted computers the core reports, by id, connected or not. */
let polledDevices: { device_id: string; connected: boolean }[];

function Probe() {
  ctx = useSync();
  return null;
}

const calls = () => invokeMock.mock.calls.map(([name, args]) => [name, args] as [string, Record<string, unknown> | undefined]);
const names = () => calls().map(([name]) => name).filter((n) => n === 'local_sync_start' || n === 'local_sync_stop');

function mount() {
  return render(
    <SyncProvider>
      <Probe />
    </SyncProvider>,
  );
}

async function settle() {
  await act(async () => {
    await Promise.resolve();
    await vi.advanceTimersByTimeAsync(0);
  });
}

beforeEach(() => {
  openDatabaseOrgId = undefined;
  vi.useFakeTimers({ shouldAdvanceTime: false });
  localStorage.clear();
  signedIn = { user: { id: 'u-1', firstName: '  Ana ', email: 'ana@example.com' }, token: 'tok' };
  selectedOrg = null;
  startRefusal = null;
  statusFails = false;
  polledStatus = 'Leader';
  polledPeers = [{ device_id: 'p1' }];
  polledDevices = [];
  hostName = '  Surgery ';
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string) => {
    switch (command) {
      case 'local_sync_start':
        if (startRefusal) throw startRefusal;
        return null;
      case 'local_sync_status':
        if (statusFails) throw new Error('core busy');
        return {
          mode: 'Local',
          status: polledStatus,
          is_leader: polledStatus === 'Leader',
          peer_count: polledPeers.length,
          leader_device_id: 'dev-x',
          device_id: 'dev-x',
          last_error: null,
          admission_refusals: [],
          removal_refusals: [],
          devices: polledDevices.map((d) => ({ ...d, device_name: null, away_since: null, pending_changes: 0 })),
        };
      case 'local_sync_get_peers':
        return polledPeers;
      case 'local_sync_get_host_name':
        if (hostName instanceof Error) throw hostName;
        return hostName;
      case 'crypto_bootstrap_status':
        return { bootstrapped: true };
      default:
        return null;
    }
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('LAN sync state', () => {
  it('starts for the selected organization, stops before starting for another, and provisions the identity', async () => {
    const view = mount();
    await settle();
    expect(names()).toEqual([]);
    expect(ctx.sync.localStatus).toBe('Stopped');

    selectedOrg = { id: 'org-a' };
    view.rerender(
      <SyncProvider>
        <Probe />
      </SyncProvider>,
    );
    await settle();
    const start = calls().find(([n]) => n === 'local_sync_start')!;
    expect(start[1]).toEqual({
      deviceId: ctx.sync.deviceId,
      organizationId: 'org-a',
      deviceName: 'Surgery',
      userId: 'u-1',
      userDisplayName: 'Ana',
    });
    expect(calls().filter(([n]) => n === 'chat_provision_device_identity')).toEqual([
      ['chat_provision_device_identity', { accessToken: 'tok', deviceId: ctx.sync.deviceId, organizationId: 'org-a' }],
    ]);
    // The first poll copies the core's state.
    expect(ctx.sync.localStatus).toBe('Leader');
    expect(ctx.sync.localPeers).toHaveLength(1);

    selectedOrg = { id: 'org-b' };
    view.rerender(
      <SyncProvider>
        <Probe />
      </SyncProvider>,
    );
    await settle();
    expect(names()).toEqual(['local_sync_start', 'local_sync_stop', 'local_sync_start']);
    expect(calls().filter(([n]) => n === 'local_sync_start')[1][1]).toMatchObject({ organizationId: 'org-b', deviceName: 'Surgery' });
    expect(calls().filter(([n]) => n === 'local_sync_get_host_name')).toHaveLength(1);

    // A changed device key asks for the identity again.
    invokeMock.mockClear();
    await act(async () => {
      window.dispatchEvent(new Event(DEVICE_KEY_CHANGED_EVENT));
    });
    expect(calls().filter(([n]) => n === 'chat_provision_device_identity')[0][1]?.organizationId).toBe('org-b');

    view.unmount();
    await settle();
    expect(calls().map(([n]) => n)).toContain('local_sync_stop');
  });

  it.each([
    ['a blank host name', '  '],
    ['a failed read', new Error('Command local_sync_get_host_name not found')],
  ])('starts without a name after %s', async (_, answer) => {
    hostName = answer;
    selectedOrg = { id: 'org-a' };
    mount();
    await settle();
    expect(names()).toEqual(['local_sync_start']);
    expect(calls().find(([n]) => n === 'local_sync_start')![1]?.deviceName).toBeNull();
  });

  it('starts only once the core has the organization\'s database open', async () => {
    // A window started with the organization remembered from the last run:
    // the core still has the personal database open.
    selectedOrg = { id: 'org-a' };
    openDatabaseOrgId = null;
    const view = mount();
    await settle();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SYNC_POLL_MS * 3);
    });
    expect(names()).toEqual([]);

    // Another organization's database open is no readier.
    openDatabaseOrgId = 'org-b';
    view.rerender(
      <SyncProvider>
        <Probe />
      </SyncProvider>,
    );
    await settle();
    expect(names()).toEqual([]);

    openDatabaseOrgId = 'org-a';
    view.rerender(
      <SyncProvider>
        <Probe />
      </SyncProvider>,
    );
    await settle();
    expect(names()).toEqual(['local_sync_start']);
  });

  it('counts an already running core as started and nothing else', async () => {
    selectedOrg = { id: 'org-a' };
    startRefusal = new CommandError({ code: 'COORDINATOR_ALREADY_RUNNING', text: 'Coordinator is already running' });
    mount();
    await settle();
    expect(ctx.sync.localStatus).not.toBe('Stopped');

    cleanup();
    invokeMock.mockClear();
    // Words that say "already running" under another code are a failed start.
    startRefusal = new CommandError({ code: 'NO_AVAILABLE_PORT_WEBSOCKET_SERVER', text: 'No available port: already running elsewhere' });
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    mount();
    await settle();
    expect(ctx.sync.localStatus).toBe('Stopped');
    expect(errors).toHaveBeenCalledWith('[LocalSync] Auto-start failed', 'No available port: already running elsewhere');
    expect(calls().map(([n]) => n)).not.toContain('chat_provision_device_identity');
    errors.mockRestore();
  });

  it('waits for the session a loading window restores, then starts once for its user', async () => {
    // A window loaded again while the core runs: the organization is known at
    // once, the user only after the session is restored.
    selectedOrg = { id: 'org-a' };
    startRefusal = new CommandError({ code: 'COORDINATOR_ALREADY_RUNNING', text: 'Coordinator is already running' });
    const restoring = { user: null, token: null, isLoading: true } as unknown as typeof signedIn;
    const restored = { ...signedIn!, isLoading: false } as typeof signedIn;
    signedIn = restoring;
    const view = mount();
    await settle();
    expect(names()).toEqual([]);

    signedIn = restored;
    view.rerender(
      <SyncProvider>
        <Probe />
      </SyncProvider>,
    );
    await settle();
    expect(names()).toEqual(['local_sync_start']);
    expect(calls().find(([n]) => n === 'local_sync_start')![1]?.userId).toBe('u-1');

    // A session that ends with nobody signed in starts sync without a user.
    cleanup();
    await settle();
    invokeMock.mockClear();
    signedIn = restoring;
    const empty = mount();
    await settle();
    signedIn = { user: null, token: null, isLoading: false } as unknown as typeof signedIn;
    empty.rerender(
      <SyncProvider>
        <Probe />
      </SyncProvider>,
    );
    await settle();
    expect(names()).toEqual(['local_sync_start']);
    expect(calls().find(([n]) => n === 'local_sync_start')![1]?.userId).toBeNull();
  });

  it('reads Error after five failed polls in a row, not before', async () => {
    selectedOrg = { id: 'org-a' };
    statusFails = true;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    mount();
    await settle();
    for (let i = 1; i < 5; i += 1) {
      expect(ctx.sync.localStatus).toBe('Discovering');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
      });
    }
    expect(ctx.sync.localStatus).toBe('Error');
    expect(ctx.sync.lastLocalError).toBeNull();
    warn.mockRestore();
  });

  it('shows the polled state in the status bar, and Sync error once polling fails', async () => {
    setActiveLanguage('en');
    selectedOrg = { id: 'org-a' };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const view = render(
      <LanguageProvider>
        <SyncProvider>
          <StatusBar />
        </SyncProvider>
      </LanguageProvider>,
    );
    const bar = () => view.getByRole('contentinfo', { name: 'App status' }).textContent ?? '';
    await settle();
    // Heard on the network, not admitted yet: no figure.
    expect(bar()).toContain('Sync: leader');
    expect(bar()).not.toContain('(');
    polledDevices = [{ device_id: 'p1', connected: true }];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    });
    expect(bar()).toContain('Sync: leader (1)');

    polledStatus = 'Connected';
    polledPeers = [{ device_id: 'p1' }, { device_id: 'p2' }, { device_id: 'p3' }];
    polledDevices = [
      { device_id: 'p1', connected: true },
      { device_id: 'p2', connected: true },
      { device_id: 'p4', connected: false },
    ];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    });
    expect(bar()).toContain('Sync: connected (2 peers)');

    // Searching alone says nothing.
    polledStatus = 'Discovering';
    polledPeers = [];
    polledDevices = [];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SYNC_POLL_MS);
    });
    expect(bar()).not.toContain('Sync');

    statusFails = true;
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SYNC_POLL_MS * 5);
    });
    expect(bar()).toContain('Sync error');
    warn.mockRestore();
  });

  it.each([
    ['abc', 0],
    ['-3', 0],
    ['12', 12],
    ['1.5', 0],
  ])('reads the stored sync version %s as %i', (stored, expected) => {
    localStorage.setItem(SYNC_VERSION_KEY, stored);
    expect(storedSyncVersion()).toBe(expected);
  });
});
