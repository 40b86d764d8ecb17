import { useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { Command, Moon, Navigation, Plus, type LucideIcon } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { hasPage } from '../shell/pages';
import { useAccess } from '../state/AccessProvider';
import { useSpecialty } from '../state/SpecialtyProvider';
import { useTheme } from '../state/ThemeProvider';
import { KeyHints, onButton, PaletteFrame, PaletteOption } from './PaletteFrame';
import { filterQuickActions, moveSelection, visibleQuickActions, type QuickAction } from './searchLogic';
import { useOnChange } from '../lib/useOnChange';

const CATEGORY_ICON: Record<string, LucideIcon> = { navigation: Navigation, action: Plus, settings: Moon };

export function QuickActionsPalette({
  open,
  onClose,
  extraActions = [],
}: {
  open: boolean;
  onClose: () => void;
  extraActions?: readonly QuickAction[];
}) {
  return open ? <PaletteDialog onClose={onClose} extraActions={extraActions} /> : null;
}

function PaletteDialog({ onClose, extraActions }: { onClose: () => void; extraActions: readonly QuickAction[] }) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const { canView, hasPermission } = useAccess();
  const { specialties } = useSpecialty();
  const { isDark, setTheme } = useTheme();
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const [filter, setFilter] = useState('');
  const [selected, setSelected] = useState(0);

  const actions = useMemo<QuickAction[]>(() => {
    const own = visibleQuickActions({ specialties, canView, hasPermission, pageExists: (path) => hasPage(path) }).map(
      (entry): QuickAction => ({
        id: entry.id,
        title: t(entry.titleKey),
        description: t(entry.descriptionKey),
        category: entry.category,
        run: entry.target ? () => navigate(entry.target!) : () => setTheme(isDark ? 'light' : 'dark'),
      }),
    );
    return [...own, ...extraActions];
  }, [specialties, canView, hasPermission, t, navigate, setTheme, isDark, extraActions]);

  const shown = filterQuickActions(actions, filter);

  useOnChange([filter], () => setSelected(0));

  const run = (action: QuickAction | undefined) => {
    if (!action) return;
    onClose();
    action.run();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((s) => moveSelection(s, e.key as 'ArrowDown' | 'ArrowUp', shown.length));
    } else if (e.key === 'Enter' && !onButton(e)) {
      e.preventDefault();
      run(shown[selected]);
    }
  };

  const optionId = (index: number) => `${listId}-${index}`;

  return (
    <PaletteFrame label={t('quickActions.title')} input={input} onClose={onClose} onKeyDown={onKeyDown}>
      <div className="flex items-center gap-3 border-b border-gray-200 px-4 py-3 dark:border-gray-800">
        <Command aria-hidden="true" className="h-5 w-5 text-gray-400" />
        <input
          ref={input}
          type="text"
          role="combobox"
          aria-label={t('quickActions.title')}
          aria-expanded={shown.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={shown.length > 0 ? optionId(selected) : undefined}
          className="flex-1 bg-transparent text-base outline-none placeholder:text-gray-400"
          placeholder={t('quickActions.placeholder')}
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      </div>
      {shown.length === 0 ? (
        <p role="status" className="px-4 py-8 text-center text-sm text-gray-500">
          {fillPlaceholders(t('quickActions.noResults'), { query: filter })}
        </p>
      ) : (
        <>
          <ul id={listId} role="listbox" aria-label={t('quickActions.title')} className="flex-1 overflow-y-auto py-2">
            {shown.map((action, index) => (
              <PaletteOption
                key={action.id}
                id={optionId(index)}
                index={index}
                selected={index === selected}
                onSelect={() => setSelected(index)}
                onActivate={() => run(action)}
                icon={CATEGORY_ICON[action.category] ?? Command}
                title={action.title}
                subtitle={action.description}
                tag={<span className="text-xs text-gray-400">{t(`quickActions.category.${action.category}`, action.category)}</span>}
              />
            ))}
          </ul>
          <KeyHints />
        </>
      )}
    </PaletteFrame>
  );
}
