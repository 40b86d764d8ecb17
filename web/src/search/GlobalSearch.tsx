import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import { Calendar, FileText, Package, Receipt, Search, User, Wrench, type LucideIcon } from 'lucide-react';
import { useLatestOnly } from '../components/useLatestOnly';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders, type Translate } from '../i18n/lookup';
import { invokeCommand } from '../lib/commands';
import { Permissions } from '../lib/permissions';
import { searchNotes } from '../pages/records/noteSearch';
import { searchInvoices } from '../pages/billing/searchSource';
import { APPOINTMENT_NAME_PATIENTS, searchAppointments } from '../pages/appointments/searchSource';
import { serviceResults, type ServiceHit } from '../pages/services/searchSource';
import { hasPage } from '../shell/pages';
import { useAccess } from '../state/AccessProvider';
import {
  notePatientSearchAnswered,
  preparationLine,
  refusedWhilePrepared,
  useSearchPreparation,
  useSearchPreparationEvents,
  useWhenSearchReady,
} from '../state/searchPreparation';
import { KeyHints, onButton, PaletteFrame, PaletteOption } from './PaletteFrame';
import { combineResults, inventoryResults, MAX_SEARCH_RESULTS, moveSelection, patientResults, type InventoryHit, type PatientHit, type SearchResult, type SearchResultType } from './searchLogic';
import { useLatest } from '../lib/useLatest';
import { useOnChange } from '../lib/useOnChange';

export const SEARCH_DELAY_MS = 150;

const TYPE_ICON: Record<SearchResultType, LucideIcon> = {
  patient: User,
  appointment: Calendar,
  record: FileText,
  invoice: Receipt,
  inventory: Package,
  service: Wrench,
};

/** Reads that more than one source needs, asked once per search whichever
 *  source asks first: the patients whose name holds the query, as many as
 *  the source wanting most of them reads. */
export type SharedReads = { patients: () => Promise<PatientHit[] | null> };

/** How many patients the one patient search of a query asks for. */
export const SHARED_PATIENT_LIMIT = Math.max(MAX_SEARCH_RESULTS, APPOINTMENT_NAME_PATIENTS);

/** The shared reads of one search of `query`. */
export function sharedReads(query: string): SharedReads {
  let patients: Promise<PatientHit[] | null> | null = null;
  return {
    patients: () =>
      (patients ??= invokeCommand<PatientHit[] | null>('search_patients', { query, limit: SHARED_PATIENT_LIMIT }).then((hits) => {
        notePatientSearchAnswered();
        return hits;
      })),
  };
}

/** One place the search looks. A source whose page is not part of this build
 *  is not searched, so every result opens a page that exists. */
export type Source = {
  page: string;
  permission?: string;
  run: (query: string, t: Translate, shared: SharedReads) => Promise<SearchResult[]>;
};

/** The most rows a source other than the patients shows. */
const KIND_LIMIT = 5;

const SOURCES: readonly Source[] = [
  {
    page: '/patients/:id',
    permission: Permissions.PATIENTS_VIEW,
    // Only as many as the palette can show, from the one patient search.
    run: async (_query, t, shared) => patientResults(((await shared.patients()) ?? []).slice(0, MAX_SEARCH_RESULTS), t),
  },
  {
    page: '/appointments',
    permission: Permissions.APPOINTMENTS_VIEW,
    run: (query, t, shared) => searchAppointments(query, t, invokeCommand, shared.patients()),
  },
  {
    page: '/records',
    permission: Permissions.RECORDS_VIEW,
    run: (query, t) => searchNotes(query, t, invokeCommand),
  },
  {
    page: '/inventory',
    permission: Permissions.INVENTORY_VIEW,
    run: async (query, t) =>
      inventoryResults((await invokeCommand<InventoryHit[] | null>('search_inventory_names', { query, limit: KIND_LIMIT })) ?? [], query, t),
  },
  {
    page: '/billing',
    permission: Permissions.BILLING_VIEW,
    run: (query, t) => searchInvoices(query, t, invokeCommand),
  },
  {
    page: '/services',
    run: async (query) => serviceResults((await invokeCommand<ServiceHit[] | null>('search_services', { query: query.trim(), limit: KIND_LIMIT })) ?? [], query),
  },
];

/** Result of running every source: the results in source order, and whether any source failed.
 *  `onProgress` hears the results so far each time a source answers, so the
 *  rows of a quick source are shown while a slower one is still looking. */
export async function searchAll(
  query: string,
  t: Translate,
  allowed: (source: Source) => boolean,
  sources: readonly Source[] = SOURCES,
  onProgress?: (results: SearchResult[]) => void,
): Promise<{ results: SearchResult[]; failed: boolean }> {
  let failed = false;
  const groups: SearchResult[][] = sources.map(() => []);
  const shared = sharedReads(query);
  await Promise.all(
    sources.map(async (source, index) => {
      if (!allowed(source)) return;
      try {
        groups[index] = await source.run(query, t, shared);
      } catch (error) {
        // A patient search refused while the search is being prepared is
        // shown as that line, not as a failure.
        if (!refusedWhilePrepared(error)) failed = true;
        return;
      }
      if (groups[index].length > 0) onProgress?.(combineResults(groups));
    }),
  );
  return { results: combineResults(groups), failed };
}

/** Shortcut buttons shown before anything is typed; only those whose page exists. */
const SHORTCUTS = [
  { key: 'quickActions.newPatient', to: '/patients' },
  { key: 'quickActions.newAppointment', to: '/appointments' },
  { key: 'search.newInvoice', to: '/billing' },
] as const;

