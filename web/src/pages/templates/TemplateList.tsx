// The list both template pages show: heading, search, a page of rows with
// their capacity badge, one row expanded at a time, and the pager.
import { useMemo, useState, type ReactNode } from 'react';
import { ChevronDown, ChevronRight, Plus } from 'lucide-react';
import { EmptyState, NoResultsEmptyState } from '../../components/EmptyState';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { SkeletonList, SkeletonRegion } from '../../components/Skeleton';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatCount } from '../../i18n/money';
import { TEMPLATES_PAGE_SIZE, capacityTone, matchesTemplate } from './templateLogic';
import { useOnChange } from '../../lib/useOnChange';

/** A field that takes the width its row gives it (the dialogs' fields fill theirs). */
export const rowInputClass = 'rounded-md border border-gray-300 px-3 py-2 text-sm dark:border-gray-700 dark:bg-gray-800';


const BADGE_TONE: Record<string, string> = {
  none: 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300',
  red: 'bg-red-100 text-red-800 dark:bg-red-900/40 dark:text-red-200',
  yellow: 'bg-yellow-100 text-yellow-800 dark:bg-yellow-900/40 dark:text-yellow-200',
  green: 'bg-green-100 text-green-800 dark:bg-green-900/40 dark:text-green-200',
};

/** A negative capacity reads as `unlimitedText`; otherwise the number over `unitText`. */
/** The capacity over its unit: `unitTextOne` under a capacity of exactly one
 *  ("1 fill left"), `unitText` under any other ("0 fills left"). */
export function CapacityBadge({
  capacity,
  unlimitedText,
  unitText,
  unitTextOne,
  zeroText,
}: {
  capacity: number;
  unlimitedText: string;
  unitText: string;
  unitTextOne: string;
  zeroText: string;
}) {
  const { language } = useLanguage();
  const tone = capacityTone(capacity);
  return (
    <span
      data-testid="capacity-badge"
      title={capacity === 0 ? zeroText : undefined}
      className={`inline-flex flex-col items-center rounded-md px-2 py-1 text-xs font-medium leading-tight ${BADGE_TONE[tone]}`}
    >
      {tone === 'none' ? (
        unlimitedText
      ) : (
        <>
          <span className="text-base font-bold">{formatCount(capacity, language)}</span>
          <span>{capacity === 1 ? unitTextOne : unitText}</span>
        </>
      )}
    </span>
  );
}

export type ListTexts = {
  title: string;
  subtitle: string;
  newTemplate: string;
  search: string;
  pagination: string;
  toggle: string;
  details: string;
  emptyTitle: string;
  emptyDescription: string;
  emptyAction: string;
};

type Row = { id: string; name: string; description: string | null; color?: string | null };

export function TemplateList<T extends Row>({
  texts,
  templates,
  loading,
  loadError,
  onRetry,
  canCreate,
  emptyActionShown,
  onNew,
  onEdit,
  badges,
  capacity,
  expanded: renderExpanded,
}: {
  texts: ListTexts;
  templates: readonly T[];
  loading: boolean;
  loadError: string | null;
  onRetry: () => void;
  canCreate: boolean;
  emptyActionShown: boolean;
  onNew: () => void;
  onEdit: (template: T) => void;
  badges: (template: T) => ReactNode;
  capacity: (template: T) => ReactNode;
  expanded: (template: T) => ReactNode;
}) {
  const { t } = useLanguage();
  const [query, setQuery] = useState('');
  const [page, setPage] = useState(0);
  const [open, setOpen] = useState<string | null>(null);
  const matching = useMemo(() => templates.filter((tpl) => matchesTemplate(tpl, query)), [templates, query]);
  const shown = paginate(matching, TEMPLATES_PAGE_SIZE, page);
  useOnChange([query], () => {
    setPage(0);
    setOpen(null);
  });
  const changePage = (next: number) => {
    setPage(next);
    setOpen(null);
  };

  let body: ReactNode;
  if (loadError !== null) body = <LoadFailedNotice message={loadError} onRetry={onRetry} />;
  else if (loading)
    body = (
      <SkeletonRegion label={t('common.loading')}>
        <SkeletonList rows={5} />
      </SkeletonRegion>
    );
  else if (templates.length === 0)
    body = (
      <div className="card">
        <EmptyState
          title={texts.emptyTitle}
          description={texts.emptyDescription}
          action={emptyActionShown ? { label: texts.emptyAction, onClick: onNew } : undefined}
        />
      </div>
    );
  else if (matching.length === 0)
    body = (
      <div className="card">
        <NoResultsEmptyState query={query.trim()} />
      </div>
    );
  else
    body = (
      <div className="card divide-y divide-gray-100 dark:divide-gray-800">
        {shown.items.map((tpl) => {
          const isOpen = open === tpl.id;
          const toggle = () => setOpen(isOpen ? null : tpl.id);
          return (
            <div key={tpl.id} data-testid="template-row">
              <div className="flex flex-wrap items-center gap-3 px-4 py-3">
                <button
                  type="button"
                  aria-expanded={isOpen}
                  aria-label={fillPlaceholders(texts.toggle, { name: tpl.name })}
                  className="rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800"
                  onClick={toggle}
                >
                  {isOpen ? <ChevronDown aria-hidden="true" className="h-4 w-4" /> : <ChevronRight aria-hidden="true" className="h-4 w-4" />}
                </button>
                {tpl.color && <span aria-hidden="true" className="h-3 w-3 shrink-0 rounded-full" style={{ backgroundColor: tpl.color }} />}
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="font-medium text-gray-900 dark:text-gray-100">{tpl.name}</span>
                    {badges(tpl)}
                  </div>
                  {tpl.description && <div className="truncate text-sm text-gray-600 dark:text-gray-400">{tpl.description}</div>}
                </div>
                {capacity(tpl)}
                <button type="button" className="btn-outline px-3 py-1 text-sm" onClick={toggle}>
                  {isOpen ? t('common.close') : texts.details}
                </button>
                <button type="button" className="btn-outline px-3 py-1 text-sm" onClick={() => onEdit(tpl)}>
                  {t('common.edit')}
                </button>
              </div>
              {isOpen && <div className="border-t border-gray-100 bg-gray-50 px-4 py-4 dark:border-gray-800 dark:bg-gray-900/40">{renderExpanded(tpl)}</div>}
            </div>
          );
        })}
        {shown.hasPages && (
          <div className="px-4 pb-4">
            <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={changePage} label={texts.pagination} />
          </div>
        )}
      </div>
    );

  return (
    <div className="space-y-6">
      <div className="flex flex-wrap items-center justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{texts.title}</h1>
          <p className="text-sm text-gray-600 dark:text-gray-400">{texts.subtitle}</p>
        </div>
        {canCreate && (
          <button type="button" className="btn-primary" onClick={onNew}>
            <Plus aria-hidden="true" className="h-4 w-4" />
            {texts.newTemplate}
          </button>
        )}
      </div>
      <div className="card p-4">
        <SearchInput value={query} onChange={setQuery} label={texts.search} placeholder={texts.search} resultCount={matching.length} totalCount={templates.length} />
      </div>
      {body}
    </div>
  );
}
