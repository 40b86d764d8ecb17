import { describe, expect, it } from 'vitest';
import { chooseStartupGate, type GateInput } from './gates';
import { NAV_CATEGORIES, filterNavItemsBySpecialty, pathWithin, visibleCategories } from './navigation';
import { matchesShortcut } from './useKeyboardShortcut';
import { isSwallowedKey } from './windowSetup';
import type { SessionView } from '../state/session';
import { canViewIn } from '../lib/permissions';

const signedIn: SessionView = {
  user: { id: 'u1' },
  restoring: false,
  postLoginSetupRunning: false,
  organizationsLoadingFirstTime: false,
  needsOrganizationChoice: false,
  hasSeveralOrganizations: false,
  organizationId: 'org1',
  databaseGeneration: 1,
};
const ready: GateInput = { startupChecked: true, startupError: null, setupComplete: true, session: signedIn, encryptionPending: false };

describe('chooseStartupGate', () => {
  it.each([
    ['a start-up failure before anything else', { startupError: 'db locked', setupComplete: null, session: { ...signedIn, restoring: true } }, 'startup-failure'],
    ['loading while the failure check runs', { startupChecked: false }, 'loading'],
    ['loading while the set-up check runs', { setupComplete: null }, 'loading'],
    ['loading while the session is restored', { session: { ...signedIn, restoring: true } }, 'loading'],
    ['the post-sign-in set-up', { session: { ...signedIn, postLoginSetupRunning: true } }, 'setting-up'],
    ['sign-in without a user', { session: { ...signedIn, user: null }, setupComplete: false }, 'sign-in'],
    ['sign-in without a user while the set-up check runs', { session: { ...signedIn, user: null }, setupComplete: null }, 'sign-in'],
    ['first-run set-up', { setupComplete: false }, 'first-run'],
    ['the first organization fetch', { session: { ...signedIn, organizationsLoadingFirstTime: true } }, 'loading-organizations'],
    ['the organization choice', { session: { ...signedIn, needsOrganizationChoice: true } }, 'choose-organization'],
    ['the encryption gate', { encryptionPending: true }, 'encryption'],
    ['the main routes', {}, 'main'],
    ['the main routes while no session layer is mounted', { session: null, setupComplete: false }, 'main'],
  ] as const)('shows %s', (_name, change, expected) => {
    expect(chooseStartupGate({ ...ready, ...change } as GateInput)).toBe(expected);
  });
});

describe('navigation', () => {
  const clinical = NAV_CATEGORIES.find((c) => c.id === 'clinical')!.items;
  const paths = (items: readonly { path: string }[]) => items.map((i) => i.path);

  it('shows specialty entries only for their specialties', () => {
    const general = paths(filterNavItemsBySpecialty(clinical, ['general']));
    expect(general).not.toContain('/odontogram');
    expect(general).not.toContain('/growth');
    expect(general).not.toContain('/physio-progress');
    expect(paths(filterNavItemsBySpecialty(clinical, ['general', 'dental']))).toContain('/odontogram');
  });

  it('hides entries a member may not view and categories left empty', () => {
    const permissions = ['patients:view', 'appointments:view'];
    const visible = visibleCategories(['dental'], (p) => canViewIn(permissions, p), () => true);
    const shown = visible.flatMap((c) => paths(c.items));
    for (const hidden of ['/records', '/odontogram', '/growth', '/physio-progress', '/trends', '/treatment-plans', '/documents']) {
      expect(shown).not.toContain(hidden);
    }
    expect(shown).toContain('/patients');
    const noOperations = visibleCategories([], (p) => !['/inventory', '/services', '/billing', '/reports'].includes(p), () => true);
    expect(noOperations.map((c) => c.category.id)).toEqual(['clinical', 'admin']);
  });

  it('matches a path at or below an entry', () => {
    expect(pathWithin('/patients/12', '/patients')).toBe(true);
    expect(pathWithin('/patientsx', '/patients')).toBe(false);
    expect(pathWithin('/patients', '/')).toBe(false);
    expect(pathWithin('/', '/')).toBe(true);
  });
});

describe('keyboard', () => {
  const press = (key: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey', boolean>> = {}, tagName = 'BODY') => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    altKey: false,
    target: { tagName } as unknown as EventTarget,
    ...mods,
  });

  it('matches shortcuts by key and exact modifiers, Ctrl or Cmd alike', () => {
    expect(matchesShortcut(press('K', { ctrlKey: true }), 'k', { ctrl: true })).toBe(true);
    expect(matchesShortcut(press('k', { metaKey: true }), 'k', { ctrl: true })).toBe(true);
    expect(matchesShortcut(press('k', { ctrlKey: true, shiftKey: true }), 'k', { ctrl: true })).toBe(false);
    expect(matchesShortcut(press('p', { ctrlKey: true, shiftKey: true }), 'p', { ctrl: true, shift: true })).toBe(true);
    expect(matchesShortcut(press('k'), 'k', { ctrl: true })).toBe(false);
  });

  it('ignores presses in form fields except Escape', () => {
    expect(matchesShortcut(press('k', { ctrlKey: true }, 'INPUT'), 'k', { ctrl: true })).toBe(false);
    expect(matchesShortcut(press('Escape', {}, 'TEXTAREA'), 'Escape')).toBe(true);
  });

  it.each([
    [press('F12'), true],
    [press('I', { ctrlKey: true, shiftKey: true }), true],
    [press('j', { ctrlKey: true, shiftKey: true }), true],
    [press('u', { ctrlKey: true }), true],
    [press('s', { metaKey: true }), true],
    [press('p', { ctrlKey: true }), true],
    [press('P', { ctrlKey: true, shiftKey: true }), false],
    [press('c', { ctrlKey: true }), false],
    [press('i', { ctrlKey: true }), false],
  ])('swallows developer and browser keys (%#)', (event, expected) => {
    expect(isSwallowedKey(event)).toBe(expected);
  });
});
