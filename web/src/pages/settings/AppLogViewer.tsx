import { useId, useMemo, useState } from 'react';
import { Download, RefreshCw, Trash2 } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { pluralizeOfTotal, type Translate } from '../../i18n/lookup';
import { Pager, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { useToast } from '../../components/Toast';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { appLog, type LogEntry } from '../../lib/appLog';
import { pickSavePath } from '../../lib/dialogs';
import { writeTextFile } from '../../lib/files';
import {
  LOG_LEVELS,
  LOG_PAGE_SIZE,
  NO_LOG_FILTERS,
  dataText,
  hasLogFilter,
  logExportFileName,
  previewText,
  viewLogs,
  type LevelFilter,
  type LogFilters,
} from './logView';
import { DateField } from '../../components/DateField';
import { errorText } from '../../lib/errorText';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

const LEVEL_STYLES: Record<LogEntry['level'], string> = {
  error: 'border-red-300 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100',
  warn: 'border-yellow-300 bg-yellow-50 text-yellow-900 dark:border-yellow-800 dark:bg-yellow-950 dark:text-yellow-100',
  info: 'border-blue-300 bg-blue-50 text-blue-900 dark:border-blue-800 dark:bg-blue-950 dark:text-blue-100',
  debug: 'border-gray-300 bg-gray-50 text-gray-800 dark:border-gray-700 dark:bg-gray-900 dark:text-gray-200',
};

/** A level's name as the page shows it; an unknown stored level shows as stored. */
function levelLabel(t: Translate, level: string): string {
  return t(`settings.logsLevel.${level}`, String(level).toUpperCase());
}

function LogRow({ entry, expanded, onToggle }: { entry: LogEntry; expanded: boolean; onToggle: () => void }) {
  const { t, language } = useLanguage();
  const data = dataText(entry.data);
  const preview = data === null ? null : previewText(data);
  const when = new Date(entry.timestamp);
  const stamp = Number.isNaN(when.getTime()) ? entry.timestamp : when.toLocaleString(language === 'es' ? 'es-MX' : 'en-US');
  return (
    <li className={`rounded-md border p-3 text-sm ${LEVEL_STYLES[entry.level] ?? LEVEL_STYLES.debug}`}>
      <div className="flex flex-wrap items-baseline gap-x-3 gap-y-1">
        <time dateTime={entry.timestamp} className="font-mono text-xs opacity-80">
          {stamp}
        </time>
        <span className="text-xs font-bold">{levelLabel(t, String(entry.level))}</span>
        <span className="min-w-0 flex-1 break-words">{entry.message}</span>
      </div>
      {preview && (
        <div className="mt-2">
          <pre className="whitespace-pre-wrap break-all font-mono text-xs opacity-90">{expanded ? data : preview.text}</pre>
          {preview.cut && (
            <button type="button" aria-expanded={expanded} className="mt-1 text-xs font-medium underline" onClick={onToggle}>
              {expanded ? t('settings.logsShowLess') : t('settings.logsShowMore')}
            </button>
          )}
        </div>
      )}
    </li>
  );
}

const readStoredLogs = () => appLog.reload();

export function AppLogViewer() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const [entries, setEntries] = useState<LogEntry[]>(() => appLog.getLogs());
  const [filters, setFilters] = useState<LogFilters>(NO_LOG_FILTERS);
  const [page, setPage] = useState(0);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const fromId = useId();
  const toId = useId();

  // A failed reload on opening keeps the cached entries without a word:
  // the viewer shows them, and a log cannot report its own reading.
  const stored = useRead(readStoredLogs).data;
  useOnChange([stored], () => {
    if (stored) setEntries(stored);
  });

  const setFilter = (change: Partial<LogFilters>) => {
    setFilters((f) => ({ ...f, ...change }));
    setPage(0);
  };

  const view = useMemo(() => viewLogs(entries, filters), [entries, filters]);
  const paged = paginate(view.shown, LOG_PAGE_SIZE, page);

  const refresh = async () => {
    try {
      setEntries(await appLog.reload({ reportFailure: true }));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    }
  };

  const exportLogs = async () => {
    try {
      const path = await pickSavePath({ defaultPath: logExportFileName(), filters: [{ name: 'JSON', extensions: ['json'] }] });
      if (!path) return;
      await writeTextFile(path, appLog.exportLogs());
      toast.success(t('common.export'), t('settings.logsExportSuccess'));
    } catch (error) {
      toast.error(t('settings.logsExportFailed'), errorText(error));
    }
  };

  const clearLogs = () =>
    confirm({
      title: t('settings.logsClearTitle'),
      message: t('settings.logsClearMessage'),
      variant: 'danger',
      confirmText: t('common.clear'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        await appLog.clearLogs();
        setEntries(appLog.getLogs());
        setPage(0);
      },
    });

  const rowKey = (e: LogEntry) => `${e.timestamp}|${e.level}|${e.message}`;
  const filtered = hasLogFilter(filters);

  return (
    <>
      <section aria-labelledby="app-log-title" className="card flex min-h-[18rem] flex-col p-5" style={{ height: 'calc(100vh - 17rem)' }}>
        <div className="flex flex-wrap items-start justify-between gap-3">
          <div>
            <h2 id="app-log-title" className="text-base font-semibold">
              {t('settings.logsTitle')}
            </h2>
            <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('settings.logsDesc')}</p>
          </div>
          <div className="flex flex-wrap gap-2">
            <button type="button" className="btn-outline" onClick={() => void refresh()}>
              <RefreshCw aria-hidden="true" className="h-4 w-4" />
              {t('common.refresh')}
            </button>
            <button type="button" className="btn-outline" onClick={() => void exportLogs()}>
              <Download aria-hidden="true" className="h-4 w-4" />
              {t('common.export')}
            </button>
            <button type="button" className="btn-outline text-red-700 dark:text-red-400" onClick={clearLogs}>
              <Trash2 aria-hidden="true" className="h-4 w-4" />
              {t('common.clear')}
            </button>
          </div>
        </div>

        <div className="mt-4 grid gap-3 md:grid-cols-[1fr_auto_auto_auto] md:items-end">
          <SearchInput
            value={filters.text}
            onChange={(text) => setFilter({ text })}
            label={t('settings.logsSearchPlaceholder')}
            placeholder={t('settings.logsSearchPlaceholder')}
          />
          <div>
            <label htmlFor={fromId} className="label">
              {t('settings.logsFrom')}
            </label>
            <DateField id={fromId} value={filters.from} max={filters.to || undefined} onChange={(iso) => setFilter({ from: iso })} />
          </div>
          <div>
            <label htmlFor={toId} className="label">
              {t('settings.logsTo')}
            </label>
            <DateField id={toId} value={filters.to} min={filters.from || undefined} onChange={(iso) => setFilter({ to: iso })} />
          </div>
          {(filters.from || filters.to) && (
            <button type="button" className="btn-secondary" onClick={() => setFilter({ from: '', to: '' })}>
              {t('settings.logsClearDates')}
            </button>
          )}
        </div>

        <div role="group" aria-label={t('settings.logsLevels')} className="mt-3 flex flex-wrap gap-2">
          {(['all', ...LOG_LEVELS] as LevelFilter[]).map((level) => (
            <button
              key={level}
              type="button"
              aria-pressed={filters.level === level}
              onClick={() => setFilter({ level })}
              className={`rounded-md px-3 py-1 text-xs font-semibold ${
                filters.level === level ? 'bg-primary-600 text-primary-fg' : 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300'
              }`}
            >
              {levelLabel(t, level)} ({view.counts[level]})
            </button>
          ))}
        </div>

        <p className="mt-3 text-sm text-gray-600 dark:text-gray-400" aria-live="polite">
          {pluralizeOfTotal(t, 'settings.logsEntriesCount', view.shown.length, view.total)}
        </p>

        <div className="mt-2 min-h-0 flex-1 overflow-y-auto" tabIndex={0} aria-label={t('settings.logsTitle')}>
          {paged.items.length === 0 ? (
            <p className="py-8 text-center text-sm text-gray-500">{filtered ? t('settings.logsNoMatch') : t('settings.logsEmpty')}</p>
          ) : (
            <ul className="space-y-2">
              {paged.items.map((entry, i) => {
                const key = rowKey(entry);
                return (
                  <LogRow
                    key={`${key}|${paged.start + i}`}
                    entry={entry}
                    expanded={expanded.has(key)}
                    onToggle={() =>
                      setExpanded((set) => {
                        const next = new Set(set);
                        if (next.has(key)) next.delete(key);
                        else next.add(key);
                        return next;
                      })
                    }
                  />
                );
              })}
            </ul>
          )}
        </div>
        <Pager page={paged.page} pageCount={paged.pageCount} onPageChange={setPage} label={t('settings.logsPagination')} />
      </section>
      <div role="note" className="mt-4 space-y-1 rounded-md border border-gray-200 bg-white p-4 text-sm text-gray-600 dark:border-gray-800 dark:bg-gray-900 dark:text-gray-300">
        <p>{t('settings.logsWhenToUse')}</p>
        <p>{t('settings.logsHowToExport')}</p>
        <p>{t('settings.logsRetentionNote')}</p>
      </div>
    </>
  );
}
