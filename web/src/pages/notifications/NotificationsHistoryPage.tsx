// Every clinic notification of the signed-in user kept on this computer,
// read and dismissed ones included, with filters by status and category and a
// text search. Clicking one marks it read and follows its link.

import { useCallback, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { BellOff, SearchX } from 'lucide-react';
import { EmptyState } from '../../components/EmptyState';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { SkeletonList } from '../../components/Skeleton';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { localeOf } from '../../i18n/language';
import { invokeCommand, rawErrorText } from '../../lib/commands';
import {
  HISTORY_LIMIT,
  HISTORY_PAGE_SIZE,
  HISTORY_RETENTION_DAYS,
  HISTORY_STATUSES,
  followableLink,
  historyEmptyKind,
  historyStatus,
  historyView,
  notificationText,
  statusCounts,
  type HistoryCategoryFilter,
  type HistoryEntry,
  type HistoryStatusFilter,
} from '../../lib/notifications';
import { useSessionView } from '../../state/session';
import { useRead } from '../../lib/useRead';

function FilterButton({ pressed, onClick, children }: { pressed: boolean; onClick: () => void; children: string }) {
  return (
    <button
      type="button"
      aria-pressed={pressed}
      onClick={onClick}
      className={`rounded-full border px-3 py-1 text-sm font-medium ${
        pressed
          ? 'border-primary-600 bg-primary-600 text-primary-fg'
          : 'border-gray-300 bg-white text-gray-700 hover:bg-gray-50 dark:border-gray-600 dark:bg-gray-900 dark:text-gray-200 dark:hover:bg-gray-800'
      }`}
    >
      {children}
    </button>
  );
}

export function NotificationsHistoryPage() {
  const { t, language } = useLanguage();
  const navigate = useNavigate();
  const userId = useSessionView()?.user?.id ?? null;
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [failed, setFailed] = useState(false);
  const [status, setStatus] = useState<HistoryStatusFilter>('all');
  const [category, setCategory] = useState<HistoryCategoryFilter>('all');
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const seq = useRef(0);

  const readHistory = useCallback(async () => {
    if (!userId) return;
    const mine = ++seq.current;
    try {
      const list = await invokeCommand<HistoryEntry[]>('get_notification_history', { userId, limit: HISTORY_LIMIT });
      if (mine !== seq.current) return;
      setEntries(Array.isArray(list) ? list : []);
      setFailed(false);
    } catch (error) {
      if (mine !== seq.current) return;
      console.error('[NotificationsHistoryPage] Failed to load history:', rawErrorText(error));
      setFailed(true);
    }
  }, [userId]);
  const historyRead = useRead(readHistory);
  const loading = !!userId && (historyRead.loading || historyRead.reloading);
  const load = historyRead.reload;

  const counts = useMemo(() => statusCounts(entries), [entries]);
  // Worded in the language being read now, so the search finds what is shown.
  const worded = useMemo(() => entries.map((e) => ({ ...e, ...notificationText(e, t, language) })), [entries, t, language]);
  const view = useMemo(() => historyView(worded, status, search, category), [worded, status, search, category]);
  const paged = paginate(view.shown, HISTORY_PAGE_SIZE, page);
  const dateFormat = useMemo(
    () => new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    [language],
  );

  const chooseStatus = (next: HistoryStatusFilter) => {
    setStatus(next);
    setPage(0);
  };
  const chooseCategory = (next: HistoryCategoryFilter) => {
    setCategory(next);
    setPage(0);
  };
  const changeSearch = (next: string) => {
    setSearch(next);
    setPage(0);
  };

  const openEntry = async (entry: HistoryEntry) => {
    if (historyStatus(entry) === 'unread') {
      try {
        await invokeCommand('mark_notification_read', { id: entry.id });
        setEntries((list) => list.map((e) => (e.id === entry.id ? { ...e, is_read: 1 } : e)));
      } catch (error) {
        console.error('[NotificationsHistoryPage] Failed to mark notification read:', rawErrorText(error));
      }
    }
    const link = followableLink(entry.action_url);
    if (link) navigate(link);
  };

  const formatDate = (text: string) => {
    const at = new Date(text);
    return Number.isNaN(at.getTime()) ? text : dateFormat.format(at);
  };

  let list;
  if (loading) {
    list = <SkeletonList rows={4} />;
  } else if (failed) {
    list = <p className="px-6 py-12 text-center text-sm text-gray-600 dark:text-gray-400">{t('notificationHistory.loadFailed')}</p>;
  } else if (paged.items.length === 0) {
    list =
      historyEmptyKind(status, category) === 'none' ? (
        <EmptyState
          icon={<BellOff className="h-12 w-12" />}
          title={t('notificationHistory.emptyTitle')}
          description={t('notificationHistory.emptyDesc')}
          action={{ label: t('notificationHistory.goToReminders'), onClick: () => navigate('/reminders') }}
        />
      ) : (
        <EmptyState
          icon={<SearchX className="h-12 w-12" />}
          title={t('notificationHistory.filteredTitle')}
          description={t('notificationHistory.filteredDesc')}
          action={{
            label: t('notificationHistory.clearFilters'),
            onClick: () => {
              chooseStatus('all');
              chooseCategory('all');
            },
          }}
        />
      );
  } else {
    list = (
      <ul className="divide-y divide-gray-100 dark:divide-gray-800">
        {paged.items.map((entry) => {
          const state = historyStatus(entry);
          return (
            <li key={entry.id}>
              <button
                type="button"
                onClick={() => void openEntry(entry)}
                className={`block w-full px-4 py-3 text-left hover:bg-gray-50 dark:hover:bg-gray-800 ${
                  state === 'unread' ? 'bg-primary-50/60 dark:bg-primary-950/30' : ''
                }`}
              >
                <span className="flex items-start justify-between gap-3">
                  <span className={`min-w-0 text-sm ${state === 'unread' ? 'font-semibold' : 'font-medium'}`}>{entry.title}</span>
                  <span className="flex shrink-0 items-center gap-2 text-xs">
                    {entry.priority === 'high' && (
                      <span className="rounded bg-red-100 px-1.5 py-0.5 font-medium text-red-700 dark:bg-red-900/40 dark:text-red-300">
                        {t('notifications.urgent')}
                      </span>
                    )}
                    <span
                      className={`rounded px-1.5 py-0.5 font-medium ${
                        state === 'unread'
                          ? 'bg-primary-600 text-primary-fg'
                          : 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300'
                      }`}
                    >
                      {t(`notificationHistory.badge.${state}`)}
                    </span>
                  </span>
                </span>
                {entry.message && (
                  <span className="mt-1 block whitespace-pre-line text-sm text-gray-600 dark:text-gray-400">{entry.message}</span>
                )}
                <span className="mt-1 block text-xs text-gray-500">{formatDate(entry.created_at)}</span>
              </button>
            </li>
          );
        })}
      </ul>
    );
  }

  return (
    <div className="space-y-4">
      <div>
        <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('notificationHistory.title')}</h1>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">
          {fillPlaceholders(t('notificationHistory.subtitle'), { days: HISTORY_RETENTION_DAYS })}
        </p>
      </div>
      {failed && <LoadFailedNotice message={t('notificationHistory.loadFailed')} onRetry={() => void load()} />}
      <div className="card space-y-3 p-4">
        <div role="group" aria-label={t('notificationHistory.statusGroup')} className="flex flex-wrap gap-2">
          {HISTORY_STATUSES.map((s) => (
            <FilterButton key={s} pressed={status === s} onClick={() => chooseStatus(s)}>
              {`${t(`notificationHistory.${s}`)} (${counts[s]})`}
            </FilterButton>
          ))}
        </div>
        <SearchInput
          value={search}
          onChange={changeSearch}
          label={t('notificationHistory.search')}
          resultCount={view.shown.length}
          totalCount={entries.length}
        />
        <div role="group" aria-label={t('notificationHistory.categoryGroup')} className="flex flex-wrap gap-2">
          <FilterButton pressed={category === 'all'} onClick={() => chooseCategory('all')}>
            {`${t('notificationHistory.allTypes')} (${view.beforeCategory.length})`}
          </FilterButton>
          {view.categories.map((c) => (
            <FilterButton key={c.category} pressed={category === c.category} onClick={() => chooseCategory(c.category)}>
              {`${t(`notificationHistory.category.${c.category}`)} (${c.count})`}
            </FilterButton>
          ))}
        </div>
      </div>
      <div className="card overflow-hidden">{list}</div>
      {!loading && !failed && (
        <Pager page={paged.page} pageCount={paged.pageCount} onPageChange={setPage} label={t('notificationHistory.pages')} />
      )}
    </div>
  );
}
