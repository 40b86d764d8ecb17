import { useId, useRef } from 'react';
import { Search, X } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';

/** A labelled search field with a clear button; pages debounce on their own. */
export function SearchInput({
  value,
  onChange,
  label,
  placeholder,
  resultCount,
  totalCount,
  autoFocus,
}: {
  value: string;
  onChange: (value: string) => void;
  label: string;
  placeholder?: string;
  resultCount?: number;
  totalCount?: number;
  autoFocus?: boolean;
}) {
  const { t } = useLanguage();
  const id = useId();
  const input = useRef<HTMLInputElement>(null);
  const showCount = typeof resultCount === 'number' && typeof totalCount === 'number';
  return (
    <div>
      <div className="relative">
        <label htmlFor={id} className="sr-only">
          {label}
        </label>
        <Search aria-hidden="true" className="pointer-events-none absolute left-3 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400" />
        <input
          ref={input}
          id={id}
          // A text field in the search role: a native search field would
          // draw the browser's own clear button beside ours.
          type="text"
          role="searchbox"
          enterKeyHint="search"
          className="input pl-9 pr-9"
          value={value}
          placeholder={placeholder ?? label}
          autoFocus={autoFocus}
          onChange={(e) => onChange(e.target.value)}
        />
        {value !== '' && (
          <button
            type="button"
            className="absolute right-2 top-1/2 -translate-y-1/2 rounded p-1 text-gray-500 hover:text-gray-700"
            aria-label={t('common.clearSearch')}
            onClick={() => {
              onChange('');
              input.current?.focus();
            }}
          >
            <X aria-hidden="true" className="h-4 w-4" />
          </button>
        )}
      </div>
      {showCount && (
        <p className="mt-1 text-xs text-gray-500" aria-live="polite">
          {fillPlaceholders(t('common.showingCount'), { shown: resultCount, total: totalCount })}
        </p>
      )}
    </div>
  );
}
