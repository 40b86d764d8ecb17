// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), openExternal: vi.fn() }));

import { invoke } from '../lib/bridge';
import { setActiveLanguage } from '../i18n/language';
import { translatorFor } from '../i18n/lookup';
import { translateCoreError } from '../i18n/coreErrors';
import { CommandError } from '../lib/commandError';
import { AUTH_CODE_PREFIX, CloudResponse, PlatformError, cloudRequest, describeCloudError } from '../lib/cloud';
import { listMembers, mirrorRowOf, toOrganizationList } from '../lib/cloudOrganizations';
import { primarySpecialty, specialtyListFor, SPECIALTIES } from '../lib/specialties';
import {
  OAUTH_STATE_KEY,
  PROCESSED_CODES_KEY,
  addressesOf,
  browserSignInUrl,
  checkHandoffAddress,
  newOAuthState,
  permissionsForRole,
  readSignInData,
  toAuthUser,
  userHasPermission,
} from '../state/authModel';
import { formatCountdown, passwordStrongEnough, registerFailureKey, remainingWait, signInErrorText, signUpProblem } from './signInRules';
import { INITIAL_SETUP_FORM, brandingFromSetupForm, isMissingCommand, parseTaxRate } from './setupForm';
import { failureKind, formatBackupStamp, readAppliedRestore, readBackup, startupFailureText, versionSuffix } from './recovery';
import { logoDataUrl, LOGO_MAX_BYTES } from './LogoUploadField';
import { stepsFromLists } from './GettingStarted';
import { selectionFailureText } from './OrganizationChoice';
import { OrgErrorCode } from '../lib/cloud';

const invokeMock = vi.mocked(invoke);
const en = translatorFor('en');
const es = translatorFor('es');

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  invokeMock.mockReset();
  setActiveLanguage('en');
});
afterEach(() => vi.restoreAllMocks());

describe('browser sign-in hand-off', () => {
  const NOW = 1_700_000_000_000;
  const storeState = (state: string, age: number) =>
    localStorage.setItem(OAUTH_STATE_KEY, JSON.stringify({ state, timestamp: NOW - age }));

  it('accepts a matching fresh state, consumes it and remembers the code', () => {
    storeState('abc', 1000);
    expect(checkHandoffAddress('talvenora://auth?code=C1&state=abc', NOW)).toEqual({ kind: 'exchange', code: 'C1' });
    expect(localStorage.getItem(OAUTH_STATE_KEY)).toBeNull();
    expect(JSON.parse(sessionStorage.getItem(PROCESSED_CODES_KEY)!)).toEqual(['C1']);
  });

  it.each([
    ['not text', 42, 'AUTH_DEEP_LINK_INVALID', true],
    ['not a URL', 'talvenora auth', 'AUTH_DEEP_LINK_MALFORMED', true],
    ['without state', 'talvenora://auth?code=C1', 'AUTH_STATE_MISSING', true],
    ['a state 301 s old', 'talvenora://auth?code=C1&state=abc', 'AUTH_SESSION_EXPIRED', false],
    ['another state', 'talvenora://auth?code=C1&state=xyz', 'AUTH_CSRF_FAILED', false],
    ['no code', 'talvenora://auth?state=abc', 'AUTH_CODE_MISSING', false],
  ])('refuses %s', (_name, address, code, stateKept) => {
    storeState('abc', _name === 'a state 301 s old' ? 301_000 : 0);
    expect(checkHandoffAddress(address, NOW)).toEqual({ kind: 'error', code });
    expect(localStorage.getItem(OAUTH_STATE_KEY) !== null).toBe(stateKept);
  });

  it('passes the web site error through decoded, and ignores one of the last five codes', () => {
    storeState('abc', 0);
    expect(checkHandoffAddress('talvenora://auth?error=access%20denied%20by%20user', NOW)).toEqual({
      kind: 'error',
      message: 'access denied by user',
    });
    sessionStorage.setItem(PROCESSED_CODES_KEY, JSON.stringify(['a', 'b', 'C1']));
    expect(checkHandoffAddress('talvenora://auth?code=C1&state=abc', NOW)).toEqual({ kind: 'ignore' });
  });

  it('keeps the last five codes only', () => {
    for (let i = 1; i <= 7; i += 1) {
      storeState('s', 0);
      checkHandoffAddress(`talvenora://auth?code=K${i}&state=s`, NOW);
    }
    expect(JSON.parse(sessionStorage.getItem(PROCESSED_CODES_KEY)!)).toEqual(['K3', 'K4', 'K5', 'K6', 'K7']);
  });

  it('writes a 64-hex state and the login address with the call-back as its redirect', () => {
    const state = newOAuthState((b) => b.fill(0xab));
    expect(state).toBe('ab'.repeat(32));
    const url = new URL(browserSignInUrl('https://site.example/', state));
    expect(url.origin + url.pathname).toBe('https://site.example/login');
    expect(url.searchParams.get('app')).toBe('talvenora');
    expect(url.searchParams.get('redirect')).toBe(`https://site.example/auth/desktop-callback?app=talvenora&state=${state}`);
    expect(addressesOf(['a', 'b'])).toEqual(['a', 'b']);
    expect(addressesOf('a')).toEqual(['a']);
    expect(addressesOf(null)).toEqual([]);
  });
});

