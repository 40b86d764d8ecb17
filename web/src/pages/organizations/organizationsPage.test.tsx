// @vitest-environment jsdom
// Row actions of the Organizations page, with the core and the cloud stood in.
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn(), openExternal: vi.fn() }));
const cloud = vi.hoisted(() => ({
  members: [] as Record<string, unknown>[],
  requests: [] as string[],
  authFetch: vi.fn(),
}));
vi.mock('../../state/AuthProvider', () => ({
  useAuth: () => ({ token: 'tok', user: { id: 'owner-1', email: 'olga@example.com' }, authFetch: cloud.authFetch }),
}));
const organization = vi.hoisted(() => ({ selected: { id: 'org-1', name: 'Clínica Sol', role: 'owner' } as Record<string, string> | null }));
vi.mock('../../state/OrganizationProvider', () => ({
  useOrganization: () => ({
    selectedOrg: organization.selected,
    renameOrganization: vi.fn(),
    revalidateOrganizations: vi.fn(),
  }),
}));
vi.mock('../../state/SpecialtyProvider', async (original) => ({
  ...(await original<typeof import('../../state/SpecialtyProvider')>()),
  useSpecialty: () => ({ refresh: vi.fn() }),
}));

import { invoke, openExternal } from '../../lib/bridge';
import { CommandError } from '../../lib/commandError';
import { CloudResponse } from '../../lib/cloud';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { ToastProvider } from '../../components/Toast';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { OrganizationsPage } from './OrganizationsPage';
import { roleDescription, roleDisplayName } from './roles';
import { translatorFor } from '../../i18n/lookup';

const invokeMock = vi.mocked(invoke);
const commands = () => invokeMock.mock.calls.map(([c, a]) => [c, a]);

const STAFF = [{ id: 's-1', first_name: 'Marta', last_name: 'Molina', email: 'Marta@Example.com', role: 'nurse', is_active: 1 }];
const LOGINS = [{ id: 'l-1', username: 'marta', email: 'marta@example.com', role: 'nurse', staff_id: 's-1', is_active: true }];

function core(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (overrides[command]) return overrides[command](args);
    if (command === 'get_staff_members') return STAFF;
    if (command === 'get_users') return LOGINS;
    if (command === 'get_roles' || command === 'get_all_roles' || command === 'list_member_specialties') return [];
    return null;
  });
}

