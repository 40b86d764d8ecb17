// The clinical audit trail of the Logs tab: a summary whose chips filter the
// list, free-text and date filters, pages of 100 rows, and the history of one
// record opened under each of its rows. Every read fails on its own and the
// rest of the panel stays usable.

import { Fragment, useCallback, useEffect, useId, useState } from 'react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { TableScroll } from '../../components/TableScroll';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize, type Translate } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { auditActionLabel, auditEntityLabel } from '../../lib/auditLabels';
import {
  NO_AUDIT_FILTERS,
  auditActor,
  auditLogFilter,
  auditTime,
  hasNextAuditPage,
  lowerFirst,
  memberNameMap,
  type AuditEntry,
  type AuditFilters,
  type AuditStats,
  type MirrorMember,
} from './auditTrail';
import { DateField } from '../../components/DateField';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

type Load<T> = { state: 'loading' } | { state: 'failed' } | { state: 'done'; value: T };
type OpenHistory = { entityType: string; entityId: string; load: Load<AuditEntry[]> };

const NO_NAMES: ReadonlyMap<string, string> = new Map();
const readStats = () => invokeCommand<AuditStats>('get_audit_stats');
const readNames = () =>
  invokeCommand<MirrorMember[] | null>('org_member_mirror_list').then((list) => memberNameMap(Array.isArray(list) ? list : []));

function ActorText({ entry, names }: { entry: AuditEntry; names: ReadonlyMap<string, string> }) {
  const { t } = useLanguage();
  const actor = auditActor(entry, names);
  if (actor.kind === 'automatic') return <span className="text-gray-500 dark:text-gray-400">{t('audit.automatic')}</span>;
  if (actor.kind === 'account') return <span className="font-mono text-xs">{actor.text}</span>;
  return <span>{actor.text}</span>;
}

function historyTitle(t: Translate, entityType: string, entityId: string): string {
  return fillPlaceholders(t('audit.historyForRecord'), { type: lowerFirst(auditEntityLabel(t, entityType)), id: entityId });
}

