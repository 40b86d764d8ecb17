import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';

export type PageWindow = { page: number; pageCount: number; start: number; end: number; hasPages: boolean };

function whole(value: unknown, fallback: number): number {
  return typeof value === 'number' && Number.isFinite(value) ? Math.floor(value) : fallback;
}

/** The window of one page over `total` items. */
export function pageWindow(total: number, pageSize: unknown, page: unknown): PageWindow {
  const size = Math.max(1, whole(pageSize, 1));
  const count = Math.max(0, whole(total, 0));
  const pageCount = Math.max(1, Math.ceil(count / size));
  const current = Math.min(Math.max(whole(page, 0), 0), pageCount - 1);
  const start = current * size;
  const end = Math.min(start + size, count);
  return { page: current, pageCount, start, end, hasPages: pageCount > 1 };
}

/** One page of a list, with its window. */
export function paginate<T>(items: readonly T[], pageSize: unknown, page: unknown): PageWindow & { items: T[] } {
  const w = pageWindow(items.length, pageSize, page);
  return { ...w, items: items.slice(w.start, w.end) };
}

export function Pager({
  page,
  pageCount,
  onPageChange,
  label,
}: {
  page: number;
  pageCount: number;
  onPageChange: (page: number) => void;
  label?: string;
}) {
  const { t } = useLanguage();
  if (pageCount <= 1) return null;
  return (
    <nav aria-label={label ?? t('common.pagination')} className="mt-4 flex items-center justify-between gap-4">
      <button type="button" className="btn-secondary" disabled={page <= 0} onClick={() => onPageChange(page - 1)}>
        {t('common.previous')}
      </button>
      <span className="text-sm text-gray-600 dark:text-gray-400" aria-live="polite">
        {fillPlaceholders(t('common.pageOf'), { current: page + 1, total: pageCount })}
      </span>
      <button
        type="button"
        className="btn-secondary"
        disabled={page >= pageCount - 1}
        onClick={() => onPageChange(page + 1)}
      >
        {t('common.next')}
      </button>
    </nav>
  );
}
