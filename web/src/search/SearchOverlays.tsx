import { useState } from 'react';
import { Search } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { useKeyboardShortcut } from '../shell/useKeyboardShortcut';
import { GlobalSearch } from './GlobalSearch';
import { QuickActionsPalette } from './QuickActionsPalette';

/** The header's search button and the two keyboard-driven dialogs:
 *  Ctrl/Cmd+K opens the global search, Ctrl/Cmd+Shift+P the quick actions. */
export function SearchOverlays() {
  const { t } = useLanguage();
  const [searchOpen, setSearchOpen] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);

  useKeyboardShortcut(
    'k',
    () => {
      setPaletteOpen(false);
      setSearchOpen(true);
    },
    { ctrl: true },
  );
  useKeyboardShortcut(
    'p',
    () => {
      setSearchOpen(false);
      setPaletteOpen(true);
    },
    { ctrl: true, shift: true },
  );

  return (
    <>
      <button
        type="button"
        onClick={() => setSearchOpen(true)}
        aria-keyshortcuts="Control+K"
        className="flex w-56 items-center gap-2 rounded-md border border-gray-300 bg-gray-50 px-3 py-1.5 text-sm text-gray-500 hover:bg-gray-100 focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500 dark:border-gray-700 dark:bg-gray-800 dark:text-gray-400 dark:hover:bg-gray-700"
      >
        <Search aria-hidden="true" className="h-4 w-4" />
        <span className="flex-1 text-left">{t('common.search')}...</span>
        <kbd className="rounded border border-gray-300 bg-white px-1.5 font-mono text-[11px] dark:border-gray-600 dark:bg-gray-900">Ctrl+K</kbd>
      </button>
      <GlobalSearch open={searchOpen} onClose={() => setSearchOpen(false)} />
      <QuickActionsPalette open={paletteOpen} onClose={() => setPaletteOpen(false)} />
    </>
  );
}
