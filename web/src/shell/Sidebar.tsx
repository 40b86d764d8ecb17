import { useEffect, useState, type ReactNode } from 'react';
import { NavLink, useLocation } from 'react-router';
import {
  Activity,
  BarChart3,
  Bell,
  Building2,
  Calendar,
  ChevronDown,
  ChevronsLeft,
  ChevronsRight,
  ClipboardList,
  FileText,
  FolderOpen,
  LayoutDashboard,
  Package,
  Pill,
  Receipt,
  Settings,
  Smile,
  Stethoscope,
  TrendingUp,
  Users,
  Wrench,
  type LucideIcon,
} from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { useAccess } from '../state/AccessProvider';
import { useBranding } from '../state/BrandingProvider';
import { useSpecialty } from '../state/SpecialtyProvider';
import { readStored, writeStored } from '../lib/storage';
import { openExternal } from '../lib/bridge';
import { errorText } from '../lib/errorText';
import { useToast } from '../components/Toast';
import { MAKER_NAME, MAKER_SITE_URL, PRODUCT_NAME } from '../config';
import { DASHBOARD_ITEM, pathWithin, visibleCategories, type NavCategory, type NavItem } from './navigation';
import { hasPage, prefetchPage } from './pages';

export const SIDEBAR_KEY = 'sidebar.collapsed';
export const NARROW_WIDTH = 1024;

const ICONS: Record<string, LucideIcon> = {
  '/': LayoutDashboard,
  '/patients': Users,
  '/appointments': Calendar,
  '/reminders': Bell,
  '/records': FileText,
  '/odontogram': Smile,
  '/growth': TrendingUp,
  '/physio-progress': Activity,
  '/trends': BarChart3,
  '/prescriptions': Pill,
  '/treatment-plans': ClipboardList,
  '/documents': FolderOpen,
  '/inventory': Package,
  '/services': Wrench,
  '/billing': Receipt,
  '/reports': BarChart3,
  '/organizations': Building2,
  '/settings': Settings,
};

