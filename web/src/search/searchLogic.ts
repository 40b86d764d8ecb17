// What the global search finds and what the quick actions palette offers.

import type { Translate } from '../i18n/lookup';

export type SearchResultType = 'patient' | 'appointment' | 'record' | 'invoice' | 'inventory' | 'service';
export type SearchResult = { type: SearchResultType; id: string; title: string; subtitle: string; href: string };

export const MAX_SEARCH_RESULTS = 15;

export type PatientHit = { id: string; first_name?: string | null; last_name?: string | null; email?: string | null; phone?: string | null };

/** Results for the patients `search_patients` found: every one, in order. */
export function patientResults(patients: readonly PatientHit[], t: Translate): SearchResult[] {
  return patients.map((p) => ({
    type: 'patient',
    id: p.id,
    title: `${p.first_name ?? ''} ${p.last_name ?? ''}`.trim(),
    subtitle: p.email || p.phone || t('search.patient'),
    href: `/patients/${p.id}`,
  }));
}

/** The results of all sources in source order, cut to the first fifteen. */
export function combineResults(groups: readonly SearchResult[][]): SearchResult[] {
  return groups.flat().slice(0, MAX_SEARCH_RESULTS);
}

/** The next selected row for an arrow key, stopping at both ends. */
export function moveSelection(current: number, key: 'ArrowDown' | 'ArrowUp', count: number): number {
  if (count <= 0) return 0;
  if (key === 'ArrowDown') return Math.min(current + 1, count - 1);
  return Math.max(current - 1, 0);
}

export type QuickActionCategory = 'navigation' | 'action' | 'settings';

/** A palette entry before its texts are looked up. */
export type QuickActionSpec = {
  id: string;
  titleKey: string;
  descriptionKey: string;
  category: QuickActionCategory;
  /** Route opened by the action; absent for the theme action. */
  target?: string;
  specialty?: string;
  permission?: string;
};

const nav = (id: string, titleKey: string, descriptionKey: string, target: string, specialty?: string): QuickActionSpec => ({
  id,
  titleKey,
  descriptionKey,
  category: 'navigation',
  target,
  specialty,
});

export const QUICK_ACTIONS: readonly QuickActionSpec[] = [
  nav('nav-dashboard', 'quickActions.navDashboard', 'quickActions.navDashboardDesc', '/'),
  nav('nav-patients', 'quickActions.navPatients', 'quickActions.navPatientsDesc', '/patients'),
  nav('nav-appointments', 'quickActions.navAppointments', 'quickActions.navAppointmentsDesc', '/appointments'),
  nav('nav-records', 'quickActions.navRecords', 'quickActions.navRecordsDesc', '/records'),
  nav('nav-reminders', 'nav.reminders', 'quickActions.navRemindersDesc', '/reminders'),
  nav('nav-prescriptions', 'nav.prescriptions', 'quickActions.navPrescriptionsDesc', '/prescriptions'),
  nav('nav-treatment-plans', 'nav.treatmentPlans', 'quickActions.navTreatmentPlansDesc', '/treatment-plans'),
  nav('nav-trends', 'nav.clinicalTrends', 'quickActions.navTrendsDesc', '/trends'),
  nav('nav-odontogram', 'quickActions.navOdontogram', 'quickActions.navOdontogramDesc', '/odontogram', 'dental'),
  nav('nav-growth', 'quickActions.navGrowth', 'quickActions.navGrowthDesc', '/growth', 'pediatrics'),
  nav('nav-physio-progress', 'quickActions.navPhysioProgress', 'quickActions.navPhysioProgressDesc', '/physio-progress', 'physiotherapy'),
  nav('nav-documents', 'quickActions.navDocuments', 'quickActions.navDocumentsDesc', '/documents'),
  nav('nav-inventory', 'quickActions.navInventory', 'quickActions.navInventoryDesc', '/inventory'),
  nav('nav-services', 'quickActions.navServices', 'quickActions.navServicesDesc', '/services'),
  nav('nav-billing', 'quickActions.navBilling', 'quickActions.navBillingDesc', '/billing'),
  nav('nav-reports', 'quickActions.navReports', 'quickActions.navReportsDesc', '/reports'),
  nav('nav-organizations', 'nav.organizations', 'quickActions.navOrganizationsDesc', '/organizations'),
  nav('nav-notifications', 'notifications.title', 'quickActions.navNotificationsDesc', '/notifications'),
  nav('nav-settings', 'quickActions.navSettings', 'quickActions.navSettingsDesc', '/settings'),
  {
    id: 'action-new-patient',
    titleKey: 'quickActions.newPatient',
    descriptionKey: 'quickActions.newPatientDesc',
    category: 'action',
    target: '/patients?action=new',
    permission: 'patients:create',
  },
  {
    id: 'action-new-appointment',
    titleKey: 'quickActions.newAppointment',
    descriptionKey: 'quickActions.newAppointmentDesc',
    category: 'action',
    target: '/appointments?action=new',
    permission: 'appointments:create',
  },
  {
    id: 'settings-appearance',
    titleKey: 'quickActions.toggleDarkMode',
    descriptionKey: 'quickActions.toggleDarkModeDesc',
    category: 'settings',
  },
];

export type QuickActionContext = {
  specialties: readonly string[];
  canView: (path: string) => boolean;
  hasPermission: (permission: string) => boolean;
  /** Whether this build has the page that serves a path. */
  pageExists: (path: string) => boolean;
};

/** The route a navigation action's visibility is judged by: "/" and the id without "nav-". */
function navRoute(id: string): string {
  const rest = id.slice('nav-'.length);
  return rest === 'dashboard' ? '/' : `/${rest}`;
}

/** The palette's entries for this member and practice. An action whose page
 *  is not part of this build is left out rather than offered and broken. */
export function visibleQuickActions(ctx: QuickActionContext, actions: readonly QuickActionSpec[] = QUICK_ACTIONS): QuickActionSpec[] {
  return actions.filter((action) => {
    if (action.specialty && !ctx.specialties.includes(action.specialty)) return false;
    if (action.target && !ctx.pageExists(action.target.split('?')[0])) return false;
    if (action.category === 'navigation' && !ctx.canView(navRoute(action.id))) return false;
    if (action.permission && !ctx.hasPermission(action.permission)) return false;
    return true;
  });
}

export type QuickAction = {
  id: string;
  title: string;
  description: string;
  category: QuickActionCategory | string;
  run: () => void;
};

/** Actions whose title, description or category holds the filter; all for a blank filter. */
export function filterQuickActions<T extends Pick<QuickAction, 'title' | 'description' | 'category'>>(actions: readonly T[], filter: string): T[] {
  const q = filter.trim().toLowerCase();
  if (q === '') return [...actions];
  return actions.filter(
    (a) => a.title.toLowerCase().includes(q) || a.description.toLowerCase().includes(q) || a.category.toLowerCase().includes(q),
  );
}

export type InventoryHit = { id: string; name: string; quantity_in_stock: number; category_name?: string | null };

/** The first five items whose name contains the query, each opening the inventory page. */
export function inventoryResults(items: readonly InventoryHit[], query: string, t: Translate): SearchResult[] {
  const q = query.toLowerCase();
  return items
    .filter((item) => item.name.toLowerCase().includes(q))
    .slice(0, 5)
    .map((item) => ({
      type: 'inventory',
      id: item.id,
      title: item.name,
      subtitle: `${item.quantity_in_stock} ${t('search.inStock')}${item.category_name ? ` - ${item.category_name}` : ''}`,
      href: '/inventory',
    }));
}