describe('the signed-in account', () => {
  it('reads the service record, with role permissions', () => {
    const user = toAuthUser({ id: 'u-1', email: 'a@b.co', firstName: 'Ana', systemRole: 'nurse', preferredLanguage: 'es', googleId: 'g' });
    expect(user).toMatchObject({ id: 'u-1', role: 'nurse', preferredLanguage: 'es', hasGoogleAccount: true, lastName: null });
    expect(userHasPermission(user, 'records:create')).toBe(true);
    expect(userHasPermission(user, 'billing:view')).toBe(false);
    expect(toAuthUser({ id: 'u-1', preferredLanguage: 'fr' })).toBeNull();
    expect(toAuthUser({ id: 'u-2', email: 'x@y.z', preferredLanguage: 'fr' })?.preferredLanguage).toBeNull();
    expect(permissionsForRole('admin')).toEqual(['all']);
    expect(permissionsForRole('unknown-role')).toEqual(['patients:view', 'appointments:view']);
  });

  it('accepts a sign-in answer only with a user object and both tokens as text', () => {
    const user = { id: 'u', email: 'e@x.io' };
    expect(readSignInData({ user, accessToken: 'a', refreshToken: 'r' })?.refreshToken).toBe('r');
    expect(readSignInData({ user, accessToken: 'a' })).toBeNull();
    expect(readSignInData({ user: 'u', accessToken: 'a', refreshToken: 'r' })).toBeNull();
  });
});