export function GlobalSearch({ open, onClose }: { open: boolean; onClose: () => void }) {
  // Heard while the window is open, so that the line is right whenever the search opens.
  useSearchPreparationEvents();
  return open ? <GlobalSearchDialog onClose={onClose} /> : null;
}

function GlobalSearchDialog({ onClose }: { onClose: () => void }) {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const { hasPermission } = useAccess();
  const begin = useLatestOnly();
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<SearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [failed, setFailed] = useState(false);
  const [selected, setSelected] = useState(0);
  const [attempt, setAttempt] = useState(0);
  const tRef = useLatest(t);
  const preparing = preparationLine(t, useSearchPreparation());
  // A search refused while the search was prepared runs again once it is ready.
  useWhenSearchReady(useCallback(() => setAttempt((n) => n + 1), []));

  // From the first key press the query counts as being searched, so the
  // pause before the search runs never claims that nothing was found.
  useOnChange([query, attempt, hasPermission], () => {
    setSelected(0);
    setResults([]);
    if (query.trim() === '') {
      setFailed(false);
      setSearching(false);
    } else {
      setSearching(true);
    }
  });
  useEffect(() => {
    const q = query.trim();
    const isLatest = begin();
    if (q === '') return undefined;
    const timer = setTimeout(() => {
      const allowed = (s: Source) => hasPage(s.page) && (!s.permission || hasPermission(s.permission));
      const shown = (rows: SearchResult[]) => {
        if (isLatest()) setResults(rows);
      };
      void searchAll(q, tRef.current, allowed, SOURCES, shown).then(
        (outcome) => {
          if (!isLatest()) return;
          setResults(outcome.results);
          setFailed(outcome.failed);
          setSearching(false);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, attempt, begin, hasPermission, tRef]);

  const openResult = (result: SearchResult | undefined) => {
    if (!result) return;
    onClose();
    navigate(result.href);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      setSelected((s) => moveSelection(s, e.key as 'ArrowDown' | 'ArrowUp', results.length));
    } else if (e.key === 'Enter' && !onButton(e)) {
      e.preventDefault();
      // Rows on screen belong to the query typed: an earlier query's are
      // cleared as soon as the query changes.
      openResult(results[selected]);
    }
  };

  const blank = query.trim() === '';
  const optionId = (index: number) => `${listId}-${index}`;
  const shortcuts = SHORTCUTS.filter((s) => hasPage(s.to));

  let body;
  if (searching && results.length === 0) {
    body = (
      <p role="status" className="px-4 py-8 text-center text-sm text-gray-500">
        {t('search.searching')}
      </p>
    );
  } else if (!blank && results.length === 0 && failed) {
    body = (
      <div role="alert" className="flex flex-col items-center gap-3 px-4 py-8 text-sm text-gray-600 dark:text-gray-400">
        <p>{t('search.failed')}</p>
        <button type="button" className="btn-outline" onClick={() => setAttempt((n) => n + 1)}>
          {t('common.retry')}
        </button>
      </div>
    );
  } else if (!blank && results.length === 0 && preparing !== null) {
    body = null;
  } else if (!blank && results.length === 0) {
    body = (
      <p role="status" className="px-4 py-8 text-center text-sm text-gray-500">
        {fillPlaceholders(t('search.noResults'), { query: query.trim() })}
      </p>
    );
  } else if (!blank) {
    body = (
      <>
        <ul id={listId} role="listbox" aria-label={t('search.resultsLabel')} className="flex-1 overflow-y-auto py-2">
          {results.map((result, index) => (
            <PaletteOption
              key={`${result.type}-${result.id}`}
              id={optionId(index)}
              index={index}
              selected={index === selected}
              onSelect={() => setSelected(index)}
              onActivate={() => openResult(result)}
              icon={TYPE_ICON[result.type]}
              title={result.title}
              subtitle={result.subtitle}
              tag={
                <span className="rounded-full bg-gray-100 px-2 py-0.5 text-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300">
                  {t(`search.type.${result.type}`)}
                </span>
              }
            />
          ))}
        </ul>
        <KeyHints />
      </>
    );
  } else {
    body =
      shortcuts.length > 0 ? (
        <div className="px-4 py-4">
          <h2 className="mb-2 text-xs font-semibold uppercase tracking-wide text-gray-500">{t('search.quickActions')}</h2>
          <div className="flex flex-wrap gap-2">
            {shortcuts.map((s) => (
              <button
                key={s.key}
                type="button"
                className="btn-outline px-3 py-1"
                onClick={() => {
                  onClose();
                  navigate(s.to);
                }}
              >
                {t(s.key)}
              </button>
            ))}
          </div>
        </div>
      ) : null;
  }

  return (
    <PaletteFrame label={t('search.label')} input={input} onClose={onClose} onKeyDown={onKeyDown}>
      <div className="flex items-center gap-3 border-b border-gray-200 px-4 py-3 dark:border-gray-800">
        <Search aria-hidden="true" className="h-5 w-5 text-gray-400" />
        <input
          ref={input}
          type="text"
          role="combobox"
          aria-label={t('search.label')}
          aria-expanded={!blank && results.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={!blank && results.length > 0 ? optionId(selected) : undefined}
          className="flex-1 bg-transparent text-base outline-none placeholder:text-gray-400"
          placeholder={t('search.placeholder')}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      {preparing !== null && (
        <p role="status" className="border-b border-gray-200 px-4 py-2 text-sm text-amber-800 dark:border-gray-800 dark:text-amber-200">
          {preparing}
        </p>
      )}
      {body}
    </PaletteFrame>
  );
}
