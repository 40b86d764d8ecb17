// @vitest-environment jsdom
// A window starting on a remembered session: the organization it had open
// opens while the service is still asked, each read of that database is made
// once and only of it, and what the service decides still stands.
import { act, cleanup, render, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), openExternal: vi.fn() }));

import { invoke } from '../lib/bridge';
import { CommandError } from '../lib/commandError';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { ToastProvider } from '../components/Toast';
import { BrandingProvider } from './BrandingProvider';
import { AuthProvider, useAuth, type AuthContextValue } from './AuthProvider';
import { ORGANIZATIONS_KEY, OrganizationProvider, SELECTED_ORG_KEY, useOrganization, type OrganizationContextValue } from './OrganizationProvider';
import { SessionViewProvider } from './SessionViewProvider';
import { SpecialtyProvider } from './SpecialtyProvider';
import { TOKEN_KEY, USER_KEY } from './authModel';
import { holdUntilFirstPaint, resetFirstPaint } from './firstPaint';

const invokeMock = vi.mocked(invoke);

const ACCOUNT = { id: 'u-1', email: 'ana@clinic.test', firstName: 'Ana', lastName: 'Ruiz', preferredLanguage: 'en' };
const ORG_A = { id: 'org-a', name: 'Norte', slug: 'norte', ownerId: 'u-1', role: 'owner', memberCount: 1 };

/** A reply the test lets go of when it chooses. */
function held<T>() {
  let release: (value: T) => void = () => {};
  const promise = new Promise<T>((resolve) => {
    release = resolve;
  });
  return { promise, release };
}

// The database the core has open, as the fake core keeps it.
let open: string | null = null;

function core(answers: Record<string, unknown>, cloud: () => Promise<{ status: number; body: unknown }>) {
  open = null;
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === 'qf_api_request') {
      const reply = await cloud();
      return { status: reply.status, body: JSON.stringify(reply.body) };
    }
    if (command === 'switch_organization_database') {
      open = (args.organizationId as string | null) ?? null;
      return 'Switched';
    }
    if (command === 'get_current_database_info') return { organization_id: open, db_path: '/x' };
    if (!(command in answers)) throw `Command ${command} not found`;
    const answer = answers[command];
    const value = typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
    if (value instanceof CommandError) throw value;
    if (value instanceof Error) throw value.message;
    return value;
  });
}

/** The commands sent, in order, with the database open when each was sent. */
const sent = () => invokeMock.mock.calls.map(([name, args]) => ({ name, args: args as Record<string, unknown> | undefined }));
const count = (command: string) => sent().filter((c) => c.name === command).length;

let auth: AuthContextValue;
let orgs: OrganizationContextValue;
function Probe() {
  auth = useAuth();
  orgs = useOrganization();
  return null;
}

function mount() {
  return render(
    <LanguageProvider>
      <BrandingProvider>
        <AuthProvider>
          <OrganizationProvider>
            <SessionViewProvider>
              <SpecialtyProvider>
                <ToastProvider>
                  <Probe />
                </ToastProvider>
              </SpecialtyProvider>
            </SessionViewProvider>
          </OrganizationProvider>
        </AuthProvider>
      </BrandingProvider>
    </LanguageProvider>,
  );
}

const REMEMBERED = { refresh_token: 'refresh-1', user_json: JSON.stringify(ACCOUNT) };
const BASE = {
  auth_me: ACCOUNT,
  set_active_actor: null,
  load_remembered_session: REMEMBERED,
  clear_remembered_session: null,
  save_remembered_session: null,
  org_name_get_state: { pending: false },
  apply_remote_org_name: false,
  get_branding: { practice_name: 'Norte' },
  is_setup_complete: true,
  get_practice_profile: { specialties: '["dental"]', tooth_numbering: 'fdi' },
  get_member_specialty: null,
  org_member_mirror_set: null,
  // The personal workspace holds nothing to leave behind.
  get_patients_count: 0,
  get_appointments_count: 0,
  get_records_count: 0,
};
const orgList = (list: unknown[]) => ({ status: 200, body: { success: true, data: { organizations: list } } });

