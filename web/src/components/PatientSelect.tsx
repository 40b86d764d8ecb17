import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { ChevronDown } from 'lucide-react';
import { formatListDate } from '../i18n/dates';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { invokeCommand } from '../lib/commands';
import { foldForSearch, searchWords } from '../lib/searchText';
import { useOnChange } from '../lib/useOnChange';
import { notePatientName, usePatientNames } from '../state/patientNames';

/** A patient the picker can offer; the date of birth and the phone, where
 *  the page has them, tell namesakes apart. */
export type SelectablePatient = {
  id: string;
  first_name?: string | null;
  last_name?: string | null;
  date_of_birth?: string | null;
  phone?: string | null;
};

export const PATIENT_PICKER_LIMIT = 50;
/** How long typing pauses before a searching picker asks the core. */
export const PATIENT_SEARCH_PAUSE_MS = 120;

export function patientName(p: SelectablePatient): string {
  return `${p.first_name ?? ''} ${p.last_name ?? ''}`.trim();
}

type Entry<P> = { kind: 'empty' } | { kind: 'patient'; patient: P };

/** The entries shown for a search: the patients whose name holds every word
 *  of it (without case or accents), sorted by group position (unknown groups
 *  last) then by name, at most the picker limit. */
export function pickPatients<P extends SelectablePatient>(
  patients: readonly P[],
  query: string,
  options: { groupOf?: (p: P) => string | null | undefined; groupOrder?: readonly string[]; locale?: string } = {},
): { shown: P[]; matching: number } {
  const words = searchWords(query);
  const matching = patients.filter((p) => {
    const name = foldForSearch(patientName(p));
    return words.every((w) => name.includes(w));
  });
  const order = options.groupOrder ?? [];
  const rank = (p: P) => {
    if (!options.groupOf) return 0;
    const i = order.indexOf(options.groupOf(p) ?? '');
    return i < 0 ? order.length : i;
  };
  const collator = new Intl.Collator(options.locale);
  const sorted = [...matching].sort((a, b) => rank(a) - rank(b) || collator.compare(patientName(a), patientName(b)));
  return { shown: sorted.slice(0, PATIENT_PICKER_LIMIT), matching: matching.length };
}

/** A patient picker. Given `patients`, it offers those; without them it asks
 *  the core as staff type (`search_patients_page`, at most the picker's
 *  limit) and looks the chosen patient's name up by id, so that no page reads
 *  every patient of the practice to offer a choice. */
