import { describe, expect, it } from 'vitest';
import { Permissions, canViewIn, hasPermissionIn, routePermissionFor } from './permissions';

describe('permissions', () => {
  it('has 26 distinct permissions', () => {
    expect(new Set(Object.values(Permissions)).size).toBe(26);
  });

  it.each([
    ['/patients/abc-123', 'patients:view'],
    ['/reminders?x=1', 'appointments:view'],
    ['/documents', 'records:view'],
    ['/settings', null],
    ['/', null],
    ['/constructor', null],
  ])('route %s needs %s', (path, expected) => {
    expect(routePermissionFor(path)).toBe(expected);
  });

  it('grants by list, by "all", or unrestricted', () => {
    expect(hasPermissionIn(null, 'billing:view')).toBe(true);
    expect(hasPermissionIn(['all'], 'billing:view')).toBe(true);
    expect(hasPermissionIn(['patients:view'], 'billing:view')).toBe(false);
    expect(canViewIn(['patients:view'], '/records')).toBe(false);
    expect(canViewIn(['patients:view'], '/patients/1')).toBe(true);
    expect(canViewIn([], '/settings')).toBe(true);
  });
});
