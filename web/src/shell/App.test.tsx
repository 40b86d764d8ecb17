// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn(), openExternal: vi.fn() }));

import { invoke, listen } from '../lib/bridge';
import { CommandError } from '../lib/commandError';
import { setActiveLanguage } from '../i18n/language';
import { OAUTH_STATE_KEY, TOKEN_KEY, USER_KEY } from '../state/authModel';
import { Root } from './Root';

const invokeMock = vi.mocked(invoke);
const listenMock = vi.mocked(listen);

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
type CloudReply = { status: number; body: unknown };
type CloudRoute = (req: { method: string; url: string; body?: string; headers: Record<string, string> }) => CloudReply | Promise<CloudReply>;

const ACCOUNT = { id: 'u-1', email: 'ana@clinic.test', firstName: 'Ana', lastName: 'Ruiz', systemRole: 'user', preferredLanguage: null };
const ORG = { id: 'org-1', name: 'Clínica Norte', slug: 'clinica-norte', ownerId: 'u-1', role: 'owner', memberCount: 1 };

function core(answers: Record<string, Answer>, cloud?: CloudRoute) {
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === 'qf_api_request' && cloud) {
      const req = args.req as { method: string; url: string; body?: string; headers: Record<string, string> };
      const reply = await cloud(req);
      return { status: reply.status, body: typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body) };
    }
    if (!(command in answers)) throw new CommandError({ code: 'COMMAND_NOT_FOUND', text: `Command ${command} not found`, params: [command] });
    const answer = answers[command];
    const value = typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    if (value instanceof Error) throw value.message;
    return value;
  });
}

/** A cloud service with one organization list and the usual answers. */
type ExtraRoute = (req: Parameters<CloudRoute>[0]) => CloudReply | undefined;

function cloudWith(organizations: unknown[], extra?: ExtraRoute): CloudRoute {
  return async (req) => {
    const handled = extra?.(req);
    if (handled) return handled;
    if (req.method === 'GET' && req.url === '/organizations?appId=talvenora') {
      return { status: 200, body: { success: true, data: { organizations } } };
    }
    if (req.url.includes('/members')) return { status: 200, body: { success: true, data: { members: [], total: 0 } } };
    return { status: 404, body: { success: false, error: { code: 'NOT_FOUND', message: 'No such endpoint' } } };
  };
}

const BASE: Record<string, Answer> = {
  get_startup_error: null,
  get_my_permissions: null,
  set_active_actor: null,
  switch_organization_database: null,
  load_remembered_session: null,
  clear_remembered_session: null,
  save_remembered_session: null,
  sso_handoff_available: true,
  get_member_specialty: { user_id: 'u-1', specialties: '[]' },
  org_name_get_state: { pending: false },
  apply_remote_org_name: false,
};

function storeSession() {
  localStorage.setItem(TOKEN_KEY, 'access-1');
  localStorage.setItem(USER_KEY, JSON.stringify({ id: 'u-1', email: ACCOUNT.email, firstName: 'Ana', lastName: 'Ruiz' }));
  localStorage.setItem('talvenora_welcome_shown', 'true');
}