export function PatientSelect<P extends SelectablePatient>({
  patients: given,
  value,
  onChange,
  label,
  inline,
  id,
  placeholder,
  emptyOptionLabel,
  disabled,
  renderBadge,
  groupOf,
  groupOrder,
  groupLabel,
}: {
  patients?: readonly P[];
  value: string | null | undefined;
  onChange: (id: string) => void;
  label?: string;
  /** The label beside the picker rather than above it, for a row of filters. */
  inline?: boolean;
  id?: string;
  placeholder?: string;
  emptyOptionLabel?: string;
  disabled?: boolean;
  renderBadge?: (patient: P) => ReactNode;
  groupOf?: (patient: P) => string | null | undefined;
  groupOrder?: readonly string[];
  groupLabel?: (group: string) => string;
}) {
  const { t, language } = useLanguage();
  const generatedId = useId();
  const buttonId = id ?? generatedId;
  const listId = `${buttonId}-list`;
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const search = useRef<HTMLInputElement>(null);

  const searching = given === undefined;
  // The core's answer for the query last asked (searching pickers only).
  const [found, setFound] = useState<{ query: string; patients: P[]; total: number } | null>(null);
  const enterPending = useRef(false);
  useEffect(() => {
    if (!searching || !open) return undefined;
    let stale = false;
    const asked = query;
    const timer = setTimeout(
      () => {
        invokeCommand<{ patients: P[]; total: number } | null>('search_patients_page', { query: asked.trim(), limit: PATIENT_PICKER_LIMIT })
          .then((answer) => {
            if (!stale) setFound({ query: asked, patients: answer?.patients ?? [], total: answer?.total ?? 0 });
          })
          .catch(() => {
            if (!stale) setFound({ query: asked, patients: [], total: 0 });
          });
      },
      asked.trim() === '' ? 0 : PATIENT_SEARCH_PAUSE_MS,
    );
    return () => {
      stale = true;
      clearTimeout(timer);
    };
  }, [searching, open, query]);
  const patients: readonly P[] = useMemo(() => given ?? found?.patients ?? [], [given, found]);

  const names = usePatientNames(searching && value ? [value] : []);
  const chosen = patients.find((p) => p.id === value);
  const chosenName = (chosen && patientName(chosen)) || (searching && value ? names.fullName(value) : null);
  const buttonText = chosenName || emptyOptionLabel || placeholder || label || t('clinical.selectPatient');

  const { shown, matching } = useMemo(() => {
    const locale = language === 'es' ? 'es-MX' : 'en-US';
    if (!searching) return pickPatients(patients, query, { groupOf, groupOrder, locale });
    // The core already matched and ordered them; groups keep their order.
    const picked = pickPatients(patients, '', { groupOf, groupOrder, locale });
    const shownRows = groupOf ? picked.shown : [...patients];
    return { shown: shownRows, matching: found?.total ?? 0 };
  }, [searching, patients, found, query, groupOf, groupOrder, language]);
  const entries: Entry<P>[] = useMemo(
    () => [...(emptyOptionLabel !== undefined ? [{ kind: 'empty' } as const] : []), ...shown.map((patient) => ({ kind: 'patient', patient }) as const)],
    [shown, emptyOptionLabel],
  );

  // While a search is typed the first match is highlighted, not the empty
  // choice, so that Enter on a single match picks it.
  const firstMatch = emptyOptionLabel !== undefined && query.trim() !== '' && shown.length > 0 ? 1 : 0;
  useOnChange([query, firstMatch], () => setHighlight(firstMatch));
  const answered = !searching || found?.query === query;
  useOnChange([disabled], () => {
    if (disabled) setOpen(false);
  });
  // A closed list forgets its search.
  useOnChange([open], () => {
    if (!open) {
      setQuery('');
      setFound(null);
    }
  });
  useEffect(() => {
    if (open) search.current?.focus();
    else enterPending.current = false;
  }, [open]);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  const choose = (entry: Entry<P> | undefined) => {
    if (!entry) return;
    // The chosen name shows at once, before any look-up by id.
    if (searching && entry.kind === 'patient') {
      notePatientName({ id: entry.patient.id, first_name: entry.patient.first_name ?? '', last_name: entry.patient.last_name ?? '' });
    }
    onChange(entry.kind === 'empty' ? '' : entry.patient.id);
    setOpen(false);
    button.current?.focus();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'ArrowDown') {
      e.preventDefault();
      setHighlight((h) => Math.min(h + 1, entries.length - 1));
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (e.key === 'Enter') {
      e.preventDefault();
      // Enter typed before the core answered picks once the answer is in.
      if (!answered) enterPending.current = true;
      else choose(entries[highlight]);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      button.current?.focus();
    }
  };

  useEffect(() => {
    if (!answered || !enterPending.current) return;
    enterPending.current = false;
    choose(entries[firstMatch]);
    // Runs when the answer the Enter waited for arrives.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answered, entries, firstMatch]);

  const footer = !answered && found === null
    ? null
    : (searching ? found?.total === 0 && query.trim() === '' : patients.length === 0)
      ? t('dental.noPatients')
      : matching === 0
        ? t('dental.noPatientsMatch')
        : matching > shown.length
          ? fillPlaceholders(t('dental.pickerTruncated'), { shown: shown.length, total: matching })
          : null;

  let lastGroup: string | null | undefined;
  return (
    <div ref={root} className={inline ? 'relative flex items-center gap-2' : 'relative'}>
      {label && (
        <label htmlFor={buttonId} className={inline ? 'label mb-0 whitespace-nowrap' : 'label'}>
          {label}
        </label>
      )}
      <button
        ref={button}
        id={buttonId}
        type="button"
        className="input flex items-center justify-between text-left"
        aria-haspopup="listbox"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        <span className={chosen ? '' : 'text-gray-500'}>{buttonText}</span>
        <ChevronDown aria-hidden="true" className="h-4 w-4 text-gray-500" />
      </button>
      {open && (
        <div className="absolute z-40 mt-1 w-full rounded-md border border-gray-200 bg-white shadow-lg dark:border-gray-700 dark:bg-gray-900">
          <input
            ref={search}
            type="text"
            className="input rounded-b-none border-0 border-b"
            placeholder={t('dental.searchPatients')}
            aria-label={t('dental.searchPatients')}
            aria-controls={listId}
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onKeyDown}
          />
          <ul id={listId} role="listbox" className="max-h-64 overflow-y-auto py-1">
            {entries.map((entry, index) => {
              const heading =
                entry.kind === 'patient' && groupOf && groupLabel && groupOf(entry.patient) !== lastGroup
                  ? groupOf(entry.patient)
                  : undefined;
              if (entry.kind === 'patient' && groupOf) lastGroup = groupOf(entry.patient);
              const key = entry.kind === 'empty' ? '__empty' : entry.patient.id;
              const selected = entry.kind === 'empty' ? !value : entry.patient.id === value;
              return (
                <li key={key} role="presentation">
                  {heading !== undefined && heading !== null && groupLabel && (
                    <div className="px-3 pb-1 pt-2 text-xs font-semibold uppercase text-gray-500">{groupLabel(heading)}</div>
                  )}
                  <div
                    role="option"
                    aria-selected={selected}
                    className={`flex cursor-pointer items-center justify-between px-3 py-2 text-sm ${index === highlight ? 'bg-primary-50 dark:bg-gray-800' : ''}`}
                    onMouseEnter={() => setHighlight(index)}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={() => choose(entry)}
                  >
                    {entry.kind === 'empty' ? (
                      <span>{emptyOptionLabel}</span>
                    ) : (
                      <span className="flex min-w-0 flex-col">
                        <span>{patientName(entry.patient)}</span>
                        {(entry.patient.date_of_birth || entry.patient.phone) && (
                          <span className="text-xs text-gray-500 dark:text-gray-400">
                            {[
                              entry.patient.date_of_birth ? formatListDate(entry.patient.date_of_birth, language) : null,
                              entry.patient.phone || null,
                            ]
                              .filter(Boolean)
                              .join(' · ')}
                          </span>
                        )}
                      </span>
                    )}
                    {entry.kind === 'patient' && renderBadge?.(entry.patient)}
                  </div>
                </li>
              );
            })}
          </ul>
          {footer && (
            <div className="border-t border-gray-100 px-3 py-2 text-xs text-gray-500 dark:border-gray-800">{footer}</div>
          )}
        </div>
      )}
    </div>
  );
}
