// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), openExternal: vi.fn() }));

import { invoke } from '../lib/bridge';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { ToastProvider } from '../components/Toast';
import { BrandingProvider } from './BrandingProvider';
import { AuthProvider, useAuth, type AuthContextValue } from './AuthProvider';
import { OrganizationProvider, useOrganization, type OrganizationContextValue } from './OrganizationProvider';
import { TOKEN_KEY, USER_KEY } from './authModel';
import { LoginPage } from '../startup/LoginPage';
import { resetRestorePending, restoreIsPending } from '../lib/restorePending';
import { CommandError } from '../lib/commandError';
import { firstPaintDone, holdUntilFirstPaint, markFirstPageDrawn, resetFirstPaint } from './firstPaint';

const invokeMock = vi.mocked(invoke);

type Req = { method: string; url: string; body?: string };
type Reply = { status: number; body: unknown };

const ACCOUNT = { id: 'u-1', email: 'ana@clinic.test', firstName: 'Ana', lastName: 'Ruiz', preferredLanguage: 'en' };
const ORG_A = { id: 'org-a', name: 'Norte', slug: 'norte', ownerId: 'u-1', role: 'owner', memberCount: 2 };
const ORG_B = { id: 'org-b', name: 'Sur', slug: 'sur', ownerId: 'u-1', role: 'admin', memberCount: 3 };

let cloudRequests: Req[] = [];

function core(answers: Record<string, unknown>, cloud: (req: Req) => Reply | Promise<Reply>) {
  cloudRequests = [];
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === 'qf_api_request') {
      const req = args.req as Req;
      cloudRequests.push(req);
      const reply = await cloud(req);
      return { status: reply.status, body: JSON.stringify(reply.body) };
    }
    if (!(command in answers)) throw `Command ${command} not found`;
    const answer = answers[command];
    const value = typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
    if (value instanceof CommandError) throw value;
    if (value instanceof Error) throw value.message;
    return value;
  });
}

function calls(command: string) {
  return invokeMock.mock.calls.filter(([name]) => name === command).map(([, args]) => args as Record<string, unknown>);
}

let auth: AuthContextValue;
let orgs: OrganizationContextValue;
function Probe() {
  auth = useAuth();
  orgs = useOrganization();
  return null;
}

function mount(children: React.ReactNode = null) {
  return render(
    <LanguageProvider>
      <BrandingProvider>
        <AuthProvider>
          <OrganizationProvider>
            <ToastProvider>
              <Probe />
              {children}
            </ToastProvider>
          </OrganizationProvider>
        </AuthProvider>
      </BrandingProvider>
    </LanguageProvider>,
  );
}

const BASE = {
  auth_me: ACCOUNT,
  set_active_actor: null,
  switch_organization_database: null,
  load_remembered_session: null,
  clear_remembered_session: null,
  save_remembered_session: null,
  sso_handoff_available: true,
  org_name_get_state: { pending: false },
  apply_remote_org_name: false,
  save_branding: null,
  get_branding: { practice_name: 'Norte', primary_color: '#2563eb' },
};

const orgList = (list: unknown[]): Reply => ({ status: 200, body: { success: true, data: { organizations: list } } });

