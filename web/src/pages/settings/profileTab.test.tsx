// @vitest-environment jsdom
// The own-specialty choice of the Profile tab, with the core stood in.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));
const session = vi.hoisted(() => ({
  user: { id: 'u-1', email: 'ana@example.com', firstName: 'Ana', lastName: '' } as Record<string, unknown> | null,
  selectedOrg: null as null | { id: string; name: string; role: string },
  refresh: vi.fn(async () => {}),
}));
vi.mock('../../state/AuthProvider', () => ({ useAuth: () => ({ user: session.user }) }));
vi.mock('../../state/OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg: session.selectedOrg }) }));
vi.mock('../../state/SpecialtyProvider', async (original) => ({
  ...(await original<typeof import('../../state/SpecialtyProvider')>()),
  useSpecialty: () => ({ refresh: session.refresh }),
}));

import { invoke } from '../../lib/bridge';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { ToastProvider } from '../../components/Toast';
import { ProfileTab } from './ProfileTab';

const invokeMock = vi.mocked(invoke);
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command).map(([, a]) => a);

function mount() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ProfileTab />
      </ToastProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  localStorage.clear();
  setActiveLanguage('en');
  invokeMock.mockReset();
  session.selectedOrg = null;
  session.refresh.mockClear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(cleanup);

describe('the Profile tab', () => {
  it('shows the account, and working solo without an organization', async () => {
    invokeMock.mockResolvedValue(null);
    mount();
    expect(screen.getByText('Ana')).toBeTruthy();
    expect(screen.getByText('Working solo')).toBeTruthy();
    expect(screen.queryByText('Role in this organization')).toBeNull();
  });

  it('stores general as an empty list, for the member and, while solo, for the practice', async () => {
    invokeMock.mockImplementation(async (command: string) => (command === 'get_member_specialty' ? { specialties: '["general","dental"]' } : null));
    mount();
    const select = screen.getByRole('combobox', { name: 'Your specialty' }) as HTMLSelectElement;
    await waitFor(() => expect(select.value).toBe('dental'));
    fireEvent.change(select, { target: { value: 'general' } });
    await screen.findByText('Saved');
    expect(calls('set_member_specialty')).toEqual([{ userId: 'u-1', specialties: [] }]);
    expect(calls('save_practice_profile')).toEqual([{ specialties: [] }]);
    expect(session.refresh).toHaveBeenCalled();
  });

  it('leaves the practice profile alone inside an organization', async () => {
    session.selectedOrg = { id: 'org-1', name: 'Clínica Sol', role: 'member' };
    invokeMock.mockResolvedValue(null);
    mount();
    expect(screen.getByText('Role in this organization')).toBeTruthy();
    const select = screen.getByRole('combobox', { name: 'Your specialty' }) as HTMLSelectElement;
    await waitFor(() => expect(select.disabled).toBe(false));
    fireEvent.change(select, { target: { value: 'pediatrics' } });
    await screen.findByText('Saved');
    expect(calls('set_member_specialty')).toEqual([{ userId: 'u-1', specialties: ['pediatrics'] }]);
    expect(calls('save_practice_profile')).toEqual([]);
  });

  it('takes a choice only once the stored specialty is read, which then shows', async () => {
    let answer: (row: unknown) => void = () => {};
    invokeMock.mockImplementation(async (command: string) =>
      command === 'get_member_specialty' ? new Promise((resolve) => (answer = resolve)) : null,
    );
    mount();
    const select = screen.getByRole('combobox', { name: 'Your specialty' }) as HTMLSelectElement;
    expect(select.disabled).toBe(true);
    answer({ specialties: '["dental"]' });
    await waitFor(() => expect(select.disabled).toBe(false));
    expect(select.value).toBe('dental');
  });

  it('warns when the current specialty cannot be read, and puts the old value back when a save fails', async () => {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'get_member_specialty') throw 'database is locked';
      if (command === 'set_member_specialty') throw 'disk I/O error';
      return null;
    });
    mount();
    await screen.findByText(/Your current discipline could not be read/);
    const select = screen.getByRole('combobox', { name: 'Your specialty' }) as HTMLSelectElement;
    fireEvent.change(select, { target: { value: 'dental' } });
    await screen.findByText('disk I/O error');
    expect(select.value).toBe('general');
    expect(screen.queryByText('Saved')).toBeNull();
  });
});