/** Whether the window is narrower than the collapse threshold. */
export function useNarrowWindow(): boolean {
  const [narrow, setNarrow] = useState(() => typeof window !== 'undefined' && window.innerWidth < NARROW_WIDTH);
  useEffect(() => {
    const onResize = () => setNarrow(window.innerWidth < NARROW_WIDTH);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return narrow;
}

export function useSidebarCollapsed(): [boolean, () => void] {
  const [stored, setStored] = useState(() => readStored(SIDEBAR_KEY) === '1');
  const toggle = () => {
    setStored((current) => {
      writeStored(SIDEBAR_KEY, current ? '0' : '1');
      return !current;
    });
  };
  return [stored, toggle];
}

function NavEntry({ item, collapsed }: { item: NavItem; collapsed: boolean }) {
  const { t } = useLanguage();
  const Icon = ICONS[item.path] ?? Stethoscope;
  const label = t(item.labelKey);
  return (
    <NavLink
      to={item.path}
      end={item.path === '/'}
      title={collapsed ? label : undefined}
      onMouseEnter={() => prefetchPage(item.path)}
      onFocus={() => prefetchPage(item.path)}
      className={({ isActive }) =>
        `flex items-center gap-3 rounded-md px-3 py-2 text-sm font-medium transition-colors ${
          isActive
            ? 'bg-primary-600 text-primary-fg'
            : 'text-gray-700 hover:bg-gray-100 dark:text-gray-300 dark:hover:bg-gray-800'
        } ${collapsed ? 'justify-center px-2' : ''}`
      }
    >
      <Icon aria-hidden="true" className="h-5 w-5 shrink-0" />
      <span className={collapsed ? 'sr-only' : ''}>{label}</span>
    </NavLink>
  );
}

function CategoryBlock({ category, items, open, onToggle }: { category: NavCategory; items: NavItem[]; open: boolean; onToggle: () => void }) {
  const { t } = useLanguage();
  const { pathname } = useLocation();
  const current = items.some((i) => pathWithin(pathname, i.path));
  const regionId = `nav-category-${category.id}`;
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        aria-controls={regionId}
        onClick={onToggle}
        className={`flex w-full items-center justify-between px-3 py-2 text-xs font-semibold uppercase tracking-wide ${
          current ? 'text-primary-600' : 'text-gray-500 dark:text-gray-400'
        }`}
      >
        {t(category.labelKey)}
        <ChevronDown aria-hidden="true" className={`h-4 w-4 transition-transform ${open ? '' : '-rotate-90'}`} />
      </button>
      <div id={regionId} hidden={!open} className="space-y-1">
        {items.map((item) => (
          <NavEntry key={item.path} item={item} collapsed={false} />
        ))}
      </div>
    </div>
  );
}

export function Sidebar({ orgSwitcher }: { orgSwitcher?: ReactNode }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { branding, brandingSettled } = useBranding();
  const { specialties } = useSpecialty();
  const { canView } = useAccess();
  const narrow = useNarrowWindow();
  const [storedCollapsed, toggle] = useSidebarCollapsed();
  const collapsed = narrow || storedCollapsed;
  const [openCategories, setOpenCategories] = useState<Record<string, boolean>>({ clinical: true, operations: true, admin: true });

  const categories = visibleCategories(specialties, canView, (path) => hasPage(path));
  const practiceName = (typeof branding.practice_name === 'string' && branding.practice_name.trim()) || t('sidebar.practiceFallback');

  return (
    <aside
      aria-label={t('sidebar.landmark')}
      className={`flex min-h-0 shrink-0 flex-col border-r border-gray-200 bg-white dark:border-gray-800 dark:bg-gray-900 ${
        collapsed ? 'w-16' : 'w-64'
      }`}
    >
      <div className="flex items-center gap-2 border-b border-gray-200 p-3 dark:border-gray-800">
        {!collapsed &&
          // Until the branding is read the name's place is held, so no
          // stand-in name shows before the practice's own.
          (!brandingSettled ? (
            <span aria-hidden="true" className="h-8 flex-1 animate-pulse rounded-md bg-gray-200 dark:bg-gray-700" />
          ) : branding.logo_path ? (
            <img src={branding.logo_path} alt={practiceName} title={practiceName} className="h-8 max-w-[10rem] object-contain" />
          ) : (
            <>
              <span aria-hidden="true" className="flex h-8 w-8 items-center justify-center rounded-md bg-primary-600 font-bold text-primary-fg">
                {practiceName.charAt(0).toUpperCase()}
              </span>
              {/* A long name is cut to fit; hovering or focusing it shows it
                  whole, drawn from an attribute so the name is in the page once. */}
              <span
                data-full-name={practiceName}
                className="relative min-w-0 flex-1 after:pointer-events-none after:absolute after:left-0 after:top-full after:z-50 after:mt-1 after:hidden after:w-max after:max-w-[18rem] after:whitespace-normal after:break-words after:rounded-md after:bg-gray-900 after:px-2 after:py-1 after:text-sm after:font-medium after:text-white after:shadow-lg after:content-[attr(data-full-name)] focus-within:after:block hover:after:block dark:after:bg-gray-700"
              >
                <span
                  tabIndex={0}
                  className="block truncate rounded font-semibold text-gray-900 focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500 dark:text-gray-100"
                >
                  {practiceName}
                </span>
              </span>
            </>
          ))}
        <button
          type="button"
          onClick={toggle}
          aria-label={collapsed ? t('sidebar.expand') : t('sidebar.collapse')}
          title={collapsed ? t('sidebar.expand') : t('sidebar.collapse')}
          className="ml-auto rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800"
        >
          {collapsed ? <ChevronsRight aria-hidden="true" className="h-5 w-5" /> : <ChevronsLeft aria-hidden="true" className="h-5 w-5" />}
        </button>
      </div>
      {!collapsed && orgSwitcher}
      <nav className="flex-1 space-y-2 overflow-y-auto p-2">
        {hasPage(DASHBOARD_ITEM.path) && <NavEntry item={DASHBOARD_ITEM} collapsed={collapsed} />}
        {collapsed
          ? categories.flatMap(({ items }) => items).map((item) => <NavEntry key={item.path} item={item} collapsed />)
          : categories.map(({ category, items }) => (
              <CategoryBlock
                key={category.id}
                category={category}
                items={items}
                open={openCategories[category.id] ?? true}
                onToggle={() => setOpenCategories((o) => ({ ...o, [category.id]: !(o[category.id] ?? true) }))}
              />
            ))}
      </nav>
      {!collapsed && (
        <p className="border-t border-gray-200 p-3 text-xs text-gray-500 dark:border-gray-800">
          {PRODUCT_NAME} ·{' '}
          {MAKER_SITE_URL ? (
            <button type="button" className="underline" onClick={() => void openExternal(MAKER_SITE_URL!).catch((e: unknown) => toast.error(t('common.error'), errorText(e)))}>
              {MAKER_NAME}
            </button>
          ) : (
            MAKER_NAME
          )}
        </p>
      )}
    </aside>
  );
}