function HistoryPanel({ open, names }: { open: OpenHistory; names: ReadonlyMap<string, string> }) {
  const { t } = useLanguage();
  const title = historyTitle(t, open.entityType, open.entityId);
  const { load } = open;
  return (
    <section aria-label={title} className="rounded-md border border-gray-200 bg-gray-50 p-3 dark:border-gray-700 dark:bg-gray-900">
      <h4 className="text-sm font-semibold">{title}</h4>
      {load.state === 'loading' && <p className="mt-1 text-sm text-gray-500">{t('common.loading')}</p>}
      {load.state === 'failed' && <p className="mt-1 text-sm text-red-700 dark:text-red-400">{t('audit.historyFailed')}</p>}
      {load.state === 'done' && load.value.length === 0 && <p className="mt-1 text-sm text-gray-500">{t('audit.historyEmpty')}</p>}
      {load.state === 'done' && load.value.length > 0 && (
        <>
          <p className="mt-1 text-xs text-gray-600 dark:text-gray-400">{pluralize(t, 'audit.historyCount', load.value.length)}</p>
          <ul className="mt-2 space-y-1 text-sm">
            {load.value.map((entry) => (
              <li key={entry.id} className="flex flex-wrap gap-x-3">
                <span className="font-mono text-xs leading-5">{auditTime(entry.created_at)}</span>
                <span>{auditActionLabel(t, entry.action)}</span>
                <ActorText entry={entry} names={names} />
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

function Chips({
  label,
  items,
  current,
  onToggle,
}: {
  label: string;
  items: { value: string; text: string; count: number }[];
  current: string;
  onToggle: (value: string) => void;
}) {
  const { t, language } = useLanguage();
  const locale = language === 'es' ? 'es-MX' : 'en-US';
  return (
    <div>
      <h4 className="text-xs font-semibold uppercase tracking-wide text-gray-500 dark:text-gray-400">{label}</h4>
      {items.length === 0 ? (
        <p className="mt-1 text-sm text-gray-500">{t('audit.noEntries')}</p>
      ) : (
        <ul aria-label={label} className="mt-2 flex flex-wrap gap-2">
          {items.map((item) => {
            const on = item.value === current;
            return (
              <li key={item.value}>
                <button
                  type="button"
                  aria-pressed={on}
                  onClick={() => onToggle(item.value)}
                  className={`rounded-full px-3 py-1 text-xs font-medium ${
                    on ? 'bg-primary-600 text-primary-fg' : 'bg-gray-100 text-gray-700 hover:bg-gray-200 dark:bg-gray-800 dark:text-gray-300'
                  }`}
                >
                  {item.text} · {item.count.toLocaleString(locale)}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

export function AuditTrail() {
  const { t, language } = useLanguage();
  const locale = language === 'es' ? 'es-MX' : 'en-US';
  const [filters, setFilters] = useState<AuditFilters>(NO_AUDIT_FILTERS);
  const [page, setPage] = useState(0);
  const [rows, setRows] = useState<AuditEntry[]>([]);
  const [listState, setListState] = useState<'loading' | 'failed' | 'done'>('loading');
  const [history, setHistory] = useState<OpenHistory | null>(null);
  const [reloads, setReloads] = useState(0);
  const beginList = useLatestOnly();
  const beginHistory = useLatestOnly();
  const ids = { entity: useId(), action: useId(), from: useId(), to: useId() };

  const statsRead = useRead(readStats);
  const stats: Load<AuditStats> = statsRead.data ? { state: 'done', value: statsRead.data } : statsRead.error != null ? { state: 'failed' } : { state: 'loading' };
  // Without the roster, rows fall back to account ids and "Automatic".
  const names = useRead(readNames).data ?? NO_NAMES;

  // A new list closes the open history, and any late answer of it is dropped.
  useOnChange([filters, page, reloads], () => {
    setHistory(null);
    setListState('loading');
  });
  useEffect(() => {
    const latest = beginList();
    beginHistory();
    invokeCommand<AuditEntry[]>('get_audit_logs', { filter: auditLogFilter(filters, page) }).then(
      (list) => {
        if (!latest()) return;
        setRows(Array.isArray(list) ? list : []);
        setListState('done');
      },
      () => {
        if (!latest()) return;
        setRows([]);
        setListState('failed');
      },
    );
  }, [filters, page, reloads, beginList, beginHistory]);

  const setFilter = (change: Partial<AuditFilters>) => {
    setFilters((f) => ({ ...f, ...change }));
    setPage(0);
  };

  const toggleHistory = useCallback(
    (entityType: string, entityId: string) => {
      const latest = beginHistory();
      if (history && history.entityType === entityType && history.entityId === entityId) {
        setHistory(null);
        return;
      }
      setHistory({ entityType, entityId, load: { state: 'loading' } });
      const apply = (load: Load<AuditEntry[]>) => {
        if (latest()) setHistory({ entityType, entityId, load });
      };
      invokeCommand<AuditEntry[]>('get_audit_logs_by_entity', { entityType, entityId }).then(
        (list) => apply({ state: 'done', value: Array.isArray(list) ? list : [] }),
        () => apply({ state: 'failed' }),
      );
    },
    [beginHistory, history],
  );

  const loading = listState === 'loading';
  const headers = ['audit.col.when', 'audit.col.action', 'audit.col.entity', 'audit.col.by', 'audit.col.history'];

  return (
    <section aria-labelledby="audit-trail-title" className="card mt-6 p-5">
      <h2 id="audit-trail-title" className="text-base font-semibold text-gray-900 dark:text-gray-100">
        {t('audit.title')}
      </h2>
      <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('audit.actorCaveat')}</p>
      <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('audit.utcNote')}</p>

      <div className="mt-4 rounded-md border border-gray-200 p-4 dark:border-gray-700" aria-label={t('audit.summary')} role="group">
        {stats.state === 'loading' && <p className="text-sm text-gray-500">{t('common.loading')}</p>}
        {stats.state === 'failed' && <p className="text-sm text-red-700 dark:text-red-400">{t('audit.summaryFailed')}</p>}
        {stats.state === 'done' && (
          <div className="space-y-4">
            <dl className="flex flex-wrap gap-8">
              <div>
                <dt className="text-xs text-gray-500 dark:text-gray-400">{t('audit.totalEntries')}</dt>
                <dd className="text-xl font-semibold">{Number(stats.value.total_entries ?? 0).toLocaleString(locale)}</dd>
              </div>
              <div>
                <dt className="text-xs text-gray-500 dark:text-gray-400">{t('audit.todayEntries')}</dt>
                <dd className="text-xl font-semibold">{Number(stats.value.today_entries ?? 0).toLocaleString(locale)}</dd>
              </div>
            </dl>
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('audit.chipHint')}</p>
            <div className="grid gap-4 md:grid-cols-2">
              <Chips
                label={t('audit.topActions')}
                items={(stats.value.actions_breakdown ?? []).map((a) => ({ value: a.action, text: auditActionLabel(t, a.action), count: a.count }))}
                current={filters.action}
                onToggle={(value) => setFilter({ action: filters.action === value ? '' : value })}
              />
              <Chips
                label={t('audit.topEntities')}
                items={(stats.value.entity_breakdown ?? []).map((e) => ({ value: e.entity, text: auditEntityLabel(t, e.entity), count: e.count }))}
                current={filters.entityType}
                onToggle={(value) => setFilter({ entityType: filters.entityType === value ? '' : value })}
              />
            </div>
          </div>
        )}
      </div>

      <div className="mt-4 grid gap-3 sm:grid-cols-2 lg:grid-cols-4">
        <div>
          <label htmlFor={ids.entity} className="label">
            {t('audit.filterEntity')}
          </label>
          <input id={ids.entity} className="input" placeholder="patient" value={filters.entityType} onChange={(e) => setFilter({ entityType: e.target.value })} />
        </div>
        <div>
          <label htmlFor={ids.action} className="label">
            {t('audit.filterAction')}
          </label>
          <input id={ids.action} className="input" placeholder="mutate" value={filters.action} onChange={(e) => setFilter({ action: e.target.value })} />
        </div>
        <div>
          <label htmlFor={ids.from} className="label">
            {t('audit.from')}
          </label>
          <DateField id={ids.from} value={filters.from} onChange={(iso) => setFilter({ from: iso })} />
        </div>
        <div>
          <label htmlFor={ids.to} className="label">
            {t('audit.to')}
          </label>
          <DateField id={ids.to} value={filters.to} onChange={(iso) => setFilter({ to: iso })} />
        </div>
      </div>

      <div className="mt-4">
        {listState === 'failed' ? (
          <LoadFailedNotice onRetry={() => setReloads((n) => n + 1)} />
        ) : rows.length === 0 && loading ? (
          <p className="py-6 text-center text-sm text-gray-500">{t('common.loading')}</p>
        ) : rows.length === 0 ? (
          <p className="py-6 text-center text-sm text-gray-500">{t('audit.noEntries')}</p>
        ) : (
          <TableScroll label={t('audit.entries')}>
            <table className="min-w-full text-left text-sm">
              <thead className="border-b border-gray-200 text-xs uppercase text-gray-500 dark:border-gray-700 dark:text-gray-400">
                <tr>
                  {headers.map((key) => (
                    <th key={key} scope="col" className="px-2 py-2 font-semibold">
                      {t(key)}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rows.map((entry) => {
                  const entityId = entry.entity_id ?? null;
                  const isOpen = history !== null && entityId !== null && history.entityType === entry.entity_type && history.entityId === entityId;
                  return (
                    <Fragment key={entry.id}>
                      <tr className="border-b border-gray-100 dark:border-gray-800">
                        <td className="whitespace-nowrap px-2 py-2 font-mono text-xs">{auditTime(entry.created_at)}</td>
                        <td className="px-2 py-2">{auditActionLabel(t, entry.action)}</td>
                        <td className="px-2 py-2">{auditEntityLabel(t, entry.entity_type)}</td>
                        <td className="px-2 py-2">
                          <ActorText entry={entry} names={names} />
                        </td>
                        <td className="px-2 py-2">
                          {entityId !== null && (
                            <button
                              type="button"
                              className="btn-outline px-2 py-1 text-xs"
                              aria-expanded={isOpen}
                              aria-label={historyTitle(t, entry.entity_type, entityId)}
                              onClick={() => toggleHistory(entry.entity_type, entityId)}
                            >
                              {isOpen ? t('common.close') : t('audit.history')}
                            </button>
                          )}
                        </td>
                      </tr>
                      {isOpen && history && (
                        <tr>
                          <td colSpan={5} className="px-2 pb-3">
                            <HistoryPanel open={history} names={names} />
                          </td>
                        </tr>
                      )}
                    </Fragment>
                  );
                })}
              </tbody>
            </table>
          </TableScroll>
        )}
      </div>

      <nav aria-label={t('audit.pagination')} className="mt-3 flex items-center justify-between gap-3">
        <button type="button" className="btn-outline" disabled={loading || page === 0} onClick={() => setPage((p) => Math.max(0, p - 1))}>
          {t('common.previous')}
        </button>
        <span className="text-sm text-gray-600 dark:text-gray-400">{fillPlaceholders(t('audit.page'), { n: page + 1 })}</span>
        <button
          type="button"
          className="btn-outline"
          disabled={loading || listState === 'failed' || !hasNextAuditPage(rows.length)}
          onClick={() => setPage((p) => p + 1)}
        >
          {t('common.next')}
        </button>
      </nav>
    </section>
  );
}
