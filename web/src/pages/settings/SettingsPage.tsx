// The Settings page: a frame of tabs, each hosting its sections. Sections are
// created anew whenever their tab is chosen, so they read fresh data; the
// branding form alone lives as long as the page, shared by two tabs.

import { useState } from 'react';
import { useSearchParams } from 'react-router';
import { ClipboardList, DatabaseBackup, FileText, Palette, Plug, Receipt, ShieldCheck, SlidersHorizontal, Smile, User, type LucideIcon } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { TemplateManager } from '../../components/records/TemplateManager';
import { AppLogViewer } from './AppLogViewer';
import { AuditTrail } from './AuditTrail';
import { BackupTab } from './backup/BackupTab';
import { BrandingTab, InvoicingTab } from './BrandingTabs';
import { CalendarSyncSection } from './CalendarSyncSection';
import { DentalTab } from './DentalTab';
import { DevicesSection } from './DevicesSection';
import { PreferencesTab } from './PreferencesTab';
import { ProfileTab } from './ProfileTab';
import { SecurityTab } from './SecurityTab';
import { TAB_LABEL_KEYS, resolveTabId, type SettingsTabId } from './tabs';
import { useBrandingSettings } from './useBrandingSettings';
import { useOnChange } from '../../lib/useOnChange';

export { resolveTabId } from './tabs';

/** Tabs this build can show, in display order. */
const SHOWN_TABS: { id: SettingsTabId; Icon: LucideIcon; specialty?: string }[] = [
  { id: 'profile', Icon: User },
  { id: 'preferences', Icon: SlidersHorizontal },
  { id: 'branding', Icon: Palette },
  { id: 'billing', Icon: Receipt },
  { id: 'backup', Icon: DatabaseBackup },
  { id: 'security', Icon: ShieldCheck },
  { id: 'connections', Icon: Plug },
  { id: 'dental', Icon: Smile, specialty: 'dental' },
  { id: 'templates', Icon: ClipboardList },
  { id: 'logs', Icon: FileText },
];

export function SettingsPage() {
  const { t } = useLanguage();
  const { hasSpecialty } = useSpecialty();
  const [params] = useSearchParams();
  const queryTab = params.get('tab');
  const [active, setActive] = useState<SettingsTabId>(() => resolveTabId(queryTab) ?? 'profile');
  const branding = useBrandingSettings();

  // A new query value that names a tab moves to it; anything else leaves the tab.
  useOnChange([queryTab], () => {
    const resolved = resolveTabId(queryTab);
    if (resolved) setActive(resolved);
  });

  const tabs = SHOWN_TABS.filter((tab) => !tab.specialty || hasSpecialty(tab.specialty));
  const current = tabs.some((tab) => tab.id === active) ? active : 'profile';

  return (
    <div className="mx-auto max-w-5xl">
      <header className="mb-6">
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('nav.settings')}</h1>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('settings.subtitle')}</p>
      </header>
      <nav aria-label={t('settings.tabsLabel')} className="mb-6 border-b border-gray-200 dark:border-gray-800">
        <ul className="-mb-px flex flex-wrap gap-1">
          {tabs.map(({ id, Icon }) => {
            const on = id === current;
            return (
              <li key={id}>
                <button
                  type="button"
                  aria-current={on ? 'page' : undefined}
                  onClick={() => setActive(id)}
                  className={`flex items-center gap-2 border-b-2 px-4 py-2 text-sm font-medium focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500 ${
                    on
                      ? 'border-primary-600 text-primary-600'
                      : 'border-transparent text-gray-600 hover:border-gray-300 hover:text-gray-900 dark:text-gray-400 dark:hover:text-gray-100'
                  }`}
                >
                  <Icon aria-hidden="true" className="h-4 w-4" />
                  {t(TAB_LABEL_KEYS[id])}
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      <div key={current}>
        {current === 'profile' && <ProfileTab />}
        {current === 'preferences' && <PreferencesTab />}
        {current === 'branding' && <BrandingTab settings={branding} />}
        {current === 'billing' && <InvoicingTab settings={branding} />}
        {current === 'backup' && <BackupTab />}
        {current === 'security' && <SecurityTab />}
        {current === 'connections' && (
          <>
            <DevicesSection />
            <CalendarSyncSection />
          </>
        )}
        {current === 'dental' && <DentalTab />}
        {current === 'templates' && <TemplateManager />}
        {current === 'logs' && (
          <>
            <AppLogViewer />
            <AuditTrail />
          </>
        )}
      </div>
    </div>
  );
}

export default SettingsPage;
