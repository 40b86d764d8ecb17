import type { JSX, ReactNode } from 'react';
import { Monitor, Moon, Sun, type LucideIcon } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { Language } from '../../i18n/language';
import { useTheme, type Theme } from '../../state/ThemeProvider';
import { Section } from './BrandingTabs';

const THEMES: { id: Theme; key: string; Icon: LucideIcon }[] = [
  { id: 'light', key: 'settings.themeLight', Icon: Sun },
  { id: 'dark', key: 'settings.themeDark', Icon: Moon },
  { id: 'system', key: 'settings.themeSystem', Icon: Monitor },
];

/** United States flag, drawn small: stripes and the blue canton. */
function UsFlag() {
  return (
    <svg viewBox="0 0 38 20" className="h-6 w-10 rounded-sm shadow-sm" aria-hidden="true">
      <rect width="38" height="20" fill="#b22234" />
      {[1, 3, 5, 7, 9, 11].map((i) => (
        <rect key={i} y={(i * 20) / 13} width="38" height={20 / 13} fill="#ffffff" />
      ))}
      <rect width="15.2" height={(20 * 7) / 13} fill="#3c3b6e" />
    </svg>
  );
}

/** Spanish flag: red, yellow (twice as tall), red. */
function EsFlag() {
  return (
    <svg viewBox="0 0 30 20" className="h-6 w-9 rounded-sm shadow-sm" aria-hidden="true">
      <rect width="30" height="20" fill="#aa151b" />
      <rect y="5" width="30" height="10" fill="#f1bf00" />
    </svg>
  );
}

const LANGUAGES: { id: Language; key: string; native: string; Flag: () => JSX.Element }[] = [
  { id: 'en', key: 'settings.english', native: 'English', Flag: UsFlag },
  { id: 'es', key: 'settings.spanish', native: 'Español', Flag: EsFlag },
];

function Choice({ selected, onClick, children }: { selected: boolean; onClick: () => void; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-pressed={selected}
      onClick={onClick}
      className={`flex min-w-[8rem] flex-col items-center gap-2 rounded-lg border-2 p-4 text-sm font-medium transition-colors focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500 ${
        selected
          ? 'border-primary-600 bg-primary-50 text-gray-900 dark:bg-gray-800 dark:text-gray-100'
          : 'border-gray-200 text-gray-700 hover:border-gray-300 dark:border-gray-700 dark:text-gray-300'
      }`}
    >
      {children}
    </button>
  );
}

export function PreferencesTab() {
  const { t, language, setLanguage } = useLanguage();
  const { theme, setTheme } = useTheme();
  const current = LANGUAGES.find((l) => l.id === language) ?? LANGUAGES[0];
  return (
    <div className="space-y-6">
      <Section title={t('settings.theme')} description={t('settings.appearance')}>
        <div className="flex flex-wrap gap-3">
          {THEMES.map(({ id, key, Icon }) => (
            <Choice key={id} selected={theme === id} onClick={() => setTheme(id)}>
              <Icon aria-hidden="true" className="h-6 w-6" />
              {t(key)}
            </Choice>
          ))}
        </div>
      </Section>
      <Section title={t('settings.language')} description={t('settings.languageDesc')}>
        <div className="flex flex-wrap gap-3">
          {LANGUAGES.map((l) => (
            <Choice key={l.id} selected={language === l.id} onClick={() => setLanguage(l.id)}>
              <l.Flag />
              <span>{t(l.key)}</span>
              <span lang={l.id} className="text-xs text-gray-500 dark:text-gray-400">
                {l.native}
              </span>
            </Choice>
          ))}
        </div>
        <p className="mt-4 text-sm text-gray-700 dark:text-gray-300">
          {t('settings.currentLanguage')}: <strong>{t(current.key)}</strong>
        </p>
      </Section>
    </div>
  );
}