describe('cloud requests and their failures', () => {
  it('sends through qf_api_request with only text headers, and turns a time-out into AUTH_TIMEOUT', async () => {
    invokeMock.mockResolvedValueOnce({ status: 201, body: '{"ok":1}' });
    const response = await cloudRequest('/auth/login', { method: 'post', headers: { A: 'x', B: 5 }, body: '{}' });
    expect(invokeMock).toHaveBeenCalledWith('qf_api_request', {
      req: { url: '/auth/login', method: 'POST', headers: { A: 'x' }, timeoutMs: 15000, body: '{}' },
    });
    expect(response.ok).toBe(true);
    expect(response.json()).toEqual({ ok: 1 });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValueOnce(new CommandError({ code: 'REQUEST_TIMEOUT', text: 'Request timeout: operation timed out' }));
    await expect(cloudRequest('/x')).rejects.toMatchObject({ message: `${AUTH_CODE_PREFIX}AUTH_TIMEOUT` });
    // Only the code says the request timed out: words that mention one under another code pass through.
    const refused = new CommandError({ code: 'NETWORK_ERROR', text: 'Network error: connection timeout' });
    invokeMock.mockRejectedValueOnce(refused);
    await expect(cloudRequest('/x')).rejects.toBe(refused);
  });

  it('names the operation, status, code and server message', () => {
    expect(new PlatformError('listMembers', 500).message).toBe('listMembers failed (HTTP 500)');
    expect(new PlatformError('login', 401, 'INVALID_CREDENTIALS', 'Bad').message).toBe('login failed (HTTP 401 - INVALID_CREDENTIALS: Bad)');
  });

  it.each([
    [new PlatformError('x', 400, 'E', 'Admins cannot promote members to admin. Only owners can.'), 'en', 'Only the owner can make someone an admin.'],
    [new PlatformError('x', 401, 'INVALID_CREDENTIALS', 'nope'), 'en', 'The email or password is incorrect.'],
    [new PlatformError('x', 429), 'en', 'Too many requests. Wait a moment and try again.'],
    [new PlatformError('x', 401), 'en', 'Authentication session expired. Please try logging in again.'],
    [new PlatformError('x', 403, 'FORBIDDEN', 'Nope'), 'en', 'You do not have permission to do this.'],
    [new PlatformError('x', 400, 'BAD', 'Name is too long'), 'en', 'Name is too long'],
    [new PlatformError('x', 400, 'BAD', 'Name is too long'), 'es', es('common.errActionFailed')],
    [new PlatformError('x', 500), 'en', 'The action could not be completed. Try again.'],
    [new TypeError('boom'), 'en', 'The action could not be completed. Try again.'],
  ] as const)('describes %s in %s', (error, language, text) => {
    expect(describeCloudError(error, language === 'en' ? en : es, language)).toBe(text);
  });

  it('reads every member page and refuses a partial roster', async () => {
    const pages: Record<number, unknown> = {
      1: { members: Array.from({ length: 500 }, (_, i) => ({ userId: `u${i}`, email: `${i}@x`, role: 'member' })), total: 1200, totalPages: 3 },
      2: { members: Array.from({ length: 500 }, (_, i) => ({ userId: `v${i}`, email: `${i}@y`, role: 'member' })), total: 1200, totalPages: 3 },
      3: { members: Array.from({ length: 200 }, (_, i) => ({ userId: `w${i}`, email: `${i}@z`, role: 'member' })), total: 1200, totalPages: 3 },
    };
    const requested: string[] = [];
    const fetch = async (url: string) => {
      requested.push(url);
      const page = Number(/page=(\d+)/.exec(url)![1]);
      return new CloudResponse(200, JSON.stringify({ success: true, data: pages[page] }));
    };
    const { data } = await listMembers(fetch, 'org-1');
    expect(data.members).toHaveLength(1200);
    expect(requested).toEqual([1, 2, 3].map((p) => `/organizations/org-1/members?limit=500&page=${p}`));

    const short = async (url: string) => {
      const page = Number(/page=(\d+)/.exec(url)![1]);
      const body = page === 1 ? { members: (pages[1] as { members: unknown[] }).members, total: 1200 } : { members: [], total: 1200 };
      return new CloudResponse(200, JSON.stringify({ success: true, data: body }));
    };
    await expect(listMembers(short, 'org-1')).rejects.toThrow(
      'listMembers: received 500 of 1200 members; refusing to replace the mirror with a partial list',
    );
    await expect(listMembers(async () => new CloudResponse(200, '{"success":false}'), 'o')).rejects.toThrow(
      'listMembers: malformed response (success=false on 2xx)',
    );
    await expect(listMembers(async () => new CloudResponse(403, '{"error":{"code":"F","message":"m"}}'), 'o')).rejects.toBeInstanceOf(
      PlatformError,
    );
  });

  it('mirrors a member with the display name or the e-mail, and reads organizations leniently', () => {
    expect(mirrorRowOf({ userId: 'u', email: 'a@b', firstName: ' Ana ', lastName: '', role: 'admin' })).toEqual({
      qf_user_id: 'u',
      email: 'a@b',
      display_name: 'Ana',
      role: 'admin',
      status: 'active',
      sponsored: false,
      is_vip: false,
    });
    expect(mirrorRowOf({ userId: 'u', email: 'a@b', role: 'member' }).display_name).toBe('a@b');
    expect(toOrganizationList([{ id: 'o1', name: 'A', memberCount: 3 }, { name: 'no id' }, 'x']).map((o) => o.id)).toEqual(['o1']);
  });
});

