// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SyncContextValue, SyncState } from '../../state/SyncProvider';

let api: SyncContextValue;
let holds: unknown;
vi.mock('../../state/SyncProvider', () => ({ useSync: () => api }));
vi.mock('../../lib/commands', () => ({
  invokeCommand: vi.fn(async (command: string) => {
    if (command !== 'device_key_holds') throw new Error(`unexpected ${command}`);
    if (holds instanceof Error) throw holds;
    return holds;
  }),
  rawErrorText: (e: unknown) => (e instanceof Error ? e.message : String(e)),
}));
/** The section's listeners of core events, by event name. */
const coreEvents = new Map<string, () => void>();
vi.mock('../../lib/events', () => ({ useCoreEvent: (name: string, handler: () => void) => coreEvents.set(name, handler) }));

import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { translateCoreErrorIn } from '../../i18n/coreErrors';
import { DevicesSection } from './DevicesSection';

function state(over: Partial<SyncState> = {}): SyncState {
  return {
    deviceId: 'dev-self',
    organizationId: 'org-1',
    localMode: 'Local',
    localStatus: 'Leader',
    isLeader: true,
    localPeers: [],
    syncDevices: [],
    leaderDeviceId: 'dev-self',
    lastLocalError: null,
    clockAheadOfHostMs: null,
    admissionRefusals: [],
    removalRefusals: [],
    currentSyncVersion: 0,
    stuckChanges: { notSavedHere: [], notDelivered: [], stampedAhead: [], catchUpNotBuilt: false, changesNotPrepared: false },
    ...over,
  };
}

function makeApi(sync: SyncState): SyncContextValue {
  return {
    sync,
    startLocalSync: vi.fn(async () => {}),
    stopLocalSync: vi.fn(async () => {}),
    getLocalSyncStatus: vi.fn(),
    getLocalPeers: vi.fn(),
    getOrgHash: vi.fn(),
    getLocalIp: vi.fn(),
    listAuthorizedDevices: vi.fn(async () => [
      { device_id: 'dev-self', revoked_at: null, used_at: null },
      { device_id: 'dev-front', revoked_at: null, used_at: '2026-03-01T10:00:00Z' },
      { device_id: 'dev-old', revoked_at: '2026-03-02T10:00:00Z', used_at: null },
    ]),
    resolveStampedAhead: vi.fn(async () => ({ fields: ['city'] })),
    retryNow: vi.fn(async () => true),
    revokeDevice: vi.fn(async () => 1),
    unrevokeDevice: vi.fn(async () => null),
    getDeviceManagementRole: vi.fn(async () => 'admin' as const),
    rotateOrgKey: vi.fn(async () => null),
    createInvite: vi.fn(async () => ({ code: 'ABCD-EFGH', expires_at: '2026-03-03T10:00:00Z' })),
    validateInvite: vi.fn(),
    getPendingInvites: vi.fn(async () => []),
    joinWithInvite: vi.fn(async () => null),
    onLocalDataUpdated: () => () => {},
    onLocalFieldUpdated: () => () => {},
    onBatchComplete: () => () => {},
    exportSnapshot: vi.fn(),
    importSnapshot: vi.fn(),
  };
}

const peer = (id: string) => ({ device_id: id, device_name: null, ip_address: '127.0.0.1', is_leader: false }) as SyncState['localPeers'][number];
const device = (id: string, connected: boolean) => ({
  device_id: id,
  device_name: null,
  connected,
  away_since: connected ? null : '2026-03-01T10:42:00Z',
  pending_changes: 0,
});