function calls(command: string) {
  return invokeMock.mock.calls.filter(([name]) => name === command).map(([, args]) => args as Record<string, unknown>);
}

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
  listenMock.mockReset();
  listenMock.mockImplementation(() => () => {});
  window.history.pushState({}, '', '/');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('start-up failure', () => {
  it('shows only the failure screen, with the tips of its kind', async () => {
    core({ ...BASE, get_startup_error: 'Database initialization timed out after 60 seconds.', is_setup_complete: true });
    storeSession();
    render(<Root />);
    expect(await screen.findByText('Talvenora failed to start')).toBeTruthy();
    expect(screen.getByText('Database initialization timed out after 60 seconds.')).toBeTruthy();
    expect(screen.getByText('Click Retry once. Transient file locks usually clear within a few seconds.')).toBeTruthy();
    expect(screen.queryByRole('complementary', { name: 'Main navigation' })).toBeNull();
    expect(calls('auth_me')).toEqual([{ token: 'access-1' }]);
  });

  it('explains a missing key, says plainly when this version cannot recover, and never crashes', async () => {
    core({ ...BASE, get_startup_error: 'personal.db is encrypted with a key this device does not have' });
    render(<Root />);
    expect(await screen.findByText(/cannot unlock or restore the database from this screen yet/)).toBeTruthy();
    expect(screen.getByText(/This computer holds no recovery data for that key/)).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Sign in and unlock' })).toBeNull();
  });

  it('with recovery data and a backup, hides the backup while the saved sign-in is tried, then offers it', async () => {
    let finishAttempt: (value: unknown) => void = () => {};
    core({
      ...BASE,
      get_startup_error: 'x.db cannot be opened as plaintext nor with the configured key',
      has_database_recovery: true,
      find_database_backup: { path: '/data/backup.db', taken_at: '20240305143000', size_bytes: 1 },
      recover_database_key_with_session: () => new Promise((resolve) => (finishAttempt = resolve)),
      recover_database_key_with_account: new Error('Sign-in failed (HTTP 401).'),
    });
    render(<Root />);
    expect(await screen.findByText('Unlocking with your saved sign-in...')).toBeTruthy();
    expect(screen.queryByText('Restore from your last backup')).toBeNull();
    await waitFor(() => expect(calls('recover_database_key_with_session')).toHaveLength(1));
    await act(async () => finishAttempt(null));
    expect(await screen.findByText('Restore from your last backup')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Email'), { target: { value: ' ana@clinic.test ' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'pw' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign in and unlock' }));
    expect(await screen.findByText('Sign-in failed (HTTP 401).')).toBeTruthy();
    expect(calls('recover_database_key_with_account')).toEqual([{ email: 'ana@clinic.test', password: 'pw' }]);
  });
});

