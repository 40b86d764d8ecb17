// The side navigation's model.

export type NavItem = { labelKey: string; path: string; specialties?: readonly string[] };
export type NavCategory = { id: 'clinical' | 'operations' | 'admin'; labelKey: string; items: readonly NavItem[] };

export const DASHBOARD_ITEM: NavItem = { labelKey: 'nav.dashboard', path: '/' };

export const NAV_CATEGORIES: readonly NavCategory[] = [
  {
    id: 'clinical',
    labelKey: 'nav.category.clinical',
    items: [
      { labelKey: 'nav.patients', path: '/patients' },
      { labelKey: 'nav.appointments', path: '/appointments' },
      { labelKey: 'nav.reminders', path: '/reminders' },
      { labelKey: 'nav.records', path: '/records' },
      { labelKey: 'nav.odontogram', path: '/odontogram', specialties: ['dental'] },
      { labelKey: 'nav.growth', path: '/growth', specialties: ['pediatrics'] },
      { labelKey: 'nav.physioProgress', path: '/physio-progress', specialties: ['physiotherapy'] },
      { labelKey: 'nav.clinicalTrends', path: '/trends' },
      { labelKey: 'nav.prescriptions', path: '/prescriptions' },
      { labelKey: 'nav.treatmentPlans', path: '/treatment-plans' },
      { labelKey: 'nav.documents', path: '/documents' },
    ],
  },
  {
    id: 'operations',
    labelKey: 'nav.category.operations',
    items: [
      { labelKey: 'nav.inventory', path: '/inventory' },
      { labelKey: 'nav.services', path: '/services' },
      { labelKey: 'nav.billing', path: '/billing' },
      { labelKey: 'nav.reports', path: '/reports' },
    ],
  },
  {
    id: 'admin',
    labelKey: 'nav.category.admin',
    items: [
      { labelKey: 'nav.organizations', path: '/organizations' },
      { labelKey: 'nav.settings', path: '/settings' },
    ],
  },
];

/** Keeps entries without a specialty list, or with one of the given specialties. */
export function filterNavItemsBySpecialty<T extends NavItem>(items: readonly T[], specialties: readonly string[]): T[] {
  return items.filter((item) => !item.specialties || item.specialties.some((s) => specialties.includes(s)));
}

/** Whether the path is the entry's path or lies below it. */
export function pathWithin(path: string, entryPath: string): boolean {
  if (entryPath === '/') return path === '/';
  return path === entryPath || path.startsWith(entryPath + '/');
}

/** The visible entries of each category, dropping categories left empty. */
export function visibleCategories(
  specialties: readonly string[],
  canView: (path: string) => boolean,
  available: (path: string) => boolean,
): { category: NavCategory; items: NavItem[] }[] {
  return NAV_CATEGORIES.map((category) => ({
    category,
    items: filterNavItemsBySpecialty(category.items, specialties).filter((i) => canView(i.path) && available(i.path)),
  })).filter((c) => c.items.length > 0);
}