/** What a window that had organization A open finds when it starts again. */
function rememberedWindow() {
  localStorage.setItem(TOKEN_KEY, 'access-1');
  localStorage.setItem(USER_KEY, JSON.stringify(ACCOUNT));
  localStorage.setItem(ORGANIZATIONS_KEY, JSON.stringify([ORG_A]));
  localStorage.setItem(SELECTED_ORG_KEY, ORG_A.id);
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  resetFirstPaint();
  vi.restoreAllMocks();
});

describe('a remembered start', () => {
  it('opens the remembered organization before the service answers, and reads its database once', async () => {
    // As in the window: the side work waits for the first page.
    holdUntilFirstPaint();
    rememberedWindow();
    const list = held<{ status: number; body: unknown }>();
    const me = held<unknown>();
    core({ ...BASE, auth_me: () => me.promise }, () => list.promise);
    mount();

    // Neither the account check nor the organization list has answered.
    await waitFor(() => expect(open).toBe('org-a'));
    expect(orgs.selectedOrg?.id).toBe('org-a');

    me.release(ACCOUNT);
    await act(async () => {
      const fetched = orgs.fetchOrganizations();
      list.release(orgList([ORG_A]));
      await fetched;
    });
    await waitFor(() => expect(count('get_member_specialty')).toBe(1));

    const switches = sent().filter((c) => c.name === 'switch_organization_database');
    expect(switches.map((c) => c.args?.organizationId)).toEqual(['org-a']);
    // Each read of the organization's database: once, and only after it was open.
    const firstSwitch = sent().findIndex((c) => c.name === 'switch_organization_database');
    for (const [command, times] of [
      ['is_setup_complete', 1],
      ['get_practice_profile', 1],
      ['get_member_specialty', 1],
      ['org_name_get_state', 1],
    ] as const) {
      expect(count(command), command).toBe(times);
      expect(sent().findIndex((c) => c.name === command), command).toBeGreaterThan(firstSwitch);
    }
    expect(orgs.activeDbNonce).toBe(1);
  });

  it('a window that stored nothing reads the profile once, from the organization the list names', async () => {
    holdUntilFirstPaint();
    localStorage.setItem(TOKEN_KEY, 'access-1');
    localStorage.setItem(USER_KEY, JSON.stringify(ACCOUNT));
    core(BASE, async () => orgList([ORG_A]));
    mount();
    await waitFor(() => expect(auth.coreSignedIn).toBe(true));
    expect(count('get_practice_profile')).toBe(0);

    await act(async () => orgs.fetchOrganizations());
    await waitFor(() => expect(count('get_member_specialty')).toBe(1));
    const firstSwitch = sent().findIndex((c) => c.name === 'switch_organization_database');
    expect(firstSwitch).toBeGreaterThanOrEqual(0);
    for (const command of ['get_practice_profile', 'get_member_specialty']) {
      expect(count(command), command).toBe(1);
      expect(sent().findIndex((c) => c.name === command), command).toBeGreaterThan(firstSwitch);
    }
  });

  it('a refused session signs out and closes the organization it opened early', async () => {
    rememberedWindow();
    const refresh = held<unknown>();
    core(
      {
        ...BASE,
        auth_me: new CommandError({ code: 'AUTH_SESSION_EXPIRED', text: 'AUTH_SESSION_EXPIRED' }),
        // The core raises this refusal with its code as its whole text.
        auth_refresh: () => refresh.promise.then(() => Promise.reject(new CommandError({ code: 'REFUSED', text: 'REFRESH_REJECTED' }))),
      },
      async () => orgList([ORG_A]),
    );
    mount();
    await waitFor(() => expect(open).toBe('org-a'));

    refresh.release(null);
    await waitFor(() => expect(auth.isAuthenticated).toBe(false));
    await waitFor(() => expect(open).toBeNull());
    expect(orgs.selectedOrg).toBeNull();
    expect(localStorage.getItem(SELECTED_ORG_KEY)).toBeNull();
  });

  it('a person the core does not remember is not opened early: the service signs them in first', async () => {
    rememberedWindow();
    const me = held<unknown>();
    core({ ...BASE, load_remembered_session: null, auth_me: () => me.promise }, async () => orgList([ORG_A]));
    mount();
    await waitFor(() => expect(count('load_remembered_session')).toBe(1));
    expect(count('switch_organization_database')).toBe(0);

    await act(async () => me.release(ACCOUNT));
    await waitFor(() => expect(open).toBe('org-a'));
  });
});