function mount(path = '/organizations') {
  render(
    <MemoryRouter initialEntries={[path]}>
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <OrganizationsPage />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
}

beforeEach(() => {
  organization.selected = { id: 'org-1', name: 'Clínica Sol', role: 'owner' };
  localStorage.clear();
  setActiveLanguage('en');
  invokeMock.mockReset();
  cloud.requests = [];
  cloud.members = [
    { userId: 'owner-1', role: 'owner', email: 'olga@example.com', firstName: 'Olga', lastName: 'Ortega' },
    { userId: 'u-2', role: 'member', email: 'marta@example.com', firstName: 'Marta', lastName: 'M.' },
  ];
  cloud.authFetch.mockImplementation(async (url: string, init?: { method?: string }) => {
    const method = init?.method ?? 'GET';
    cloud.requests.push(`${method} ${url}`);
    if (method === 'GET' && url.includes('/members?')) {
      return new CloudResponse(200, JSON.stringify({ success: true, data: { members: cloud.members, total: cloud.members.length, totalPages: 1 } }));
    }
    if (method === 'DELETE' && url.includes('/members/')) {
      cloud.members = cloud.members.filter((m) => !url.endsWith(`/${m.userId}`));
      return new CloudResponse(200, JSON.stringify({ success: true, data: null }));
    }
    return new CloudResponse(404, JSON.stringify({ error: { code: 'NOT_FOUND', message: 'No such endpoint' } }));
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(cleanup);

const rowOf = async (text: string) => (await screen.findByText(text)).closest('tr') as HTMLElement;

async function confirmDialog(button: string) {
  const dialog = await screen.findByRole('alertdialog');
  fireEvent.click(within(dialog).getByRole('button', { name: button }));
}

describe('the people list', () => {
  it('merges the staff row, its login and the cloud member into one row, owner first', async () => {
    core();
    mount();
    await waitFor(() => expect(screen.getAllByRole('row')).toHaveLength(3));
    expect(within(screen.getAllByRole('row')[1]).getByText('Olga Ortega')).toBeTruthy();
    const marta = await rowOf('Marta Molina');
    expect(within(marta).getByText('Nurse')).toBeTruthy();
    expect(within(marta).getByText('Login · Nurse')).toBeTruthy();
    // The invitations could not be listed: said so, without claiming there are none.
    await screen.findByText('The pending invitations could not be loaded. This does not mean there are none.');
  });

  it('says that a search matched nobody instead of showing bare headings', async () => {
    core();
    mount();
    await rowOf('Marta Molina');
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search by name or email' }), { target: { value: 'zzz' } });
    await screen.findByText('No results found');
    expect(screen.getByText('No matches found for "zzz". Try adjusting your search terms.')).toBeTruthy();
    expect(screen.queryByRole('table')).toBeNull();
  });

  it('offers no invitation while no organization is linked, not even from a link', async () => {
    organization.selected = null;
    core();
    mount('/organizations?action=invite');
    await rowOf('Marta Molina');
    await screen.findByText('No organization linked yet');
    expect(screen.queryByRole('button', { name: 'Invite Member' })).toBeNull();
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('names the starting roles and their descriptions in Spanish', () => {
    const es = translatorFor('es');
    expect(['admin', 'manager', 'user', 'readonly'].map((name) => roleDisplayName(es, name))).toEqual([
      'Administración',
      'Gerente',
      'Usuario estándar',
      'Solo lectura',
    ]);
    expect(roleDescription(es, { name: 'readonly', description: 'Read-only access to view data', is_system: true })).toBe(
      'Acceso de solo lectura para consultar datos',
    );
    // What the practice wrote, and a role of its own, stay as written.
    expect(roleDescription(es, { name: 'readonly', description: 'Solo mirar', is_system: true })).toBe('Solo mirar');
    expect(roleDisplayName(es, 'Recepción tarde')).toBe('Recepción tarde');
  });

  it('deletes the login before the staff row', async () => {
    core();
    mount();
    fireEvent.click(within(await rowOf('Marta Molina')).getByRole('button', { name: 'Delete' }));
    await confirmDialog('Delete');
    await screen.findByText('Marta Molina was removed from every workstation in the clinic');
    const deletes = commands().filter(([c]) => c === 'delete_user' || c === 'delete_staff_member');
    expect(deletes).toEqual([
      ['delete_user', { id: 'l-1' }],
      ['delete_staff_member', { id: 's-1' }],
    ]);
  });

  it('marks a partial roster when a local list cannot be read', async () => {
    core({
      get_users: () => {
        throw 'database is locked';
      },
    });
    mount();
    await screen.findByText('Some member records could not be read, so this list may be incomplete.');
    expect(await screen.findByText('Marta Molina')).toBeTruthy();
  });
});

describe('failures beside the list', () => {
  it('says when the members\' specialties cannot be read, and still lists them', async () => {
    core({
      list_member_specialties: () => {
        throw 'database is locked';
      },
    });
    mount();
    expect(await screen.findByText('database is locked')).toBeTruthy();
    expect(await screen.findByText('Marta Molina')).toBeTruthy();
  });

  it('says when the web site cannot be opened', async () => {
    organization.selected = null;
    vi.mocked(openExternal).mockRejectedValueOnce(new Error('no browser to open it with'));
    core();
    mount();
    fireEvent.click(await screen.findByRole('button', { name: 'Open the Quillfen web site' }));
    expect(await screen.findByText('no browser to open it with')).toBeTruthy();
  });
});

describe('removing a member from the organization', () => {
  it('removes them in the cloud, then explains why their devices were not revoked', async () => {
    core({
      local_sync_revoke_devices_for_user: () => {
        throw 'The relay is unreachable...';
      },
    });
    mount();
    fireEvent.click(within(await rowOf('Marta Molina')).getByRole('button', { name: 'Remove' }));
    await confirmDialog('Remove');
    await screen.findByText('Marta Molina was removed from the organization');
    expect(cloud.requests).toContain('DELETE /organizations/org-1/members/u-2');
    await screen.findByText("Marta Molina's devices were not removed from sync");
    await screen.findByText('Their devices could not be revoked: The relay is unreachable. Revoke them under Settings.');
  });

  it('says nothing more when this build has no LAN sync to revoke from', async () => {
    core({
      local_sync_revoke_devices_for_user: () => {
        throw new CommandError({
          code: 'COMMAND_NOT_FOUND',
          text: 'Command local_sync_revoke_devices_for_user not found',
          params: ['local_sync_revoke_devices_for_user'],
        });
      },
    });
    mount();
    fireEvent.click(within(await rowOf('Marta Molina')).getByRole('button', { name: 'Remove' }));
    await confirmDialog('Remove');
    await screen.findByText('Marta Molina was removed from the organization');
    await waitFor(() => expect(commands().some(([c]) => c === 'local_sync_revoke_devices_for_user')).toBe(true));
    expect(screen.queryByText(/devices were not removed from sync/)).toBeNull();
  });

  it('reports revoked devices', async () => {
    core({ local_sync_revoke_devices_for_user: () => 2 });
    mount();
    fireEvent.click(within(await rowOf('Marta Molina')).getByRole('button', { name: 'Remove' }));
    await confirmDialog('Remove');
    await screen.findByText("Also revoked LAN sync access for Marta Molina's devices on this computer");
  });
});

describe('pending invitations', () => {
  it('lists the pending ones and cancels one after asking', async () => {
    let invitations = [
      { id: 'inv-1', email: 'nora@example.com', role: 'readonly', status: 'pending', expiresAt: '2026-12-31T12:00:00Z' },
      { id: 'inv-2', email: 'old@example.com', role: 'member', status: 'accepted', expiresAt: null },
    ];
    const members = cloud.authFetch.getMockImplementation()!;
    cloud.authFetch.mockImplementation(async (url: string, init?: { method?: string }) => {
      const method = init?.method ?? 'GET';
      if (url === '/organizations/org-1/invitations' && method === 'GET') {
        cloud.requests.push(`${method} ${url}`);
        return new CloudResponse(200, JSON.stringify({ success: true, data: { invitations } }));
      }
      if (url.startsWith('/organizations/org-1/invitations/') && method === 'DELETE') {
        cloud.requests.push(`${method} ${url}`);
        invitations = invitations.filter((i) => !url.endsWith(`/${i.id}`));
        return new CloudResponse(200, JSON.stringify({ success: true, data: null }));
      }
      return members(url, init);
    });
    core();
    mount();
    const cancel = await screen.findByRole('button', { name: 'Cancel invitation: nora@example.com' });
    const item = cancel.closest('li') as HTMLElement;
    expect(item.textContent).toContain('nora@example.com · View Only · Expires 12/31/2026');
    expect(screen.queryByText(/old@example\.com/)).toBeNull();

    fireEvent.click(cancel);
    const dialog = await screen.findByRole('alertdialog');
    expect(within(dialog).getByText('Are you sure you want to cancel the invitation to nora@example.com?')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Yes' }));
    await screen.findByText('Invitation to nora@example.com cancelled');
    expect(cloud.requests).toContain('DELETE /organizations/org-1/invitations/inv-1');
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Cancel invitation: nora@example.com' })).toBeNull());
    // With nothing pending left, the section is gone.
    expect(screen.queryByText('Pending invitations')).toBeNull();
  });
});
