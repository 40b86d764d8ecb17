// A date typed as the page's language writes it (dd/mm/aaaa in Spanish,
// mm/dd/yyyy in English) and kept as an ISO date. The browser's own date
// input follows the browser's language rather than the page's, so a Spanish
// page showed "mm/dd/yyyy"; this field follows the page.
//
// It reports the ISO date as soon as the text names a real day, and '' while
// it is empty or not yet a date, as a native date input does. Arrow Up and
// Arrow Down move the date by a day (from today when empty), within min and
// max. A text left that is no date is marked invalid and says the pattern.

import { useId, useState, type KeyboardEvent, type Ref } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { datePattern, formatDateText, parseDateText, shiftIsoDate } from '../lib/dateText';
import { toDateKey } from '../i18n/dates';
import { fillPlaceholders } from '../i18n/lookup';

export type DateFieldProps = {
  value: string;
  onChange: (iso: string) => void;
  id?: string;
  className?: string;
  min?: string;
  max?: string;
  disabled?: boolean;
  required?: boolean;
  inputRef?: Ref<HTMLInputElement>;
  onBlur?: () => void;
  'aria-label'?: string;
  'aria-invalid'?: boolean;
  'aria-describedby'?: string;
};

export function DateField(props: DateFieldProps) {
  const { value, onChange, min, max, inputRef } = props;
  const { t, language } = useLanguage();
  const lang = language === 'es' ? 'es' : 'en';
  // `seen` is the value last given by the form and `mine` the one this field
  // last reported: a new value that is not this field's own (a reset, a date
  // set elsewhere) or a new language rewrites the text; the field's own
  // report, or a form that keeps its value while a date is half typed,
  // leaves the typing alone.
  const [state, setState] = useState(() => ({ text: formatDateText(value, lang), seen: value, mine: value, lang }));
  if (state.seen !== value || state.lang !== lang) {
    const rewrite = state.lang !== lang || value !== state.mine;
    setState({ text: rewrite ? formatDateText(value, lang) : state.text, seen: value, mine: value, lang });
  }
  const text = state.text;
  const [left, setLeft] = useState(false);

  const show = (next: string, iso: string) => {
    setState((s) => ({ ...s, text: next, mine: iso }));
    if (iso !== value) onChange(iso);
  };

  const type = (next: string) => {
    setLeft(false);
    show(next, parseDateText(next, lang) ?? '');
  };

  const step = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    const from = parseDateText(text, lang) || toDateKey();
    let next = parseDateText(text, lang) ? shiftIsoDate(from, event.key === 'ArrowUp' ? 1 : -1) : from;
    if (min && next < min) next = min;
    if (max && next > max) next = max;
    setLeft(false);
    show(formatDateText(next, lang), next);
  };

  const hintId = useId();
  const invalid = left && text.trim() !== '' && parseDateText(text, lang) === null;
  const describedBy = [props['aria-describedby'], invalid ? hintId : null].filter(Boolean).join(' ') || undefined;
  return (
    <>
      <input
        ref={inputRef}
        id={props.id}
        type="text"
        inputMode="numeric"
        autoComplete="off"
        className={props.className ?? 'input'}
        placeholder={datePattern(lang)}
        value={text}
        disabled={props.disabled}
        aria-label={props['aria-label']}
        aria-required={props.required || undefined}
        aria-invalid={props['aria-invalid'] || invalid || undefined}
        aria-describedby={describedBy}
        onChange={(e) => type(e.target.value)}
        onKeyDown={step}
        onBlur={() => {
          const iso = parseDateText(text, lang);
          if (iso) setState((s) => ({ ...s, text: formatDateText(iso, lang) }));
          setLeft(true);
          props.onBlur?.();
        }}
      />
      {invalid && (
        <span id={hintId} className="mt-1 block text-xs font-normal text-red-600 dark:text-red-400">
          {fillPlaceholders(t('common.dateInvalid'), { pattern: datePattern(lang) })}
        </span>
      )}
    </>
  );
}
