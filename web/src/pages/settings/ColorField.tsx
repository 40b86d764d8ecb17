import { useEffect, useId, useRef, useState } from 'react';
import { HexColorPicker } from 'react-colorful';
import { useLanguage } from '../../i18n/LanguageProvider';
import { contrastTextColor, hexChannels } from '../../lib/branding';
import { useEscapeKey } from '../../components/useEscapeKey';

/** A colour as a swatch that opens a picker, beside a text input holding the
 *  colour text. The text is free: it is not checked here. */
export function ColorField({
  label,
  value,
  onChange,
  compact = false,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  /** Card colours: a smaller field whose swatch shows "Aa" in the contrast colour. */
  compact?: boolean;
}) {
  const { t } = useLanguage();
  const id = useId();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const swatch = useRef<HTMLButtonElement>(null);

  const close = () => {
    setOpen(false);
    swatch.current?.focus();
  };
  useEscapeKey(close, open);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const readable = hexChannels(value) !== null;
  const shown = readable ? (value.startsWith('#') ? value : `#${value}`) : '#ffffff';
  return (
    <div ref={root} className="relative">
      <label htmlFor={id} className={compact ? 'mb-1 block text-xs font-medium text-gray-600 dark:text-gray-400' : 'label'}>
        {label}
      </label>
      <div className="flex items-center gap-2">
        <button
          ref={swatch}
          type="button"
          aria-label={`${t('branding.pickColor')}: ${label}`}
          aria-expanded={open}
          aria-haspopup="dialog"
          onClick={() => setOpen((o) => !o)}
          className={`flex shrink-0 items-center justify-center rounded-md border border-gray-300 text-xs font-semibold shadow-sm focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500 dark:border-gray-600 ${
            compact ? 'h-8 w-8' : 'h-9 w-12'
          }`}
          style={{ backgroundColor: shown, color: contrastTextColor(shown) }}
        >
          {compact ? 'Aa' : null}
        </button>
        <input
          id={id}
          type="text"
          className={`input font-mono ${compact ? 'py-1 text-xs' : ''}`}
          value={value}
          spellCheck={false}
          onChange={(e) => onChange(e.target.value)}
        />
      </div>
      {open && (
        <div
          role="dialog"
          aria-label={label}
          className="absolute left-0 top-full z-30 mt-2 rounded-lg border border-gray-200 bg-white p-3 shadow-lg dark:border-gray-700 dark:bg-gray-900"
        >
          <HexColorPicker color={shown} onChange={onChange} />
          <div className="mt-3 flex justify-end">
            <button type="button" className="btn-primary px-3 py-1" onClick={close} autoFocus>
              {t('branding.colorOk')}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
