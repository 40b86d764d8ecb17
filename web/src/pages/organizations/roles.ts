// Access roles: named permission sets that apply to every member whose
// position carries the same name.

import type { Translate } from '../../i18n/lookup';
import { POSITIONS, positionLabel } from './roster';

export type Role = {
  id: string;
  name: string;
  description?: string | null;
  permissions: string[];
  color: string;
  is_system: boolean;
};

export type RoleForm = { name: string; description: string; permissions: string[]; color: string };

export const NEW_ROLE_COLOR = '#6B7280';
export const NEW_ROLE_FORM: RoleForm = { name: '', description: '', permissions: [], color: NEW_ROLE_COLOR };

/** The catalogue in its order, less `staff:view` and `settings:view`. */
export const OFFERED_PERMISSIONS: readonly string[] = [
  'patients:view',
  'patients:create',
  'patients:edit',
  'patients:delete',
  'appointments:view',
  'appointments:create',
  'appointments:edit',
  'appointments:delete',
  'records:view',
  'records:create',
  'records:edit',
  'records:delete',
  'prescriptions:view',
  'prescriptions:create',
  'prescriptions:edit',
  'billing:view',
  'billing:create',
  'billing:edit',
  'inventory:view',
  'inventory:manage',
  'staff:manage',
  'settings:manage',
  'reports:view',
  'users:manage',
];

export function permissionLabel(t: Translate, permission: string): string {
  return t(`permissions.${permission}`, permission);
}

/** The roles every practice starts with, by their stored name, with the
 *  description each was created with. */
const SYSTEM_ROLE_DESCRIPTIONS: Readonly<Record<string, string>> = {
  admin: 'Full system administrator with all permissions',
  manager: 'Manager with most permissions except system settings',
  user: 'Regular user with standard permissions',
  readonly: 'Read-only access to view data',
};

/** A role named like a position reads as that position ("nurse" -> "Nurse");
 *  the starting roles read in the interface's language ("readonly" ->
 *  "Read-only"); any other name as the practice typed it. */
export function roleDisplayName(t: Translate, name: string): string {
  const key = name.trim().toLowerCase();
  if ((POSITIONS as readonly string[]).includes(key)) return positionLabel(t, key);
  if (Object.prototype.hasOwnProperty.call(SYSTEM_ROLE_DESCRIPTIONS, key)) return t(`settings.systemRoleName.${key}`, name);
  return name;
}

/** A starting role's description in the interface's language while it is the
 *  one it was created with; a description the practice wrote stays as written. */
export function roleDescription(t: Translate, role: Pick<Role, 'name' | 'description' | 'is_system'>): string {
  const description = role.description ?? '';
  const key = role.name.trim().toLowerCase();
  if (role.is_system && Object.prototype.hasOwnProperty.call(SYSTEM_ROLE_DESCRIPTIONS, key) && description === SYSTEM_ROLE_DESCRIPTIONS[key]) {
    return t(`settings.systemRoleDesc.${key}`, description);
  }
  return description;
}

export function hasAllPermissions(role: Pick<Role, 'permissions'>): boolean {
  return role.permissions.length === 1 && role.permissions[0] === 'all';
}

/** Adds a permission at the end, or takes it out. */
export function togglePermission(list: readonly string[], permission: string): string[] {
  return list.includes(permission) ? list.filter((p) => p !== permission) : [...list, permission];
}

export function formForRole(role: Role | null): RoleForm {
  if (!role) return { ...NEW_ROLE_FORM, permissions: [] };
  return { name: role.name, description: role.description ?? '', permissions: [...role.permissions], color: role.color || NEW_ROLE_COLOR };
}

/** The `update_role` input: a system role keeps its name and permissions. */
export function updateRoleInput(role: Role, form: RoleForm): Record<string, unknown> {
  return {
    name: role.is_system ? null : form.name,
    description: form.description ? form.description : null,
    permissions: role.is_system ? null : form.permissions,
    color: form.color,
  };
}

export function createRoleInput(form: RoleForm): Record<string, unknown> {
  return { name: form.name, description: form.description, permissions: form.permissions, color: form.color };
}