function signedInStorage() {
  localStorage.setItem(TOKEN_KEY, 'access-1');
  localStorage.setItem(USER_KEY, JSON.stringify(ACCOUNT));
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('organization name', () => {
  async function withOrganization(cloud: (req: Req) => Reply | undefined, answers: Record<string, unknown> = {}) {
    signedInStorage();
    core({ ...BASE, ...answers }, (req) => cloud(req) ?? orgList([ORG_A]));
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    await act(async () => orgs.fetchOrganizations());
    expect(orgs.selectedOrg?.id).toBe('org-a');
    cloudRequests = [];
  }

  it('refuses the same name with blanks around it and sends nothing', async () => {
    await withOrganization(() => undefined);
    await expect(orgs.renameOrganization('org-a', '  Norte  ')).resolves.toBe(false);
    await expect(orgs.renameOrganization('org-a', '   ')).resolves.toBe(false);
    expect(cloudRequests).toEqual([]);
  });

  it('puts the old name back and stops retrying when the service forbids the rename', async () => {
    await withOrganization((req) => (req.method === 'PUT' ? { status: 403, body: { success: false } } : undefined), {
      org_name_clear_pending: null,
      org_sync_failed_notify: true,
    });
    let answer: boolean | undefined;
    await act(async () => {
      answer = await orgs.renameOrganization('org-a', 'Norte Dos');
    });
    expect(answer).toBe(false);
    expect(orgs.selectedOrg?.name).toBe('Norte');
    expect(orgs.error).toBe('You no longer have permission to rename this organization.');
    expect(calls('org_name_clear_pending')).toEqual([{ orgId: 'org-a' }]);
    expect(calls('org_sync_failed_notify')[0]).toMatchObject({ userId: 'u-1', orgId: 'org-a', forbidden: true });
    expect(JSON.parse(cloudRequests[0].body!)).toMatchObject({ name: 'Norte Dos' });
  });

  it('keeps a failed rename pending and notifies from the fifth attempt', async () => {
    await withOrganization((req) => (req.method === 'PUT' ? { status: 500, body: {} } : undefined), {
      org_name_get_state: { pending: false, attempts: 4 },
      org_name_set_pending: null,
      org_sync_failed_notify: true,
    });
    await act(async () => {
      await orgs.renameOrganization('org-a', 'Norte Dos');
    });
    expect(orgs.orgNamePushPending).toBe(true);
    expect(calls('org_name_set_pending')).toEqual([
      { orgId: 'org-a', shadowName: 'Norte Dos', savedAt: expect.any(String), attempts: 5 },
    ]);
    expect(calls('org_sync_failed_notify')[0]).toMatchObject({ forbidden: false, title: 'Organization name not synced' });
  });

  it('takes the name the service answers and writes it into the branding', async () => {
    await withOrganization((req) =>
      req.method === 'PUT'
        ? { status: 200, body: { success: true, data: { id: 'org-a', name: 'Norte S.C.', nameUpdatedAt: '2025-01-01T00:00:00Z' } } }
        : undefined,
    { org_name_clear_pending: null, org_sync_failed_clear: 0 });
    await act(async () => {
      await orgs.renameOrganization('org-a', 'Norte Dos');
    });
    expect(orgs.selectedOrg).toMatchObject({ name: 'Norte S.C.', nameUpdatedAt: '2025-01-01T00:00:00Z' });
    expect(calls('save_branding')).toContainEqual({ branding: { practice_name: 'Norte S.C.' } });
    expect(calls('org_sync_failed_clear')).toEqual([{ userId: 'u-1', orgId: 'org-a' }]);
  });
});

describe('organization list', () => {
  it('closes the database of an organization that dropped the member, once', async () => {
    signedInStorage();
    let list: unknown[] = [ORG_A, ORG_B];
    localStorage.setItem('talvenora_selected_org', 'org-b');
    core(BASE, () => orgList(list));
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    await act(async () => orgs.fetchOrganizations());
    expect(orgs.selectedOrg?.id).toBe('org-b');
    list = [ORG_A];
    await act(async () => {
      await orgs.revalidateOrganizations();
    });
    expect(orgs.selectedOrg).toBeNull();
    expect(orgs.accessEndedOrgName).toBe('Sur');
    expect(localStorage.getItem('talvenora_selected_org')).toBeNull();
    expect(calls('switch_organization_database').at(-1)).toEqual({ organizationId: null });
    act(() => orgs.clearAccessEnded());
    await act(async () => {
      await orgs.revalidateOrganizations();
    });
    // The only organization left is adopted; the access-ended alert does not return.
    expect(orgs.selectedOrg?.id).toBe('org-a');
    expect(orgs.accessEndedOrgName).toBeNull();
  });

  it.each([
    ['the only organization', [ORG_A], null],
    ['the remembered one of several', [ORG_A, ORG_B], 'org-a'],
  ])('selects nothing when the database of %s cannot be opened', async (_case, list, remembered) => {
    signedInStorage();
    if (remembered) localStorage.setItem('talvenora_selected_org', remembered);
    core(
      {
        ...BASE,
        switch_organization_database: (args: { organizationId: string | null }) =>
          args.organizationId === 'org-a' ? new Error('file is not a database') : null,
      },
      () => orgList(list),
    );
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    await act(async () => orgs.fetchOrganizations());
    expect(calls('switch_organization_database')).toContainEqual({ organizationId: 'org-a' });
    expect(orgs.selectedOrg).toBeNull();
    expect(localStorage.getItem('talvenora_selected_org')).toBeNull();
    expect(orgs.organizationAlert).toEqual({ kind: 'db-open-failed', orgName: 'Norte' });
  });

  it.each([
    ['the only organization', [ORG_A], null],
    ['the remembered one of several', [ORG_A, ORG_B], 'org-a'],
  ])('raises no alert beside the restart notice when a prepared restore refuses the switch to %s', async (_case, list, remembered) => {
    signedInStorage();
    if (remembered) localStorage.setItem('talvenora_selected_org', remembered);
    core(
      {
        ...BASE,
        switch_organization_database: (args: { organizationId: string | null }) =>
          args.organizationId === 'org-a'
            ? new CommandError({ code: 'RESTORE_PENDING', text: 'RESTORE_PENDING: A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to complete the restore.' })
            : null,
      },
      () => orgList(list),
    );
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    try {
      await act(async () => orgs.fetchOrganizations());
      expect(calls('switch_organization_database')).toContainEqual({ organizationId: 'org-a' });
      expect(restoreIsPending()).toBe(true);
      expect(orgs.organizationAlert).toBeNull();
      // What was remembered is opened again after the restart.
      expect(localStorage.getItem('talvenora_selected_org')).toBe(remembered);
    } finally {
      resetRestorePending();
    }
  });

  it.each([
    ['work in the personal workspace', [{ id: 'p1' }, { id: 'p2' }], [{ id: 'a1' }], 3, { patients: 2, appointments: 1, records: 3 }],
    ['an empty personal workspace', [], [], 0, null],
  ])('says once, when an organization first opens here, what stays in the personal workspace: %s', async (_case, patients, appointments, records, work) => {
    signedInStorage();
    let open: string | null = null;
    core(
      {
        ...BASE,
        switch_organization_database: (args: { organizationId: string | null }) => {
          open = args.organizationId;
          return null;
        },
        get_current_database_info: () => ({ organization_id: open, db_path: 'x' }),
        // Counted in the core: the window never reads the workspace's whole tables.
        get_patients_count: () => (open === null ? patients.length : 0),
        get_appointments_count: () => (open === null ? appointments.length : 0),
        get_records_count: () => (open === null ? records : 0),
      },
      () => orgList([ORG_A]),
    );
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    await act(async () => orgs.fetchOrganizations());
    expect(orgs.selectedOrg?.id).toBe('org-a');
    expect(orgs.organizationAlert).toEqual(work ? { kind: 'personal-work-stays', orgName: 'Norte', work } : null);
    act(() => orgs.clearOrganizationAlert());
    // Back in the personal workspace, and the organization opens again: said already.
    await act(async () => orgs.selectOrganization(null));
    expect(open).toBeNull();
    await act(async () => orgs.fetchOrganizations());
    expect(open).toBe('org-a');
    expect(orgs.organizationAlert).toBeNull();
  });

  it('falls back to the stored list when the service cannot be reached', async () => {
    signedInStorage();
    localStorage.setItem('talvenora_organizations', JSON.stringify([ORG_A]));
    core(BASE, () => {
      throw new CommandError({ code: 'NETWORK_ERROR', text: 'Network error: connection refused', params: ['connection refused'] });
    });
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    let sent = 0;
    await act(async () => {
      await orgs.fetchOrganizations();
      sent = cloudRequests.length;
    });
    expect(orgs.hasFetchedOnce).toBe(true);
    expect(orgs.selectedOrg?.id).toBe('org-a');
    expect(orgs.error).toBe('Could not load your organizations. Check your internet connection and try again.');
    // One retry after a network-like failure.
    expect(sent).toBe(2);
  });
});

describe('session', () => {
  it('stays signed out when the sign-out comes while a password sign-in is in flight', async () => {
    let answerLogin: (reply: Reply) => void = () => {};
    core(BASE, (req) =>
      req.url === '/auth/login' ? new Promise<Reply>((resolve) => (answerLogin = resolve)) : orgList([]),
    );
    mount();
    await waitFor(() => expect(auth.isLoading).toBe(false));
    let done: Promise<void> = Promise.resolve();
    act(() => {
      done = auth.login('ana@clinic.test', 'pw');
    });
    await waitFor(() => expect(cloudRequests.some((r) => r.url === '/auth/login')).toBe(true));
    act(() => void auth.logout());
    await act(async () => {
      answerLogin({ status: 200, body: { success: true, data: { user: ACCOUNT, accessToken: 'a', refreshToken: 'r' } } });
      await done;
    });
    expect(auth.isAuthenticated).toBe(false);
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
    expect(calls('save_remembered_session')).toEqual([]);
  });

  it('lets the core forget a sign-out before a sign-in that follows at once reaches it', async () => {
    const order: string[] = [];
    let answerClear: () => void = () => {};
    const signedIn = { status: 200, body: { success: true, data: { user: ACCOUNT, accessToken: 'a-2', refreshToken: 'r-2' } } };
    core(
      {
        ...BASE,
        auth_me: () => (order.push('auth_me'), ACCOUNT),
        save_remembered_session: (args: { refreshToken: string }) => (order.push(`save ${args.refreshToken}`), null),
        clear_remembered_session: () => {
          order.push('clear');
          return new Promise<null>((resolve) => (answerClear = () => (order.push('cleared'), resolve(null))));
        },
      },
      (req) => (req.url === '/auth/login' ? signedIn : req.url === '/auth/logout' ? { status: 200, body: {} } : orgList([])),
    );
    mount();
    await waitFor(() => expect(auth.isLoading).toBe(false));
    let signedOut: Promise<void> = Promise.resolve();
    act(() => {
      signedOut = auth.logout();
    });
    let again: Promise<void> = Promise.resolve();
    act(() => {
      again = auth.login('ana@clinic.test', 'pw');
    });
    await waitFor(() => expect(order).toContain('clear'));
    // The new sign-in waits for the core to answer the sign-out.
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(order).toEqual(['clear']);
    await act(async () => {
      answerClear();
      await signedOut;
      await again;
    });
    expect(order).toEqual(['clear', 'cleared', 'auth_me', 'save r-2']);
    expect(auth.isAuthenticated).toBe(true);
  });

  it('pushes a language chosen here to the account, then forgets it', async () => {
    signedInStorage();
    localStorage.setItem('language_push_pending', 'es');
    core(BASE, (req) =>
      req.url === '/users/me' ? { status: 200, body: { success: true, data: { user: ACCOUNT } } } : orgList([]),
    );
    mount();
    await waitFor(() => expect(localStorage.getItem('language_push_pending')).toBeNull());
    const push = cloudRequests.find((r) => r.url === '/users/me')!;
    expect(push.method).toBe('PUT');
    expect(JSON.parse(push.body!)).toEqual({ preferredLanguage: 'es' });
    expect(auth.user?.preferredLanguage).toBe('es');
  });

  it('retries a refused request once after refreshing the session', async () => {
    signedInStorage();
    let seen = 0;
    core(
      {
        ...BASE,
        load_remembered_session: { refresh_token: 'r-1', user_json: '{}' },
        auth_refresh: { user: ACCOUNT, accessToken: 'access-2', refreshToken: 'r-2' },
      },
      (req) => {
        if (req.url !== '/notifications') return orgList([]);
        seen += 1;
        return seen === 1 ? { status: 401, body: {} } : { status: 200, body: { success: true, data: [] } };
      },
    );
    mount();
    await waitFor(() => expect(auth.isAuthenticated).toBe(true));
    const response = await act(async () => auth.authFetch('/notifications', { method: 'GET' }));
    expect(response.status).toBe(200);
    expect(calls('auth_refresh')).toEqual([{ refreshToken: 'r-1' }]);
    const sent = invokeMock.mock.calls
      .filter(([name, args]) => name === 'qf_api_request' && (args as { req: Req }).req.url === '/notifications')
      .map(([, args]) => (args as { req: { headers: Record<string, string> } }).req.headers.Authorization);
    expect(sent).toEqual(['Bearer access-1', 'Bearer access-2']);
  });
});

describe('remembering', () => {
  it.each([
    ['a new window forgets the session', false, false],
    ['a reload of the window that signed in keeps it', true, true],
  ])('with remembering off, %s', async (_name, sameWindow, kept) => {
    signedInStorage();
    localStorage.setItem('talvenora_remember', '0');
    if (sameWindow) sessionStorage.setItem('talvenora_window_signed_in', '1');
    core(BASE, () => orgList([]));
    mount();
    await waitFor(() => expect(auth.isLoading).toBe(false));
    expect(auth.isAuthenticated).toBe(kept);
    expect(localStorage.getItem(TOKEN_KEY) !== null).toBe(kept);
  });

  it('forgets the remembered session in the core before a sign-in that is not to be remembered', async () => {
    localStorage.setItem('talvenora_remember', '0');
    core(BASE, (req) =>
      req.url === '/auth/login'
        ? { status: 200, body: { success: true, data: { user: ACCOUNT, accessToken: 'a-9', refreshToken: 'r-9' } } }
        : orgList([]),
    );
    mount();
    await waitFor(() => expect(auth.isLoading).toBe(false));
    await act(async () => auth.login('ana@clinic.test', 'pw'));
    expect(auth.isAuthenticated).toBe(true);
    const order = invokeMock.mock.calls.map(([name]) => name).filter((n) => n === 'clear_remembered_session' || n === 'auth_me');
    expect(order).toEqual(['clear_remembered_session', 'auth_me']);
    expect(calls('save_remembered_session')).toEqual([]);
    expect(JSON.stringify({ ...localStorage })).not.toContain('r-9');
  });

  it('holds the side work again for the page a sign-in leads to, long after the window drew its sign-in screen', async () => {
    holdUntilFirstPaint(0);
    await waitFor(() => expect(firstPaintDone()).toBe(true));
    core(BASE, (req) =>
      req.url === '/auth/login'
        ? { status: 200, body: { success: true, data: { user: ACCOUNT, accessToken: 'a-9', refreshToken: 'r-9' } } }
        : orgList([]),
    );
    mount();
    await waitFor(() => expect(auth.isLoading).toBe(false));
    expect(firstPaintDone()).toBe(true);
    try {
      await act(async () => auth.login('ana@clinic.test', 'pw'));
      expect(auth.isAuthenticated).toBe(true);
      expect(firstPaintDone()).toBe(false);
      markFirstPageDrawn();
      expect(firstPaintDone()).toBe(true);
    } finally {
      resetFirstPaint();
    }
  });
});

describe('sign-in screen', () => {
  it('gives up after 30 seconds, and signs out a sign-in that answers later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
    let answerLogin: (reply: Reply) => void = () => {};
    core(BASE, (req) => (req.url === '/auth/login' ? new Promise<Reply>((resolve) => (answerLogin = resolve)) : orgList([])));
    mount(<LoginPage />);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10);
    });
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: 'ana@clinic.test' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(screen.getByRole('button', { name: 'Signing in...' })).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    });
    expect(screen.getByText('Request timed out. Please check your internet connection.')).toBeTruthy();
    await act(async () => {
      answerLogin({ status: 200, body: { success: true, data: { user: ACCOUNT, accessToken: 'a', refreshToken: 'r' } } });
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(auth.isAuthenticated).toBe(false);
    expect(calls('clear_remembered_session')).toContainEqual({ signOut: true });
  });
});
