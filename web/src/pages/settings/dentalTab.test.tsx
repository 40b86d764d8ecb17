// @vitest-environment jsdom
// The Dental tab of the settings, with the core stood in, under the real sync
// state with a peer connected.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));
const profile = vi.hoisted(() => ({ toothNumbering: 'fdi', dentalImageTypes: null as unknown, refresh: vi.fn(async () => {}) }));
vi.mock('../../state/SpecialtyProvider', async (original) => ({
  ...(await original<typeof import('../../state/SpecialtyProvider')>()),
  useSpecialty: () => profile,
}));
vi.mock('../../state/AuthProvider', () => ({ useOptionalAuth: () => ({ user: { id: 'u-1', firstName: 'Ana', email: 'a@x.test' }, token: 'tok' }) }));
vi.mock('../../state/OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg: { id: 'org-a', name: 'Clinic' }, openDatabaseOrgId: 'org-a' }) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SyncProvider } from '../../state/SyncProvider';
import { DentalTab } from './DentalTab';

const invokeMock = vi.mocked(invoke);
/** The commands that wrote or sent the change log from the interface; the core logs every write itself. */
const CHANGE_LOG_COMMANDS = ['record_sync_change', 'local_sync_send_change', 'mark_changes_synced', 'local_sync_get_pending_changes', 'get_entity_sync_version'];
const changeLogCommandsSent = () => invokeMock.mock.calls.map(([c]) => c).filter((c) => CHANGE_LOG_COMMANDS.includes(c));
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command).map(([, a]) => a);
let operatories: { id: string; name: string; sort_order: number }[];

function mount() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <SyncProvider>
            <DentalTab />
          </SyncProvider>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  profile.toothNumbering = 'fdi';
  profile.dentalImageTypes = null;
  profile.refresh.mockClear();
  operatories = ['Chair 1', 'Chair 2', 'Chair 3'].map((name, i) => ({ id: `op${i}`, name, sort_order: i }));
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (command === 'list_operatories') return operatories as never;
    if (command === 'local_sync_status')
      return { mode: 'Local', status: 'Leader', is_leader: true, peer_count: 1, leader_device_id: 'd', device_id: 'd', last_error: null, admission_refusals: [], removal_refusals: [] } as never;
    if (command === 'local_sync_get_peers') return [{ device_id: 'b' }] as never;
    if (command === 'upsert_operatory') {
      const input = args!.input as { name: string; sort_order: number };
      const row = { id: 'op-new', ...input };
      operatories = [...operatories, row];
      return row as never;
    }
    return null as never;
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(cleanup);

const typesSection = () => within(screen.getByRole('region', { name: 'Imaging types' }));

describe('the Dental settings tab', () => {
  it('adds an operatory after the listed ones, leaving its change to the core', async () => {
    mount();
    await screen.findByText('Chair 3');
    fireEvent.change(screen.getByRole('textbox', { name: 'Operatory name' }), { target: { value: '  Surgery  ' } });
    fireEvent.click(within(screen.getByRole('region', { name: 'Operatories' })).getByRole('button', { name: 'Add' }));
    await screen.findByText('Surgery');
    expect(calls('upsert_operatory')).toEqual([{ input: { name: 'Surgery', sort_order: 3 } }]);
    expect(changeLogCommandsSent()).toEqual([]);
  });

  it('shows each numbering with teeth 16 and 36 and saves a new choice', async () => {
    mount();
    const universal = screen.getByRole('radio', { name: /Universal/ });
    expect(universal.textContent).toContain('3  ·  19');
    expect(screen.getByRole('radio', { name: /Palmer/ }).textContent).toContain('UR6  ·  LL6');
    fireEvent.click(screen.getByRole('radio', { name: /FDI/ }));
    fireEvent.click(universal);
    await waitFor(() => expect(profile.refresh).toHaveBeenCalled());
    expect(calls('save_tooth_numbering')).toEqual([{ numbering: 'universal' }]);
    expect(changeLogCommandsSent()).toEqual([]);
  });

  it('refuses a type whose identifier exists ignoring case, but takes a built-in label as a new name', async () => {
    mount();
    const field = typesSection().getByRole('textbox', { name: 'Add a type' });
    fireEvent.change(field, { target: { value: 'PANORAMIC' } });
    fireEvent.click(typesSection().getByRole('button', { name: 'Add' }));
    await screen.findByText('That imaging type already exists');
    expect(typesSection().queryByRole('button', { name: 'Save' })).toBeNull();

    fireEvent.change(field, { target: { value: 'Intraoral photo' } });
    fireEvent.click(typesSection().getByRole('checkbox'));
    fireEvent.click(typesSection().getByRole('button', { name: 'Add' }));
    expect(typesSection().getAllByText('Intraoral photo')).toHaveLength(2);
    fireEvent.click(typesSection().getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(calls('save_dental_image_types')).toHaveLength(1));
    const saved = JSON.parse((calls('save_dental_image_types')[0] as { typesJson: string }).typesJson);
    expect(saved).toHaveLength(7);
    expect(saved[6]).toEqual({ key: null, name: 'Intraoral photo', diagnostic: true });
  });

  it('stores an empty list once every type is removed, and keeps the list when the save fails', async () => {
    profile.dentalImageTypes = [{ key: 'bitewing', diagnostic: true }];
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'save_dental_image_types') throw 'database is locked';
      return [] as never;
    });
    mount();
    fireEvent.click(typesSection().getByRole('button', { name: 'Remove Bitewing' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Remove' }));
    await typesSection().findByText('No imaging types');
    fireEvent.click(typesSection().getByRole('button', { name: 'Save' }));
    await screen.findByText('Could not save the imaging types');
    expect(calls('save_dental_image_types')).toEqual([{ typesJson: '[]' }]);
    expect(typesSection().getByText('No imaging types')).toBeTruthy();
    expect(typesSection().getByRole('button', { name: 'Save' })).toBeTruthy();
  });
});
