// A value typed as the page's language writes it and kept in one fixed form
// (an ISO date, an "HH:MM" time): the browser's own date and time inputs
// follow the browser's language rather than the page's, so a Spanish page
// showed "mm/dd/yyyy" and "09:15 AM"; this field follows the page.
//
// It reports the kept form as soon as the text names a value, and '' while it
// is empty or not yet one, as a native input does. Arrow Up and Arrow Down
// step the value. A text left that names no value is marked invalid and says
// the pattern.

import { useId, useState, type KeyboardEvent, type Ref } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import type { Language } from '../i18n/language';
import { fillPlaceholders } from '../i18n/lookup';

/** How one kind of value is written, read and stepped. */
export type TypedFormat = {
  format: (kept: string, language: Language) => string;
  parse: (text: string, language: Language) => string | null;
  /** The value Arrow Up (1) or Arrow Down (-1) moves to, from the kept
   * value the text names, or from nothing when it names none. */
  step: (from: string | null, by: 1 | -1) => string;
  pattern: (language: Language) => string;
  /** The dictionary sentence for a text that names no value; `{{pattern}}`
   * is replaced by the pattern. */
  invalidKey: string;
  inputMode?: 'numeric';
};

export type TypedFieldProps = {
  value: string;
  onChange: (kept: string) => void;
  id?: string;
  className?: string;
  disabled?: boolean;
  required?: boolean;
  inputRef?: Ref<HTMLInputElement>;
  onBlur?: () => void;
  'aria-label'?: string;
  'aria-invalid'?: boolean;
  'aria-describedby'?: string;
};

export function TypedField(props: TypedFieldProps & { kind: TypedFormat }) {
  const { value, onChange, inputRef, kind } = props;
  const { t, language } = useLanguage();
  const lang: Language = language === 'es' ? 'es' : 'en';
  // `seen` is the value last given by the form and `mine` the one this field
  // last reported: a new value that is not this field's own (a reset, a value
  // set elsewhere) or a new language rewrites the text; the field's own
  // report, or a form that keeps its value while one is half typed, leaves
  // the typing alone.
  const [state, setState] = useState(() => ({ text: kind.format(value, lang), seen: value, mine: value, lang }));
  if (state.seen !== value || state.lang !== lang) {
    const rewrite = state.lang !== lang || value !== state.mine;
    setState({ text: rewrite ? kind.format(value, lang) : state.text, seen: value, mine: value, lang });
  }
  const text = state.text;
  const [left, setLeft] = useState(false);

  const show = (next: string, kept: string) => {
    setState((s) => ({ ...s, text: next, mine: kept }));
    if (kept !== value) onChange(kept);
  };

  const type = (next: string) => {
    setLeft(false);
    show(next, kind.parse(next, lang) ?? '');
  };

  const step = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    const next = kind.step(kind.parse(text, lang), event.key === 'ArrowUp' ? 1 : -1);
    setLeft(false);
    show(kind.format(next, lang), next);
  };

  const hintId = useId();
  const invalid = left && text.trim() !== '' && kind.parse(text, lang) === null;
  const describedBy = [props['aria-describedby'], invalid ? hintId : null].filter(Boolean).join(' ') || undefined;
  return (
    <>
      <input
        ref={inputRef}
        id={props.id}
        type="text"
        inputMode={kind.inputMode}
        autoComplete="off"
        className={props.className ?? 'input'}
        placeholder={kind.pattern(lang)}
        value={text}
        disabled={props.disabled}
        aria-label={props['aria-label']}
        aria-required={props.required || undefined}
        aria-invalid={props['aria-invalid'] || invalid || undefined}
        aria-describedby={describedBy}
        onChange={(e) => type(e.target.value)}
        onKeyDown={step}
        onBlur={() => {
          const kept = kind.parse(text, lang);
          if (kept) setState((s) => ({ ...s, text: kind.format(kept, lang) }));
          setLeft(true);
          props.onBlur?.();
        }}
      />
      {invalid && (
        <span id={hintId} className="mt-1 block text-xs font-normal text-red-600 dark:text-red-400">
          {fillPlaceholders(t(kind.invalidKey), { pattern: kind.pattern(lang) })}
        </span>
      )}
    </>
  );
}
