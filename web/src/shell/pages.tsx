// The page registry: one entry per page, each loading its own chunk on first
// use. A page joins the shell by adding its entry here; the routes, the
// navigation and the background prefetch follow from this list.

import { lazy, type ComponentType, type LazyExoticComponent } from 'react';

export type PageEntry = {
  /** Route path as the router matches it ("/patients/:id"). */
  path: string;
  /** The component's name, also the name its chunk exports. */
  name: string;
  load: () => Promise<{ default: ComponentType }>;
};

export type RegisteredPage = PageEntry & { Component: LazyExoticComponent<ComponentType> };

/** Pages of the interface. */
export const PAGE_ENTRIES: readonly PageEntry[] = [
  { path: '/patients', name: 'PatientsPage', load: () => import('../pages/patients/PatientsPage').then((m) => ({ default: m.PatientsPage })) },
  { path: '/patients/:id', name: 'PatientDetailPage', load: () => import('../pages/patients/PatientDetailPage').then((m) => ({ default: m.PatientDetailPage })) },
  { path: '/organizations', name: 'OrganizationsPage', load: () => import('../pages/organizations/OrganizationsPage').then((m) => ({ default: m.OrganizationsPage })) },
  { path: '/inventory', name: 'InventoryPage', load: () => import('../pages/inventory/InventoryPage').then((m) => ({ default: m.InventoryPage })) },
  { path: '/billing', name: 'BillingPage', load: () => import('../pages/billing/BillingPage').then((m) => ({ default: m.BillingPage })) },
  { path: '/settings', name: 'SettingsPage', load: () => import('../pages/settings/SettingsPage').then((m) => ({ default: m.SettingsPage })) },
  { path: '/records', name: 'RecordsPage', load: () => import('../pages/records/RecordsPage').then((m) => ({ default: m.RecordsPage })) },
  { path: '/trends', name: 'ClinicalTrendsPage', load: () => import('../pages/records/ClinicalTrendsPage').then((m) => ({ default: m.ClinicalTrendsPage })) },
  { path: '/growth', name: 'GrowthPage', load: () => import('../pages/records/GrowthPage').then((m) => ({ default: m.GrowthPage })) },
  { path: '/physio-progress', name: 'PhysioProgressPage', load: () => import('../pages/records/PhysioProgressPage').then((m) => ({ default: m.PhysioProgressPage })) },
  { path: '/documents', name: 'DocumentsPage', load: () => import('../pages/documents/DocumentsPage').then((m) => ({ default: m.DocumentsPage })) },
  { path: '/odontogram', name: 'OdontogramPage', load: () => import('../pages/dental/OdontogramPage').then((m) => ({ default: m.OdontogramPage })) },
  { path: '/appointments', name: 'AppointmentsPage', load: () => import('../pages/appointments/AppointmentsPage').then((m) => ({ default: m.AppointmentsPage })) },
  { path: '/services', name: 'ServicesPage', load: () => import('../pages/services/ServicesPage').then((m) => ({ default: m.ServicesPage })) },
  { path: '/treatment-plans', name: 'TreatmentPlansPage', load: () => import('../pages/templates/TreatmentPlansPage').then((m) => ({ default: m.TreatmentPlansPage })) },
  { path: '/prescriptions', name: 'PrescriptionsPage', load: () => import('../pages/templates/PrescriptionsPage').then((m) => ({ default: m.PrescriptionsPage })) },
  { path: '/reports', name: 'ReportsPage', load: () => import('../pages/reports/ReportsPage').then((m) => ({ default: m.ReportsPage })) },
  { path: '/notifications', name: 'NotificationsHistoryPage', load: () => import('../pages/notifications/NotificationsHistoryPage').then((m) => ({ default: m.NotificationsHistoryPage })) },
  { path: '/reminders', name: 'RemindersPage', load: () => import('../pages/reminders/RemindersPage').then((m) => ({ default: m.RemindersPage })) },
  { path: '/', name: 'Dashboard', load: () => import('../pages/dashboard/Dashboard').then((m) => ({ default: m.Dashboard })) },
];

export function registerPages(entries: readonly PageEntry[]): RegisteredPage[] {
  return entries.map((entry) => ({ ...entry, Component: lazy(entry.load) }));
}

export const PAGES: readonly RegisteredPage[] = registerPages(PAGE_ENTRIES);

/** Whether a page serves this navigation path. */
export function hasPage(path: string, pages: readonly PageEntry[] = PAGES): boolean {
  return pages.some((p) => p.path === path);
}

/** Starts loading the chunk of the page at exactly this path; failures are ignored. */
export function prefetchPage(path: string, pages: readonly PageEntry[] = PAGES): void {
  const page = pages.find((p) => p.path === path);
  if (!page) return;
  // A prefetch only: opening the page loads it again and shows its failure.
  page.load().catch(() => {});
}

export function prefetchAllPages(pages: readonly PageEntry[] = PAGES): void {
  // Prefetches only, as above.
  for (const page of pages) page.load().catch(() => {});
}