async function show(sync: SyncState, language: 'en' | 'es' = 'en', prepare?: (made: SyncContextValue) => void) {
  setActiveLanguage(language);
  api = makeApi(sync);
  prepare?.(api);
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ConfirmDialogProvider>
          <DevicesSection />
        </ConfirmDialogProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

beforeEach(() => {
  holds = [];
  localStorage.clear();
});
afterEach(cleanup);

describe('DevicesSection', () => {
  it('without an organization shows only the card and reads nothing', async () => {
    await show(state({ organizationId: null }));
    expect(screen.getByText('No organization yet')).toBeTruthy();
    expect(screen.getByRole('link', { name: 'Go to Organizations' }).getAttribute('href')).toBe('/organizations');
    expect(api.listAuthorizedDevices).not.toHaveBeenCalled();
    expect(api.getDeviceManagementRole).not.toHaveBeenCalled();
    expect(screen.queryByText('Authorized devices')).toBeNull();
  });

  it.each([
    [{ localStatus: 'Error', lastLocalError: 'ADMISSION_REFUSED:revoked: x' }, /lost contact with the sync service/],
    [{ lastLocalError: 'ADMISSION_REFUSED:clock_out_of_step: x' }, /more than five minutes apart/],
    [{ lastLocalError: 'ADMISSION_REFUSED:brand_new: x' }, /^The computer hosting sync did not let this device in\.$/],
    [{ lastLocalError: 'weird' }, /not exchanging data with the other devices right now/],
  ])('trouble box for %j', async (over, text) => {
    await show(state(over));
    const box = screen.getByRole('region', { name: 'Devices are not exchanging data' });
    expect(within(box).getByText(text)).toBeTruthy();
  });

  it.each([
    ['only heard on the network', { localPeers: [peer('dev-front')] }, '0'],
    ['admitted, one connected and one away', { localPeers: [peer('dev-front')], syncDevices: [device('dev-front', true), device('dev-old', false)] }, '1'],
    ['admitted, with sync stopped', { localStatus: 'Stopped', syncDevices: [device('dev-front', true)] }, '0'],
  ])('counts as online the admitted computers connected now: %s', async (_, over, count) => {
    await show(state(over as Partial<SyncState>));
    expect(screen.getByText('Devices online').nextElementSibling?.textContent).toBe(count);
  });

  it('says a revoked computer is revoked, in its state and its trouble box', async () => {
    await show(state({ localStatus: 'Revoked', isLeader: false, lastLocalError: 'ADMISSION_REFUSED:revoked: x' }));
    expect(screen.getByText('Revoked: the device hosting sync no longer lets this computer in')).toBeTruthy();
    const box = screen.getByRole('region', { name: 'Devices are not exchanging data' });
    expect(within(box).getByText(/revoked/i)).toBeTruthy();
  });

  it('lists a change stamped ahead of the clock with its two choices, in English and Spanish', async () => {
    const stuckChanges = {
      notSavedHere: [],
      notDelivered: [],
      stampedAhead: [{ entityType: 'patient', entityId: 'p-17', fields: ['city', 'phone'], stampedAt: '2031-12-15T22:30:52.255Z' }],
      catchUpNotBuilt: false,
      changesNotPrepared: false,
    };
    await show(state({ stuckChanges }));
    const box = screen.getByRole('region', { name: 'Changes stamped ahead of the clock' });
    expect(within(box).getByText('Fields: city, phone')).toBeTruthy();
    await act(async () => fireEvent.click(within(box).getByRole('button', { name: 'Send again, stamped now' })));
    expect(api.resolveStampedAhead).toHaveBeenCalledWith('patient', 'p-17', 'send_now');
    expect(screen.getByRole('status').textContent).toBe('The change was stamped again and sent.');
    await act(async () => fireEvent.click(within(box).getByRole('button', { name: "Take the practice's copy" })));
    expect(api.resolveStampedAhead).toHaveBeenLastCalledWith('patient', 'p-17', 'take_practice_copy');

    cleanup();
    await show(state({ stuckChanges }), 'es');
    const caja = screen.getByRole('region', { name: 'Cambios marcados con el reloj adelantado' });
    expect(within(caja).getByRole('button', { name: 'Enviar de nuevo con la hora actual' })).toBeTruthy();
    expect(within(caja).getByRole('button', { name: 'Tomar la copia del consultorio' })).toBeTruthy();
  });

  it.each([
    ['en', "Waiting for the practice's copy from the computer hosting sync.", 'Send again, stamped now', "Take the practice's copy"],
    ['es', 'Esperando la copia del consultorio de la computadora que aloja la sincronización.', 'Enviar de nuevo con la hora actual', 'Tomar la copia del consultorio'],
  ] as const)('keeps an entry whose practice copy was taken listed as waiting for it, with only that choice (%s)', async (language, waiting, sendNow, take) => {
    const stuckChanges = {
      notSavedHere: [],
      notDelivered: [],
      stampedAhead: [{ entityType: 'invoice', entityId: 'inv-40', fields: [], stampedAt: '2031-12-15T22:30:52.255Z', awaitingPracticeCopy: true }],
      catchUpNotBuilt: false,
      changesNotPrepared: false,
    };
    await show(state({ stuckChanges }), language);
    expect(screen.getByText(waiting)).toBeTruthy();
    expect(screen.queryByRole('button', { name: sendNow })).toBeNull();
    expect(screen.getByRole('button', { name: take })).toBeTruthy();
  });

  it('offers neither invite codes nor key replacement while another computer hosts sync', async () => {
    await show(state({ isLeader: false, leaderDeviceId: 'dev-host', localStatus: 'Connected' }));
    expect(screen.queryByRole('button', { name: 'Create invite code' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Replace the network key' })).toBeNull();
    expect(screen.getByText(/Invite codes are created on the device hosting sync/)).toBeTruthy();
    expect(screen.getByText(/Only the device hosting sync can replace the network key/)).toBeTruthy();
  });

  it('creates a code, starting sync first when stopped, and lists the pending codes', async () => {
    await show(state({ localStatus: 'Stopped', isLeader: false, leaderDeviceId: null }));
    vi.mocked(api.getPendingInvites).mockResolvedValue([{ code: 'ABCD-EFGH', expires_at: '2026-03-03T10:00:00Z' }]);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Create invite code' })));
    expect(api.startLocalSync).toHaveBeenCalledWith('dev-self', 'org-1');
    expect(screen.getByTestId('invite-code').textContent).toBe('ABCD-EFGH');
    expect(screen.getByRole('status').textContent).toBe('Invite code created. Enter it on the new device within 24 hours.');
    expect(within(screen.getByRole('list', { name: 'Active invite codes' })).getByText('ABCD-EFGH')).toBeTruthy();
  });

  it('lets a used code go when the computer that was only found is admitted', async () => {
    const found = state({ localPeers: [peer('dev-new')] });
    setActiveLanguage('en');
    api = makeApi(found);
    vi.mocked(api.getPendingInvites).mockResolvedValue([{ code: 'ABCD-EFGH', expires_at: '2026-03-03T10:00:00Z' }]);
    const tree = () => (
      <MemoryRouter>
        <LanguageProvider>
          <ConfirmDialogProvider>
            <DevicesSection />
          </ConfirmDialogProvider>
        </LanguageProvider>
      </MemoryRouter>
    );
    const { rerender } = render(tree());
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(within(screen.getByRole('list', { name: 'Active invite codes' })).getByText('ABCD-EFGH')).toBeTruthy();

    // Its invitation is used as it is admitted; the set of computers found stays the same.
    vi.mocked(api.getPendingInvites).mockResolvedValue([]);
    api = { ...api, sync: { ...found, syncDevices: [device('dev-new', true)] } };
    rerender(tree());
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(screen.queryByRole('list', { name: 'Active invite codes' })).toBeNull();
  });

  it('lets a used code go when the host claims it, after the computer was admitted', async () => {
    // Admitted and connected, its code not claimed yet: still listed.
    await show(state({ syncDevices: [device('dev-new', true)] }), 'en', (made) =>
      vi.mocked(made.getPendingInvites).mockResolvedValue([{ code: 'ABCD-EFGH', expires_at: '2026-03-03T10:00:00Z' }]),
    );
    expect(within(screen.getByRole('list', { name: 'Active invite codes' })).getByText('ABCD-EFGH')).toBeTruthy();
    vi.mocked(api.getPendingInvites).mockResolvedValue([]);
    await act(async () => coreEvents.get('sync://invitation-used')?.());
    expect(screen.queryByRole('list', { name: 'Active invite codes' })).toBeNull();
  });

  it('never shows the devices of an organization left, however late its answer comes', async () => {
    setActiveLanguage('en');
    api = makeApi(state());
    type Devices = Awaited<ReturnType<SyncContextValue['listAuthorizedDevices']>>;
    let answerFirst: (list: Devices) => void = () => {};
    vi.mocked(api.listAuthorizedDevices)
      .mockImplementationOnce(() => new Promise<Devices>((resolve) => (answerFirst = resolve)))
      .mockResolvedValue([{ device_id: 'dev-self', revoked_at: null, used_at: null }] as Devices);
    const tree = () => (
      <MemoryRouter>
        <LanguageProvider>
          <ConfirmDialogProvider>
            <DevicesSection />
          </ConfirmDialogProvider>
        </LanguageProvider>
      </MemoryRouter>
    );
    const { rerender } = render(tree());
    api = { ...api, sync: state({ organizationId: 'org-2' }) };
    rerender(tree());
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const rows = () => within(screen.getByRole('list', { name: 'Authorized devices' })).getAllByRole('listitem');
    expect(rows()).toHaveLength(1);
    await act(async () => {
      answerFirst([
        { device_id: 'dev-self', revoked_at: null, used_at: null },
        { device_id: 'dev-front', revoked_at: null, used_at: null },
      ] as Devices);
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(rows()).toHaveLength(1);
    expect(screen.queryByText('dev-front')).toBeNull();
  });

  it('joins with the code trimmed in the case typed, and refuses a blank one', async () => {
    await show(state());
    const input = screen.getByPlaceholderText('XXXX-XXXX');
    fireEvent.change(input, { target: { value: '   ' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Join' })));
    expect(screen.getByRole('alert').textContent).toBe('Enter the invite code from an existing device.');
    expect(api.joinWithInvite).not.toHaveBeenCalled();

    fireEvent.change(input, { target: { value: '  abcd-efgh ' } });
    await act(async () => fireEvent.keyDown(input, { key: 'Enter' }));
    expect(api.joinWithInvite).toHaveBeenCalledWith('abcd-efgh');
    expect((input as HTMLInputElement).value).toBe('');
    expect(screen.getByRole('status').textContent).toMatch(/^Joining\. Stay on the same network/);
  });

  it('revokes after the danger confirmation, restores without one, and never offers either on this device', async () => {
    await show(state());
    const list = screen.getByRole('list', { name: 'Authorized devices' });
    const rows = within(list).getAllByRole('listitem');
    expect(within(rows[0]).getByText('(this device)')).toBeTruthy();
    expect(within(rows[0]).queryByRole('button')).toBeNull();

    fireEvent.click(within(rows[1]).getByRole('button', { name: 'Revoke' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Revoke this device' });
    expect(within(dialog).getByText(/^dev-front will stop receiving/)).toBeTruthy();
    expect(api.revokeDevice).not.toHaveBeenCalled();
    await act(async () => fireEvent.click(within(dialog).getByRole('button', { name: 'Revoke device' })));
    expect(api.revokeDevice).toHaveBeenCalledWith('dev-front');

    await act(async () => fireEvent.click(within(rows[2]).getByRole('button', { name: 'Restore' })));
    expect(api.unrevokeDevice).toHaveBeenCalledWith('dev-old');
    expect(api.listAuthorizedDevices).toHaveBeenCalledTimes(3);
  });

  it.each([
    {
      what: 'the held devices',
      delay: (late: Promise<unknown>) => (holds = late),
      answer: [{ deviceId: 'dev-h', scope: 'platform', label: null, reason: 'key_not_confirmed' }],
      above: () => screen.getByRole('region', { name: 'Some devices are not receiving encryption keys' }),
    },
    {
      what: 'the active codes',
      delay: (late: Promise<unknown>) => vi.mocked(api.getPendingInvites).mockReturnValue(late as ReturnType<SyncContextValue['getPendingInvites']>),
      answer: [{ code: 'WXYZ-1234', expires_at: '2026-03-03T10:00:00Z' }],
      above: () => screen.getByRole('list', { name: 'Active invite codes' }),
    },
  ])('lists the authorized devices only once $what drawn above them have answered', async ({ delay, answer, above }) => {
    let release!: (value: unknown) => void;
    const late = new Promise((resolve) => (release = resolve));
    await show(state(), 'en', () => delay(late));
    // A Revoke button shown now would move down, from under the pointer
    // pressing it, when the late answer draws its box or list above it.
    const list = screen.getByRole('list', { name: 'Authorized devices' });
    expect(within(list).queryAllByRole('listitem')).toHaveLength(0);

    await act(async () => {
      release(answer);
      await late;
    });
    expect(above()).toBeTruthy();
    expect(within(list).getAllByRole('listitem')).toHaveLength(3);
    expect(within(list).getAllByRole('button', { name: 'Revoke' })).toHaveLength(1);
  });

  it('shows a failed key replacement in the error box', async () => {
    await show(state());
    vi.mocked(api.rotateOrgKey).mockRejectedValue(new Error('Only the device hosting sync can replace the network key.'));
    fireEvent.click(screen.getByRole('button', { name: 'Replace the network key' }));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Replace key' })));
    expect(screen.getByRole('alert').textContent).toBe('Only the device hosting sync can replace the network key.');
  });

  it('lists key holds, turned-away devices and refused revocations in Spanish', async () => {
    holds = [
      { deviceId: 'dev-h', scope: 'platform', label: null, reason: 'key_not_confirmed' },
      { deviceId: 'dev-k', scope: 'platform', label: 'Recepción', reason: 'key_changed' },
    ];
    await show(
      state({
        admissionRefusals: [
          { deviceId: 'dev-out', reason: 'clock_out_of_step', refusedAt: 'not a time', claimed: false },
          { deviceId: 'dev-out', reason: 'key_proof_failed', refusedAt: 'not a time', claimed: true },
        ],
        removalRefusals: [
          { byDeviceId: 'dev-self', deviceId: 'dev-a', reason: 'restored_since', refusedAt: '2026-03-01T10:00:00+00:00' },
          { byDeviceId: 'dev-b', deviceId: 'dev-c', reason: 'not_administrator', refusedAt: '2026-03-01T10:00:00+00:00' },
        ],
      }),
      'es',
    );
    const held = screen.getByRole('region', { name: 'Algunos dispositivos no están recibiendo claves de cifrado' });
    expect(within(held).getByText('Dispositivo sin nombre').getAttribute('title')).toBe('dev-h');
    expect(within(held).getByText(/no ha confirmado la nueva clave/)).toBeTruthy();
    expect(within(held).getByText(/no recibe la clave de cifrado de la organización/)).toBeTruthy();

    const out = screen.getByRole('region', { name: 'Dispositivos a los que esta computadora no dejó entrar' });
    expect(within(out).queryByText(/Último intento/)).toBeNull();
    expect(within(out).getByText(/Su reloj difiere/)).toBeTruthy();
    // A stranger's attempt under dev-out's id is shown as a claim, apart from dev-out's own.
    const items = within(out).getAllByRole('listitem');
    expect(items.map((li) => li.textContent)).toEqual([
      'dev-outSu reloj difiere en más de cinco minutos del de esta computadora.',
      'Un dispositivo que dice ser dev-outNo pudo demostrar su clave de dispositivo.',
    ]);

    const refused = screen.getByRole('region', { name: 'Revocaciones que no se aceptaron' });
    expect(within(refused).getByText(/^Esta computadora pidió revocar dev-a/)).toBeTruthy();
    expect(within(refused).getByText(/^dev-b pidió revocar dev-c/)).toBeTruthy();
    expect(within(refused).getAllByText(/Último intento/)).toHaveLength(2);
  });

  it('logs a failed key-hold read and shows nothing for it', async () => {
    holds = new Error('no pool');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await show(state());
    expect(screen.queryByText('Some devices are not receiving encryption keys')).toBeNull();
    expect(warn.mock.calls.some((c) => String(c[0]).includes('[Sync] could not read devices held for an unconfirmed key'))).toBe(true);
    warn.mockRestore();
  });

  it('reads the core\'s key-replacement refusal, as the core words it, in Spanish', () => {
    expect(
      translateCoreErrorIn('Only the device hosting sync can replace the network key. Open this on the hosting device.', 'es'),
    ).toBe('Solo el dispositivo que aloja la sincronización puede reemplazar la clave de red. Abra esto en el dispositivo anfitrión.');
  });
});
