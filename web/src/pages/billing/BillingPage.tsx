import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { Plus, Receipt } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { CurrencyRates, CurrencyTotals } from '../../components/CurrencyTotals';
import { EmptyState } from '../../components/EmptyState';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, pageWindow } from '../../components/pagination';
import { PatientSelect } from '../../components/PatientSelect';
import { SkeletonRegion, SkeletonTable } from '../../components/Skeleton';
import { TableScroll } from '../../components/TableScroll';
import { useToast } from '../../components/Toast';
import { formatMediumDate } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatCount, formatMoneyIn, normalizeCurrencyCode } from '../../i18n/money';
import { invoiceStatusLabel, paymentMethodLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { Permissions } from '../../lib/permissions';
import { useAccess } from '../../state/AccessProvider';
import { useBranding } from '../../state/BrandingProvider';
import { useRemoteReload } from '../../state/SyncedData';
import { CreateInvoiceDialog, type BillingDefaults, type CatalogService } from './CreateInvoiceDialog';
import { confirmDelete, InvoiceDetailsDialog } from './InvoiceDetailsDialog';
import { ledgerFigures, NO_FILTERS, type Filters, type LedgerAnswer } from './ledger';
import { StatusBadge } from '../../components/StatusBadge';
import { InvoicePrintView } from './InvoicePrintView';
import { PaymentDialog } from './PaymentDialog';
import { STATUS_CHIPS, type LedgerRow } from '../../lib/types/billing';
import { DateField } from '../../components/DateField';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export const BILLING_PAGE_SIZE = 25;
/** The tables the ledger and the open invoice are read from. */
const LEDGER_TABLES = ['invoice', 'invoice_item', 'payment', 'patient'] as const;

/** The invoice ledger with its warnings, summaries, filters and dialogs. */
const NO_SERVICES: CatalogService[] = [];

export function BillingPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { hasPermission } = useAccess();
  const { branding, brandingLoaded } = useBranding();
  const [params, setParams] = useSearchParams();
  const canCreate = hasPermission(Permissions.BILLING_CREATE);
  const canEdit = hasPermission(Permissions.BILLING_EDIT);

  const [ledger, setLedger] = useState<LedgerAnswer | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const [filters, setFilters] = useState<Filters>({ ...NO_FILTERS, patientId: params.get('patient') ?? '' });
  const [page, setPage] = useState(0);
  const [creating, setCreating] = useState(false);
  const [details, setDetails] = useState<LedgerRow | null>(null);
  const [paying, setPaying] = useState<LedgerRow | null>(null);
  const [printing, setPrinting] = useState<string | null>(null);
  const [loadedOnce, setLoadedOnce] = useState(false);

  const rate = Number(branding.default_tax_rate);
  const defaults: BillingDefaults = {
    taxRate: Number.isFinite(rate) ? rate : 0,
    taxBase: branding.tax_base === 'post_discount' ? 'post_discount' : 'pre_discount',
    currency: normalizeCurrencyCode(branding.default_currency),
    rounding: !brandingLoaded ? null : branding.tax_rounding === 'up' || branding.tax_rounding === 'down' ? branding.tax_rounding : 'nearest',
  };

  // The ledger is read a page at a time with its figures; the latest ask wins.
  const asked = useRef(0);
  const wantedRef = useLatest({ filters, page });
  const openDetailsRef = useLatest<string | null>(details?.invoice.id ?? null);
  const reload = useCallback(async () => {
    const ask = ++asked.current;
    const { filters: f, page: p } = wantedRef.current;
    try {
      const answer = await invokeCommand<LedgerAnswer>('get_invoice_ledger', {
        search: f.search.trim(),
        status: f.status,
        dateFrom: f.dateFrom,
        dateTo: f.dateTo,
        patientId: f.patientId,
        method: f.method,
        limit: BILLING_PAGE_SIZE,
        offset: p * BILLING_PAGE_SIZE,
      });
      if (ask !== asked.current) return;
      setLedger(answer);
      // A page past the end (rows removed meanwhile) goes back to the last one.
      const last = Math.max(0, Math.ceil((answer?.matching ?? 0) / BILLING_PAGE_SIZE) - 1);
      if (p > last) setPage(last);
      setLoadError(null);
    } catch (e) {
      if (ask !== asked.current) return;
      setLedger(null);
      setLoadError(errorText(e));
    } finally {
      if (ask === asked.current) {
        setLoading(false);
        setLoadedOnce(true);
      }
    }
    // The open invoice shows its row as it now stands: lines and payments
    // added here or on another computer.
    const open = openDetailsRef.current;
    if (open) {
      invokeCommand<LedgerRow>('get_invoice', { id: open })
        .then((fresh) => setDetails((d) => (d && fresh && d.invoice.id === fresh.invoice.id ? fresh : d)))
        // The open invoice keeps what it showed; the list's own read reports
        // a failing core.
        .catch(() => {});
    }
  }, [openDetailsRef, wantedRef]);
  const reloadRef = useLatest(reload);

  // An invoice's row is built from its lines, its payments and its patient.
  useRemoteReload(LEDGER_TABLES, () => void reloadRef.current());

  // Typing in the search waits for a pause; every other filter and the page
  // ask at once.
  const searchPause = useRef(filters.search);
  useEffect(() => {
    const typed = searchPause.current !== filters.search;
    searchPause.current = filters.search;
    const timer = setTimeout(() => void reload(), typed ? 150 : 0);
    return () => clearTimeout(timer);
  }, [filters, page, reload]);

  // A catalogue that cannot be read offers no service to pick, as an empty one.
  const readServices = useCallback(() => invokeCommand<CatalogService[] | null>('get_services').then((list) => list ?? NO_SERVICES, () => NO_SERVICES), []);
  const services = useRead(readServices).data ?? NO_SERVICES;

  // Query actions, once the ledger has loaded; each is removed afterwards.
  const asksNew = loadedOnce && params.get('action') === 'new';
  useOnChange([asksNew], () => {
    if (asksNew && canCreate) setCreating(true);
  });
  useEffect(() => {
    if (!loadedOnce) return;
    const invoiceId = params.get('invoice');
    const action = params.get('action');
    if (!invoiceId && action !== 'new') return;
    if (invoiceId) {
      invokeCommand<LedgerRow>('get_invoice', { id: invoiceId })
        .then((row) => row && setDetails(row))
        .catch((e: unknown) => setBanner(errorText(e)));
    }
    const next = new URLSearchParams(params);
    next.delete('invoice');
    next.delete('action');
    setParams(next, { replace: true });
  }, [loadedOnce, params, setParams]);

  const fail = (text: string) => {
    setBanner(text);
    toast.error(t('common.error'), text);
  };
  const setFilter = (patch: Partial<Filters>) => {
    setFilters((f) => ({ ...f, ...patch }));
    setPage(0);
  };

  const figures = ledgerFigures(ledger);
  const { duplicates, heldByCancelled, heldByRemoved, all, shown, rates, methods, counts } = figures;
  const duplicateNumbers = new Set(duplicates.flat());
  const rows = ledger?.rows ?? [];
  const pageRows = { ...pageWindow(ledger?.matching ?? 0, BILLING_PAGE_SIZE, page), items: rows };
  const money = (row: LedgerRow, n: number) => formatMoneyIn(n, language, row.invoice.currency);

  const removed = () => {
    setDetails(null);
    void reload();
  };
  const changed = (fresh: LedgerRow) => {
    setDetails((d) => (d && d.invoice.id === fresh.invoice.id ? fresh : d));
  };

  // Compact enough that ten invoices show under the filters at 1366x768.
  return (
    <div className="space-y-4">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold">{t('billing.title')}</h1>
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('billing.subtitle')}</p>
        </div>
        {canCreate && (
          <button type="button" className="btn-primary" onClick={() => setCreating(true)}>
            <Plus aria-hidden="true" className="mr-1 inline h-4 w-4" />
            {t('billing.newInvoice')}
          </button>
        )}
      </header>

      {banner && (
        <div role="alert" className="flex items-start justify-between gap-3 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900 dark:border-red-700 dark:bg-red-950 dark:text-red-100">
          <p>{banner}</p>
          <button type="button" aria-label={t('common.dismiss')} onClick={() => setBanner(null)}>
            ×
          </button>
        </div>
      )}

      {duplicates.length > 0 && <Warning>{fillPlaceholders(t('billing.duplicateInvoiceWarning'), { groups: duplicates.map((g) => g.join(' / ')).join('; ') })}</Warning>}
      {heldByCancelled.length > 0 && (
        <Warning>{fillPlaceholders(t('billing.cancelledWithPaymentsWarning'), { invoices: heldByCancelled.join(', ') })}</Warning>
      )}
      {heldByRemoved.length > 0 && (
        <Warning>
          {fillPlaceholders(t('billing.cancelledWithPaymentsRemovedPatients'), {
            invoices: heldByRemoved.map((r) => (r.patient_name ? `${r.invoice_number} (${r.patient_name})` : r.invoice_number)).join(', '),
            patients: t('nav.patients'),
            removed: t('patients.showArchived'),
          })}
        </Warning>
      )}

      {loading ? (
        <SkeletonRegion label={t('billing.loadingInvoices')}>
          <SkeletonTable rows={5} columns={7} />
        </SkeletonRegion>
      ) : loadError !== null ? (
        <LoadFailedNotice message={`${t('billing.ledgerLoadFailed')} ${loadError}`} onRetry={() => void reload()} />
      ) : (
        <>
          <section className="grid grid-cols-2 gap-3 md:grid-cols-5" aria-label={t('billing.title')}>
            <Card label={t('billing.totalInvoices')} value={formatCount(counts.total, language)}>
              <CurrencyTotals totals={all.billed} />
              <span>{t('billing.summaryBilled')}</span>
            </Card>
            <Card label={t('billing.drafts')} value={formatCount(counts.drafts, language)} />
            <Card label={t('billing.pending')} value={formatCount(counts.pending, language)} />
            <Card label={t('billing.paid')} value={formatCount(counts.paid, language)}>
              <CurrencyTotals totals={all.collected} />
              <span>{t('billing.summaryCollected')}</span>
            </Card>
            <Card label={t('billing.outstanding')}>
              <CurrencyTotals totals={all.outstanding} />
              {all.credit.some((c) => c.amount > 0) && (
                <span>
                  <CurrencyTotals totals={all.credit} /> {t('billing.summaryCredit')}
                </span>
              )}
            </Card>
          </section>

          <section className="space-y-2">
            <div className="flex flex-wrap items-center gap-2" role="group" aria-label={t('billing.filterByStatus')}>
              <span className="text-sm">{t('billing.filterByStatus')}</span>
              {STATUS_CHIPS.map((chip) => (
                <button
                  key={chip}
                  type="button"
                  aria-pressed={filters.status === chip}
                  className={filters.status === chip ? 'btn-primary px-3 py-1 text-sm' : 'btn-outline px-3 py-1 text-sm'}
                  onClick={() => setFilter({ status: chip })}
                >
                  {chip === 'all' ? t('billing.all') : invoiceStatusLabel(t, chip)}
                </button>
              ))}
            </div>
            {/* One row of filters, each label beside its field: the ledger's rows start high enough for ten to show at 1366×768. */}
            <div className="flex flex-wrap items-center gap-x-4 gap-y-2">
              <input
                type="search"
                className="input w-auto min-w-[16rem] flex-1"
                aria-label={t('billing.searchInvoices')}
                placeholder={t('billing.searchInvoices')}
                value={filters.search}
                onChange={(e) => setFilter({ search: e.target.value })}
              />
              <label className="label mb-0 flex items-center gap-2 whitespace-nowrap">
                {t('billing.filterDateFrom')}
                <DateField className="input w-32" value={filters.dateFrom} onChange={(iso) => setFilter({ dateFrom: iso })} />
              </label>
              <label className="label mb-0 flex items-center gap-2 whitespace-nowrap">
                {t('billing.filterDateTo')}
                <DateField className="input w-32" value={filters.dateTo} onChange={(iso) => setFilter({ dateTo: iso })} />
              </label>
              <PatientSelect inline value={filters.patientId} onChange={(id) => setFilter({ patientId: id })} label={t('billing.filterPatient')} emptyOptionLabel={t('billing.filterAllPatients')} />
              {methods.length > 0 && (
                <label className="label mb-0 flex items-center gap-2 whitespace-nowrap">
                  {t('billing.filterPaymentMethod')}
                  <select className="input w-auto" value={filters.method} onChange={(e) => setFilter({ method: e.target.value })}>
                    <option value="">{t('billing.filterAllMethods')}</option>
                    {methods.map((m) => (
                      <option key={m} value={m}>
                        {paymentMethodLabel(t, m)}
                      </option>
                    ))}
                  </select>
                </label>
              )}
            </div>
            {(filters.dateFrom || filters.dateTo || filters.patientId || filters.method) && (
              <button type="button" className="btn-outline text-sm" onClick={() => setFilter({ dateFrom: '', dateTo: '', patientId: '', method: '' })}>
                {t('billing.clearFilters')}
              </button>
            )}
          </section>

          <section className="flex flex-wrap gap-x-6 gap-y-1 rounded-md bg-gray-50 px-3 py-2 text-sm dark:bg-gray-800" aria-label={t('billing.summaryShowing')}>
            <span>
              {t('billing.summaryShowing')} {ledger?.matching ?? 0} / {counts.total}
            </span>
            <span>
              {t('billing.summaryBilled')}: <CurrencyTotals totals={shown.billed} />
            </span>
            <span>
              {t('billing.summaryCollected')}: <CurrencyTotals totals={shown.collected} />
            </span>
            <span className={shown.outstanding.some((c) => c.amount > 0) ? 'text-red-600' : ''}>
              {t('billing.summaryOutstanding')}: <CurrencyTotals totals={shown.outstanding} />
            </span>
            <span>
              {t('billing.summaryCollectionRate')}: <CurrencyRates rates={rates} />
            </span>
          </section>

          {(ledger?.matching ?? 0) === 0 ? (
            <EmptyState
              icon={<Receipt className="h-12 w-12" />}
              title={t('billing.noInvoices')}
              description={t('billing.createFirst')}
              action={canCreate ? { label: t('billing.newInvoice'), onClick: () => setCreating(true) } : undefined}
            />
          ) : (
            <>
              <TableScroll label={t('billing.title')}>
                <table className="w-full text-sm [&_td]:px-1 [&_td]:py-1 [&_th]:px-1 xl:[&_td]:px-2 xl:[&_th]:px-2">
                  <thead>
                    <tr className="text-left text-gray-600 dark:text-gray-400">
                      <th>{t('billing.invoiceNumber')}</th>
                      <th>{t('billing.patient')}</th>
                      <th>{t('common.date')}</th>
                      <th className="text-right">{t('common.total')}</th>
                      <th className="text-right">{t('billing.balance')}</th>
                      <th>{t('common.status')}</th>
                      <th>{t('common.actions')}</th>
                    </tr>
                  </thead>
                  <tbody>
                    {pageRows.items.map((row) => (
                      <tr key={row.invoice.id} className="border-t border-gray-100 dark:border-gray-800">
                        <td>
                          {row.invoice.invoice_number}
                          {duplicateNumbers.has(row.invoice.invoice_number) && (
                            <span className="ml-1 text-amber-600" title={t('billing.duplicateInvoiceRow')}>
                              *
                            </span>
                          )}
                        </td>
                        <td>{row.patient_name}</td>
                        <td>{formatMediumDate(row.invoice.issue_date, language)}</td>
                        <td className="text-right">{money(row, row.invoice.total)}</td>
                        <td className={`text-right ${row.balance_due > 0 ? 'text-red-600' : 'text-green-700 dark:text-green-400'}`}>{money(row, row.balance_due)}</td>
                        <td>
                          <StatusBadge status={row.invoice.status} label={invoiceStatusLabel(t, row.invoice.status)} />
                        </td>
                        <td className="space-x-2 whitespace-nowrap py-1">
                          <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => setDetails(row)}>
                            {t('billing.view')}
                          </button>
                          {row.balance_due > 0 && row.invoice.status !== 'draft' && row.invoice.status !== 'cancelled' && canCreate && (
                            <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => setPaying(row)}>
                              {t('billing.pay')}
                            </button>
                          )}
                          {(row.invoice.amount_paid ?? 0) <= 0 && canEdit && (
                            <button
                              type="button"
                              className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-400"
                              onClick={() => confirmDelete(row, { t, toast, confirm, language, actions: { fail, reload: () => void reload(), removed, close: () => setDetails(null) } })}
                            >
                              {t('common.delete')}
                            </button>
                          )}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </TableScroll>
              <Pager page={pageRows.page} pageCount={pageRows.pageCount} onPageChange={setPage} label={t('billing.pagination')} />
            </>
          )}
        </>
      )}

      {creating && (
        <CreateInvoiceDialog
          services={services}
          defaults={defaults}
          initialPatient={filters.patientId}
          onError={setBanner}
          onCreated={() => {
            setCreating(false);
            void reload();
          }}
          onClose={() => setCreating(false)}
        />
      )}
      {details && (
        <InvoiceDetailsDialog
          row={details}
          canEdit={canEdit}
          escape={!paying && !printing}
          actions={{
            fail,
            reload: () => void reload(),
            changed,
            removed,
            pay: (row) => setPaying(row),
            print: (invoiceId) => setPrinting(invoiceId),
            close: () => setDetails(null),
          }}
        />
      )}
      {printing && <InvoicePrintView invoiceId={printing} onClose={() => setPrinting(null)} />}
      {paying && (
        <PaymentDialog
          row={paying}
          fail={fail}
          onGone={() => {
            setPaying(null);
            void reload();
          }}
          onRecorded={(fresh) => {
            changed(fresh);
            setPaying(null);
            void reload();
          }}
          onClose={() => setPaying(null)}
        />
      )}
    </div>
  );
}

function Warning({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
      {children}
    </div>
  );
}

/** A summary card two lines high: its label and count, then its amount and what the amount is. */
function Card({ label, value, children }: { label: string; value?: string; children?: ReactNode }) {
  return (
    <div className="card min-w-0 px-3 py-2">
      <div className="flex flex-wrap items-baseline justify-between gap-x-2">
        <p className="text-sm text-gray-600 dark:text-gray-400">{label}</p>
        {value !== undefined && <p className="text-lg font-bold leading-tight">{value}</p>}
      </div>
      <div className="flex flex-wrap gap-x-1 text-xs text-gray-600 dark:text-gray-400">{children}</div>
    </div>
  );
}