describe('sign-in screen rules', () => {
  it('maps coded errors, sends other texts through the core translation', () => {
    expect(signInErrorText(`${AUTH_CODE_PREFIX}AUTH_CSRF_FAILED`, en, translateCoreError)).toBe(
      'Security validation failed. Please try logging in again.',
    );
    expect(signInErrorText(`${AUTH_CODE_PREFIX}SOMETHING_NEW`, en, translateCoreError)).toBe('Authentication failed');
    expect(signInErrorText(`${AUTH_CODE_PREFIX}AUTH_TIMEOUT`, es, translateCoreError)).toBe(es('auth.errorTimeout'));
    expect(signInErrorText('Account locked by the service', en, translateCoreError)).toBe('Account locked by the service');
  });

  it.each([
    [{ firstName: ' ', lastName: 'B', email: 'a@b.co', password: 'abcdefg1', confirm: 'abcdefg1' }, 'signup.errName'],
    [{ firstName: 'A', lastName: 'B', email: 'a b@c.co', password: 'abcdefg1', confirm: 'abcdefg1' }, 'signup.errEmail'],
    [{ firstName: 'A', lastName: 'B', email: 'a@bco', password: 'abcdefg1', confirm: 'abcdefg1' }, 'signup.errEmail'],
    [{ firstName: 'A', lastName: 'B', email: ' a@b.co ', password: 'abcdefgh', confirm: 'abcdefgh' }, 'signup.errPassword'],
    [{ firstName: 'A', lastName: 'B', email: 'a@b.co', password: 'abcdefg1', confirm: 'abcdefg2' }, 'signup.errMismatch'],
    [{ firstName: 'A', lastName: 'B', email: 'a@b.co', password: 'abcdefg1', confirm: 'abcdefg1' }, null],
  ])('checks a new account form (%#)', (form, expected) => {
    expect(signUpProblem(form)).toBe(expected);
  });

  it('applies the password rule and maps registration refusals by their first code', () => {
    expect(passwordStrongEnough('abcdefg1')).toBe(true);
    expect(passwordStrongEnough('1234567a')).toBe(true);
    expect(passwordStrongEnough('ñññññññ1')).toBe(false);
    expect(registerFailureKey('REGISTER_EMAIL_EXISTS')).toBe('signup.errEmailExists');
    expect(registerFailureKey('REGISTER_BLOCKED')).toBe('signup.errBlocked');
    expect(registerFailureKey('NETWORK_ERROR')).toBe('signup.errNetwork');
    expect(registerFailureKey('REQUEST_TIMEOUT')).toBe('signup.errNetwork');
    // A failure with another code, however its text reads, is the general one.
    expect(registerFailureKey('REGISTER_FAILED')).toBe('signup.errGeneric');
    expect(registerFailureKey('')).toBe('signup.errGeneric');
  });

  it('counts the browser sign-in down from five minutes', () => {
    expect(formatCountdown(remainingWait(0, 0))).toBe('5:00');
    expect(formatCountdown(remainingWait(0, 61_500))).toBe('3:59');
    expect(remainingWait(0, 300_001)).toBe(0);
    expect(formatCountdown(0)).toBe('0:00');
  });
});

describe('first-run set-up', () => {
  it('saves the trimmed name, unset optional fields and a sound tax rate only', () => {
    const record = brandingFromSetupForm({ ...INITIAL_SETUP_FORM, practice_name: '  Clínica  ', city: ' León ', default_tax_rate: '-5' });
    expect(record).toMatchObject({ practice_name: 'Clínica', city: 'León', email: null, default_tax_rate: null, logo_path: null });
    expect(record.primary_color).toBe('#2563eb');
    expect(parseTaxRate('16')).toBe(16);
    expect(parseTaxRate('0')).toBe(0);
    expect(parseTaxRate('abc')).toBeNull();
    expect(parseTaxRate('')).toBeNull();
  });

  it('stores general as the empty list and picks the primary specialty', () => {
    expect(SPECIALTIES).toHaveLength(23);
    expect(specialtyListFor('general')).toEqual([]);
    expect(specialtyListFor('dental')).toEqual(['dental']);
    expect(primarySpecialty(['general', 'pediatrics'])).toBe('pediatrics');
    expect(primarySpecialty([])).toBe('general');
  });

  it('accepts a logo of exactly 500 KB and refuses one byte more', () => {
    expect(logoDataUrl({ mime: 'image/png', base64: 'AA==', byte_len: LOGO_MAX_BYTES })).toEqual({ url: 'data:image/png;base64,AA==' });
    expect(logoDataUrl({ mime: 'image/png', base64: 'AA==', byte_len: LOGO_MAX_BYTES + 1 })).toEqual({ tooLarge: true });
  });

  it('marks a step done only for a non-empty list', () => {
    expect(stepsFromLists([[1], [], null, [1, 2]]).map((s) => s.done)).toEqual([true, false, false, true]);
    expect(stepsFromLists([[], 3, 0, []]).map((s) => s.done)).toEqual([false, true, false, false]);
  });

  describe('the team step', () => {
    const OWNER = { id: 'acct-owner', email: 'Owner@Clinic.mx' };
    const team = (staff: unknown, mirror: unknown, self: { id: string; email: string } | null = OWNER) => stepsFromLists([[], [], [], staff], mirror, self)[3].done;
    it.each([
      ['nobody but the owner', [], [{ qf_user_id: 'acct-owner', email: 'owner@clinic.mx' }], false],
      ['the owner\'s own roster row', [{ id: 's1', email: ' owner@clinic.mx ' }], [], false],
      ['a second member joined the organization', [], [{ qf_user_id: 'acct-owner', email: 'owner@clinic.mx' }, { qf_user_id: 'acct-2', email: 'desk@clinic.mx' }], true],
      ['a roster row of someone else', [{ id: 's1', email: null }], [], true],
      ['an unreadable member list', [], null, false],
    ])('%s: done %s', (_name, staff, mirror, done) => {
      expect(team(staff, mirror)).toBe(done);
    });
    it('counts every roster row when nobody is signed in', () => {
      expect(team([{ id: 's1', email: 'owner@clinic.mx' }], [], null)).toBe(true);
    });
  });

  it('recognises a command this version does not have', () => {
    expect(isMissingCommand(new CommandError({ code: 'COMMAND_NOT_FOUND', text: 'Command create_sample_data not found' }))).toBe(true);
    expect(isMissingCommand(new CommandError({ code: 'SAMPLE_DATA_EXISTS', text: 'Sample data already exists (3 sample patients found).' }))).toBe(false);
  });
});

