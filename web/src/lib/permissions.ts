// The interface's permission catalogue and what each route needs.

export const Permissions = {
  PATIENTS_VIEW: 'patients:view',
  PATIENTS_CREATE: 'patients:create',
  PATIENTS_EDIT: 'patients:edit',
  PATIENTS_DELETE: 'patients:delete',
  APPOINTMENTS_VIEW: 'appointments:view',
  APPOINTMENTS_CREATE: 'appointments:create',
  APPOINTMENTS_EDIT: 'appointments:edit',
  APPOINTMENTS_DELETE: 'appointments:delete',
  RECORDS_VIEW: 'records:view',
  RECORDS_CREATE: 'records:create',
  RECORDS_EDIT: 'records:edit',
  RECORDS_DELETE: 'records:delete',
  PRESCRIPTIONS_VIEW: 'prescriptions:view',
  BILLING_VIEW: 'billing:view',
  BILLING_CREATE: 'billing:create',
  BILLING_EDIT: 'billing:edit',
  INVENTORY_VIEW: 'inventory:view',
  INVENTORY_MANAGE: 'inventory:manage',
  STAFF_VIEW: 'staff:view',
  STAFF_MANAGE: 'staff:manage',
  SETTINGS_VIEW: 'settings:view',
  SETTINGS_MANAGE: 'settings:manage',
  REPORTS_VIEW: 'reports:view',
  USERS_MANAGE: 'users:manage',
  PRESCRIPTIONS_EDIT: 'prescriptions:edit',
  PRESCRIPTIONS_CREATE: 'prescriptions:create',
} as const;

export type Permission = (typeof Permissions)[keyof typeof Permissions];

/** The permission that opening a route needs, by the path's first segment. */
export const routePermissions: Readonly<Record<string, Permission>> = {
  '/patients': Permissions.PATIENTS_VIEW,
  '/appointments': Permissions.APPOINTMENTS_VIEW,
  '/reminders': Permissions.APPOINTMENTS_VIEW,
  '/records': Permissions.RECORDS_VIEW,
  '/odontogram': Permissions.RECORDS_VIEW,
  '/growth': Permissions.RECORDS_VIEW,
  '/physio-progress': Permissions.RECORDS_VIEW,
  '/trends': Permissions.RECORDS_VIEW,
  '/treatment-plans': Permissions.RECORDS_VIEW,
  '/documents': Permissions.RECORDS_VIEW,
  '/prescriptions': Permissions.PRESCRIPTIONS_VIEW,
  '/inventory': Permissions.INVENTORY_VIEW,
  '/billing': Permissions.BILLING_VIEW,
  '/reports': Permissions.REPORTS_VIEW,
};

/** "/patients/abc?x=1" -> "/patients". */
export function firstSegment(path: string): string {
  const clean = path.split(/[?#]/)[0];
  const segment = clean.split('/').filter(Boolean)[0];
  return segment ? `/${segment}` : '/';
}

export function routePermissionFor(path: string): Permission | null {
  const key = firstSegment(path);
  return Object.prototype.hasOwnProperty.call(routePermissions, key) ? routePermissions[key] : null;
}

/** Null means unrestricted; "all" grants everything. */
export type AccessList = readonly string[] | null;

export function hasPermissionIn(list: AccessList, permission: string): boolean {
  if (list === null) return true;
  return list.includes('all') || list.includes(permission);
}

export function canViewIn(list: AccessList, path: string): boolean {
  const needed = routePermissionFor(path);
  return needed === null || hasPermissionIn(list, needed);
}
