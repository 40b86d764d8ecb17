import { useEffect, useRef, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import type { LucideIcon } from 'lucide-react';
import { useFocusTrap } from '../components/useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';

export const FOCUS_DELAY_MS = 100;

/** The modal frame shared by the global search and the quick actions
 *  palette: focus stays inside, Escape closes, and the text field takes the
 *  focus shortly after opening. */
export function PaletteFrame({
  label,
  input,
  onClose,
  onKeyDown,
  children,
}: {
  label: string;
  input: RefObject<HTMLInputElement | null>;
  onClose: () => void;
  onKeyDown: (e: KeyboardEvent<HTMLDivElement>) => void;
  children: ReactNode;
}) {
  const container = useFocusTrap<HTMLDivElement>(true, onClose, { initialFocus: input });
  useEffect(() => {
    const timer = setTimeout(() => input.current?.focus(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [input]);
  return (
    <div
      className="fixed inset-0 z-50 flex items-start justify-center bg-black/50 p-4 pt-[12vh]"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={container}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onKeyDown={onKeyDown}
        className="card flex max-h-[70vh] w-full max-w-xl flex-col overflow-hidden bg-white shadow-2xl dark:bg-gray-900"
      >
        {children}
      </div>
    </div>
  );
}

/** One row of a palette's list box: an icon, a title over a subtitle, and
 *  a tag at the end; the pointer selects it, a click activates it. */
export function PaletteOption({
  id,
  index,
  selected,
  onSelect,
  onActivate,
  icon: Icon,
  title,
  subtitle,
  tag,
}: {
  id: string;
  index: number;
  selected: boolean;
  onSelect: () => void;
  onActivate: () => void;
  icon: LucideIcon;
  title: string;
  subtitle: string;
  tag: ReactNode;
}) {
  // The selected row stays in view however far the arrow keys move, so Enter
  // never opens a row the person cannot see.
  const row = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (selected) row.current?.scrollIntoView?.({ block: 'nearest' });
  }, [selected]);
  return (
    <li
      ref={row}
      id={id}
      data-index={index}
      role="option"
      aria-selected={selected}
      onMouseEnter={onSelect}
      onClick={onActivate}
      className={`flex cursor-pointer items-center gap-3 px-4 py-2 ${selected ? 'bg-primary-50 dark:bg-primary-900/30' : ''}`}
    >
      <Icon aria-hidden="true" className="h-4 w-4 shrink-0 text-gray-500" />
      <span className="min-w-0 flex-1">
        <span className="block truncate text-sm font-medium">{title}</span>
        <span className="block truncate text-xs text-gray-500">{subtitle}</span>
      </span>
      {tag}
    </li>
  );
}

/** The footer of key hints under a result list. */
export function KeyHints() {
  const { t } = useLanguage();
  const kbd = 'rounded border border-gray-300 bg-gray-50 px-1.5 py-0.5 font-mono text-[11px] dark:border-gray-600 dark:bg-gray-800';
  return (
    <div className="flex flex-wrap gap-4 border-t border-gray-200 px-4 py-2 text-xs text-gray-500 dark:border-gray-800">
      <span>
        <kbd className={kbd}>↑</kbd> <kbd className={kbd}>↓</kbd> {t('quickActions.toNavigate')}
      </span>
      <span>
        <kbd className={kbd}>↵</kbd> {t('quickActions.toSelect')}
      </span>
      <span>
        <kbd className={kbd}>Esc</kbd> {t('quickActions.toClose')}
      </span>
    </div>
  );
}

/** Whether a key press happened on a button, whose own Enter must win. */
export function onButton(e: KeyboardEvent): boolean {
  const target = e.target as HTMLElement | null;
  return !!target && (target.tagName === 'BUTTON' || target.getAttribute('role') === 'button');
}