describe('signed out', () => {
  it.each(['/', '/patients', '/settings?tab=profile'])('sends %s to the sign-in screen', async (path) => {
    core({ ...BASE, is_setup_complete: true, get_branding: null });
    window.history.pushState({}, '', path);
    render(<Root />);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    await waitFor(() => expect(window.location.pathname).toBe('/login'));
    expect(screen.queryByRole('complementary', { name: 'Main navigation' })).toBeNull();
  });

  it('signs in with a password, remembers the session in the core only, opens the one organization', async () => {
    const cloud = cloudWith([ORG], (req) =>
      req.url === '/auth/login'
        ? { status: 200, body: { success: true, data: { user: ACCOUNT, accessToken: 'access-2', refreshToken: 'refresh-2' } } }
        : undefined,
    );
    core({ ...BASE, is_setup_complete: true, get_branding: { practice_name: 'Clínica Norte', primary_color: '#0d9488' }, auth_me: ACCOUNT }, cloud);
    localStorage.setItem('talvenora_welcome_shown', 'true');
    render(<Root />);
    fireEvent.change(await screen.findByLabelText('Email'), { target: { value: 'ana@clinic.test' } });
    fireEvent.change(screen.getByLabelText('Password'), { target: { value: 'secret-1' } });
    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    expect(await screen.findByRole('complementary', { name: 'Main navigation' }, { timeout: 3000 })).toBeTruthy();
    expect(calls('save_remembered_session')).toEqual([{ refreshToken: 'refresh-2', userJson: expect.stringContaining('"id":"u-1"') }]);
    expect(calls('switch_organization_database')).toContainEqual({ organizationId: 'org-1' });
    expect(localStorage.getItem(TOKEN_KEY)).toBe('access-2');
    const stored = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    expect(stored).not.toContain('refresh-2');
    expect(calls('set_active_actor')).toContainEqual({ userId: 'u-1' });
  });

  it('shows refused credentials in the current language', async () => {
    localStorage.setItem('language', 'es');
    setActiveLanguage('es');
    const cloud = cloudWith([], (req) =>
      req.url === '/auth/login' ? { status: 401, body: { success: false, error: { code: 'INVALID_CREDENTIALS', message: 'Bad' } } } : undefined,
    );
    core({ ...BASE, is_setup_complete: false }, cloud);
    render(<Root />);
    fireEvent.change(await screen.findByLabelText('Correo electrónico'), { target: { value: 'a@b.co' } });
    fireEvent.change(screen.getByLabelText('Contraseña'), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Iniciar sesión' }));
    expect(await screen.findByText('El correo o la contraseña no son correctos.')).toBeTruthy();
    expect(calls('auth_me')).toEqual([]);
  });

  it('exchanges a browser sign-in hand-off once, however often it is delivered', async () => {
    const handlers: ((e: { event: string; payload: unknown }) => void)[] = [];
    listenMock.mockImplementation((event: string, handler: (e: { event: string; payload: unknown }) => void) => {
      if (event === 'deep-link://new-url') handlers.push(handler);
      return () => {};
    });
    localStorage.setItem(OAUTH_STATE_KEY, JSON.stringify({ state: 's1', timestamp: Date.now() }));
    localStorage.setItem('talvenora_welcome_shown', 'true');
    const address = 'talvenora://auth?code=CODE-1&state=s1';
    core(
      {
        ...BASE,
        'plugin:deep-link|get_current': [address],
        is_setup_complete: true,
        get_branding: null,
        exchange_desktop_code: { user: ACCOUNT, accessToken: 'access-3', refreshToken: 'refresh-3' },
      },
      cloudWith([]),
    );
    render(<Root />);
    await waitFor(() => expect(handlers.length).toBeGreaterThan(0));
    act(() => handlers.forEach((h) => h({ event: 'deep-link://new-url', payload: address })));
    expect(await screen.findByRole('complementary', { name: 'Main navigation' }, { timeout: 3000 })).toBeTruthy();
    expect(calls('exchange_desktop_code')).toEqual([{ code: 'CODE-1' }]);
  });
});

describe('signed in', () => {
  it('refreshes an expired access token with the remembered refresh token without showing sign-in', async () => {
    storeSession();
    core(
      {
        ...BASE,
        is_setup_complete: true,
        get_branding: null,
        auth_me: new Error('AUTH_SESSION_EXPIRED'),
        load_remembered_session: { refresh_token: 'refresh-9', user_json: JSON.stringify(ACCOUNT) },
        auth_refresh: { user: ACCOUNT, accessToken: 'access-10', refreshToken: 'refresh-10' },
      },
      cloudWith([]),
    );
    render(<Root />);
    expect(await screen.findByRole('complementary', { name: 'Main navigation' })).toBeTruthy();
    await waitFor(() => expect(localStorage.getItem(TOKEN_KEY)).toBe('access-10'));
    expect(calls('auth_refresh')).toEqual([{ refreshToken: 'refresh-9' }]);
    expect(calls('save_remembered_session')).toEqual([{ refreshToken: 'refresh-10', userJson: expect.any(String) }]);
    expect(screen.queryByRole('heading', { name: 'Welcome' })).toBeNull();
  });

  it('signs out when the refresh is rejected', async () => {
    storeSession();
    core(
      {
        ...BASE,
        is_setup_complete: true,
        auth_me: new Error('AUTH_SESSION_EXPIRED'),
        load_remembered_session: { refresh_token: 'refresh-9', user_json: '{}' },
        auth_refresh: new Error('REFRESH_REJECTED'),
      },
      cloudWith([]),
    );
    render(<Root />);
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
  });

  it('runs the first-run set-up to the end and reaches the layout', async () => {
    storeSession();
    core(
      {
        ...BASE,
        is_setup_complete: false,
        auth_me: ACCOUNT,
        save_practice_profile: null,
        set_member_specialty: null,
        save_branding: null,
        get_branding: { practice_name: 'Clínica Sur', primary_color: '#2563eb' },
      },
      cloudWith([]),
    );
    render(<Root />);
    const name = await screen.findByLabelText('Practice Name *', {}, { timeout: 3000 });
    const next = () => screen.getByRole('button', { name: 'Continue' });
    expect((next() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: '   ' } });
    expect((next() as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(name, { target: { value: ' Clínica Sur ' } });
    fireEvent.change(screen.getByLabelText('Practice type'), { target: { value: 'dental' } });
    // Enter pressed twice in a row: one save.
    const practiceForm = next().closest('form')!;
    fireEvent.submit(practiceForm);
    fireEvent.submit(practiceForm);
    expect(await screen.findByRole('heading', { name: 'Brand Colors' })).toBeTruthy();
    expect(calls('save_practice_profile')).toEqual([{ specialties: ['dental'], toothNumbering: 'fdi' }]);
    expect(calls('set_member_specialty')).toEqual([{ userId: 'u-1', specialties: ['dental'] }]);
    fireEvent.click(next());
    expect(await screen.findByRole('heading', { name: 'Contact Information' })).toBeTruthy();
    expect((screen.getByLabelText('Email (optional)') as HTMLInputElement).value).toBe(ACCOUNT.email);
    fireEvent.change(screen.getByLabelText('Tax rate (%)'), { target: { value: '-5' } });
    const contactForm = next().closest('form')!;
    fireEvent.submit(contactForm);
    fireEvent.submit(contactForm);
    expect(await screen.findByRole('heading', { name: 'Load sample data?' })).toBeTruthy();
    expect(calls('save_branding')).toHaveLength(1);
    expect(calls('save_branding')[0].branding).toMatchObject({ practice_name: 'Clínica Sur', email: ACCOUNT.email, default_tax_rate: null });
    fireEvent.click(screen.getByRole('button', { name: 'Load sample data' }));
    // This core has no sample data command: set-up completes all the same and says why.
    expect(await screen.findByRole('complementary', { name: 'Main navigation' })).toBeTruthy();
    expect(await screen.findByText(/cannot create sample data yet/)).toBeTruthy();
  });

  it('checks the set-up again for the organization opened at sign-in, showing nothing of the frame meanwhile', async () => {
    storeSession();
    let open: string | null = null;
    const waiting: ((done: boolean) => void)[] = [];
    core(
      {
        ...BASE,
        auth_me: ACCOUNT,
        get_branding: null,
        switch_organization_database: (args: Record<string, unknown>) => {
          open = (args.organizationId as string | null) ?? null;
          return null;
        },
        is_setup_complete: () => (open === null ? true : new Promise<boolean>((resolve) => waiting.push(resolve))),
      },
      cloudWith([ORG]),
    );
    render(<Root />);
    await waitFor(() => expect(waiting.length).toBeGreaterThan(0));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
    });
    expect(screen.queryByRole('complementary', { name: 'Main navigation' })).toBeNull();
    expect(screen.getByRole('status').textContent).toContain('Loading...');
    await act(async () => waiting.forEach((answer) => answer(false)));
    expect(await screen.findByRole('heading', { name: 'Practice Information' })).toBeTruthy();
    expect(screen.queryByRole('complementary', { name: 'Main navigation' })).toBeNull();
  });

  it('selects the organization of the list only once its database is open', async () => {
    storeSession();
    let open: string | null = null;
    let finishSwitch: () => void = () => {};
    core(
      {
        ...BASE,
        auth_me: ACCOUNT,
        get_branding: null,
        switch_organization_database: (args: Record<string, unknown>) => {
          const id = (args.organizationId as string | null) ?? null;
          if (id === null) {
            open = null;
            return null;
          }
          return new Promise((resolve) => (finishSwitch = () => ((open = id), resolve(null))));
        },
        // The personal database is set up; the organization's is new.
        is_setup_complete: () => open === null,
      },
      cloudWith([ORG]),
    );
    render(<Root />);
    await waitFor(() => expect(calls('switch_organization_database')).toContainEqual({ organizationId: 'org-1' }));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 50));
      finishSwitch();
    });
    expect(await screen.findByRole('heading', { name: 'Practice Information' })).toBeTruthy();
    expect(localStorage.getItem('talvenora_selected_org')).toBe('org-1');
  });

  it('asks which organization to use when there are several and none is stored', async () => {
    storeSession();
    const second = { ...ORG, id: 'org-2', name: 'Clínica Sur', slug: 'clinica-sur', role: 'admin' };
    core({ ...BASE, is_setup_complete: true, get_branding: null, auth_me: ACCOUNT }, cloudWith([ORG, second]));
    render(<Root />);
    expect(await screen.findByRole('heading', { name: 'Select Organization' })).toBeTruthy();
    const continueButton = screen.getByRole('button', { name: 'Continue' }) as HTMLButtonElement;
    expect(continueButton.disabled).toBe(true);
    fireEvent.click(screen.getByRole('radio', { name: /Clínica Sur/ }));
    expect(continueButton.disabled).toBe(false);
    expect(within(screen.getByRole('radio', { name: /Clínica Sur/ }).closest('label')!).getByText('Admin')).toBeTruthy();
    expect(calls('switch_organization_database')).toContainEqual({ organizationId: null });
  });

  it('holds a shared organization at the encryption gate until the core has the key; a one-member one never sees it', async () => {
    storeSession();
    let answerStatus: (bootstrapped: boolean) => void = () => {};
    core(
      {
        ...BASE,
        is_setup_complete: true,
        get_branding: null,
        auth_me: ACCOUNT,
        crypto_bootstrap_status: () => new Promise((resolve) => (answerStatus = (b) => resolve({ bootstrapped: b }))),
      },
      cloudWith([{ ...ORG, memberCount: 2 }]),
    );
    render(<Root />);
    expect(await screen.findByRole('heading', { name: 'Set up end-to-end encryption' })).toBeTruthy();
    expect(screen.queryByRole('complementary', { name: 'Main navigation' })).toBeNull();
    // The gate's heading shows before its effect asks the core; answer only once it has asked.
    await waitFor(() => expect(calls('crypto_bootstrap_status')).toHaveLength(1));
    await act(async () => answerStatus(true));
    expect(await screen.findByRole('complementary', { name: 'Main navigation' })).toBeTruthy();
    expect(calls('crypto_bootstrap_status')).toHaveLength(1);

    cleanup();
    invokeMock.mockClear();
    core({ ...BASE, is_setup_complete: true, get_branding: null, auth_me: ACCOUNT }, cloudWith([ORG]));
    render(<Root />);
    expect(await screen.findByRole('complementary', { name: 'Main navigation' })).toBeTruthy();
    expect(calls('crypto_bootstrap_status')).toHaveLength(0);
  });

  it('signs out from the user menu: storage cleared, the core told, the refresh token revoked', async () => {
    storeSession();
    const cloudCalls: string[] = [];
    core(
      {
        ...BASE,
        is_setup_complete: true,
        get_branding: null,
        auth_me: ACCOUNT,
        load_remembered_session: { refresh_token: 'refresh-7', user_json: '{}' },
      },
      cloudWith([], (req) => {
        cloudCalls.push(`${req.method} ${req.url} ${req.body ?? ''}`);
        return req.url === '/auth/logout' ? { status: 200, body: { success: true } } : undefined;
      }),
    );
    render(<Root />);
    fireEvent.click(await screen.findByRole('button', { name: /Ana/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));
    expect(await screen.findByRole('heading', { name: 'Welcome' })).toBeTruthy();
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
    expect(localStorage.getItem(USER_KEY)).toBeNull();
    await waitFor(() => expect(cloudCalls).toContain('POST /auth/logout {"refreshToken":"refresh-7"}'));
    expect(calls('clear_remembered_session')).toContainEqual({ signOut: true });
  });

  it('keeps what was typed on the sign-in screen while the sign-out goes back to the personal database', async () => {
    storeSession();
    let leave: () => void = () => {};
    core(
      {
        ...BASE,
        is_setup_complete: true,
        get_branding: null,
        auth_me: ACCOUNT,
        // The switch back to the personal database answers only when the test lets it.
        switch_organization_database: (args: Record<string, unknown>) =>
          args.organizationId === null ? new Promise((resolve) => (leave = () => resolve(null))) : null,
      },
      cloudWith([ORG]),
    );
    render(<Root />);
    fireEvent.click(await screen.findByRole('button', { name: /Ana/ }));
    fireEvent.click(screen.getByRole('menuitem', { name: 'Logout' }));
    await waitFor(() => expect(calls('switch_organization_database')).toContainEqual({ organizationId: null }));
    fireEvent.change(await screen.findByLabelText('Email'), { target: { value: ACCOUNT.email } });
    await act(async () => leave());
    await waitFor(() => expect(calls('is_setup_complete').length).toBeGreaterThan(1));
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    expect((screen.getByLabelText('Email') as HTMLInputElement).value).toBe(ACCOUNT.email);
  });
});
