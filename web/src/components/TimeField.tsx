// A time of day typed as the page's language writes it (24-hour in Spanish,
// 12-hour with AM/PM in English) and kept as "HH:MM" on the 24-hour clock.
// The browser's own time input follows the browser's language rather than
// the page's, so a Spanish page showed "09:15 AM"; this field follows the page.
//
// It reports "HH:MM" as soon as the text names a time of day, and '' while it
// is empty or not yet a time, as a native time input does. Arrow Up and Arrow
// Down move the time by a minute (from 00:00 when empty), within the day. A
// text left that is no time is marked invalid and says the pattern.

import { useId, useState, type KeyboardEvent, type Ref } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { formatTimeText, parseTimeText, shiftTime, timePattern } from '../lib/timeText';

export type TimeFieldProps = {
  value: string;
  onChange: (time: string) => void;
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

export function TimeField(props: TimeFieldProps) {
  const { value, onChange, inputRef } = props;
  const { t, language } = useLanguage();
  const lang = language === 'es' ? 'es' : 'en';
  // `seen` is the value last given by the form and `mine` the one this field
  // last reported: a new value that is not this field's own (a reset, an end
  // time worked out from the services) or a new language rewrites the text;
  // the field's own report, or a form that keeps its value while a time is
  // half typed, leaves the typing alone.
  const [state, setState] = useState(() => ({ text: formatTimeText(value, lang), seen: value, mine: value, lang }));
  if (state.seen !== value || state.lang !== lang) {
    const rewrite = state.lang !== lang || value !== state.mine;
    setState({ text: rewrite ? formatTimeText(value, lang) : state.text, seen: value, mine: value, lang });
  }
  const text = state.text;
  const [left, setLeft] = useState(false);

  const show = (next: string, kept: string) => {
    setState((s) => ({ ...s, text: next, mine: kept }));
    if (kept !== value) onChange(kept);
  };

  const type = (next: string) => {
    setLeft(false);
    show(next, parseTimeText(next) ?? '');
  };

  const step = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'ArrowUp' && event.key !== 'ArrowDown') return;
    event.preventDefault();
    const from = parseTimeText(text);
    const next = from ? shiftTime(from, event.key === 'ArrowUp' ? 1 : -1) : '00:00';
    setLeft(false);
    show(formatTimeText(next, lang), next);
  };

  const hintId = useId();
  const invalid = left && text.trim() !== '' && parseTimeText(text) === null;
  const describedBy = [props['aria-describedby'], invalid ? hintId : null].filter(Boolean).join(' ') || undefined;
  return (
    <>
      <input
        ref={inputRef}
        id={props.id}
        type="text"
        autoComplete="off"
        className={props.className ?? 'input'}
        placeholder={timePattern(lang)}
        value={text}
        disabled={props.disabled}
        aria-label={props['aria-label']}
        aria-required={props.required || undefined}
        aria-invalid={props['aria-invalid'] || invalid || undefined}
        aria-describedby={describedBy}
        onChange={(e) => type(e.target.value)}
        onKeyDown={step}
        onBlur={() => {
          const kept = parseTimeText(text);
          if (kept) setState((s) => ({ ...s, text: formatTimeText(kept, lang) }));
          setLeft(true);
          props.onBlur?.();
        }}
      />
      {invalid && (
        <span id={hintId} className="mt-1 block text-xs font-normal text-red-600 dark:text-red-400">
          {fillPlaceholders(t('common.timeInvalid'), { pattern: timePattern(lang) })}
        </span>
      )}
    </>
  );
}