describe('start-up failure screen', () => {
  const NEWER =
    'Database file was created by a newer Talvenora version (schema v120, this app supports v99). Update Talvenora or restore from a compatible backup.';
  it.each([
    [NEWER, 'newer-version'],
    [`Failed to initialize database: ${NEWER}`, 'newer-version'],
    [`Failed to initialize database: ${NEWER}\n\nThe previous launch also crashed before the UI could load:\npanic`, 'newer-version'],
    ['personal.db is encrypted with a key this device does not have; and file is not a database', 'key-missing'],
    ['x.db cannot be opened as plaintext nor with the configured key', 'key-missing'],
    ['Failed to initialize database: no such column: id', 'other'],
    ['Database initialization timed out after 60 seconds.', 'other'],
  ] as const)('classifies %s', (text, kind) => {
    expect(failureKind(text)).toBe(kind);
  });

  it('says the failure in the reader\'s language, the core\'s own text in English', () => {
    const stored = `Failed to initialize database: ${NEWER}`;
    expect(startupFailureText(stored, 'en')).toBe(stored);
    expect(startupFailureText(stored, 'es')).toBe(
      'No se pudo abrir la base de datos: El archivo de la base de datos lo creó una versión más reciente de Talvenora (esquema v120; esta versión admite v99). Actualice Talvenora o restaure un respaldo compatible.',
    );
    // What the catalogue does not know stays as the core wrote it, after the Spanish opening.
    expect(startupFailureText('Failed to initialize database: no such column: id\n\nThe previous launch also crashed before the UI could load:\npanic', 'es')).toBe(
      'No se pudo abrir la base de datos: no such column: id\n\nThe previous launch also crashed before the UI could load:\npanic',
    );
    expect(startupFailureText('Database initialization timed out after 60 seconds. Check that the app data directory is reachable.', 'es')).toBe(
      'La inicialización de la base de datos tardó más de 60 segundos. Verifique que la carpeta de datos de la aplicación esté accesible.',
    );
    expect(readAppliedRestore({ backup: 'imported_backup_1.db', safety_copy: 'pre_restore_1.db' })).toEqual({
      backup: 'imported_backup_1.db',
      safety_copy: 'pre_restore_1.db',
    });
    expect(readAppliedRestore({ backup: 'b.db', safety_copy: null })).toEqual({ backup: 'b.db', safety_copy: null });
    expect(readAppliedRestore(null)).toBeNull();
  });

  it('shows a fourteen-digit UTC stamp in the local style and anything else as stored', () => {
    expect(formatBackupStamp('20240305143000', 'en', 'UTC')).toBe('Mar 5, 2024, 2:30 PM');
    expect(formatBackupStamp('2024030514', 'en', 'UTC')).toBe('2024030514');
    expect(formatBackupStamp('20240305143000', 'es', 'UTC')).toMatch(/^5 mar 2024/);
    expect(readBackup({ path: '/b.db', taken_at: '20240305143000', size_bytes: 10 })).toEqual({
      path: '/b.db',
      taken_at: '20240305143000',
      size_bytes: 10,
    });
    expect(readBackup(null)).toBeNull();
    expect(versionSuffix('1.2.0')).toBe(' (v1.2.0)');
    expect(versionSuffix(null)).toBe('');
  });
});

describe('organization choice', () => {
  it('names a selection failure', () => {
    expect(selectionFailureText(new OrgErrorCode('ORG_NOT_FOUND'), en)).toBe('Organization not found');
    expect(selectionFailureText(new Error('database locked'), en)).toBe('database locked');
    expect(selectionFailureText('weird', en)).toBe('Failed to select organization');
  });
});
