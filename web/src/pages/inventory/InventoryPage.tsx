// The Inventory page: stock items in categories, their stock, reservations
// and availability, and the stock tools.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { Diff, History, Package, Pencil, Plus, Trash2 } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { EmptyState } from '../../components/EmptyState';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { TableScroll } from '../../components/TableScroll';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { stockStatusLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { Permissions } from '../../lib/permissions';
import { quantityWithUnit } from '../../lib/quantity';
import { useAccess } from '../../state/AccessProvider';
import { useRemoteReload } from '../../state/SyncedData';
import { CategoriesDialog } from './CategoriesDialog';
import { Picture as ImageFieldPicture } from './ImageField';
import {
  ITEMS_PAGE_SIZE,
  LIST_DELAY_MS,
  UNCATEGORIZED,
  availableTone,
  computeOverview,
  listRequest,
  overviewTotals,
  type CategoryOverview,
  categoryLabel,
} from './inventoryLogic';
import { ItemDialog } from './ItemDialog';
import { LocationsDialog } from './LocationsDialog';
import { HistoryDialog } from './MovementHistory';
import { PurchaseOrdersDialog } from './PurchaseOrdersDialog';
import { RecallPanel } from './RecallPanel';
import { StockAdjustDialog } from './StockAdjustDialog';
import type { InventoryCategory, InventoryItem } from '../../lib/types/inventory';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export { projectStock } from './inventoryLogic';

/** The tables an item's row is read from: its stock follows its movements,
 *  locations, lots and the visits that hold it. */
const STOCK_TABLES = [
  'inventory_item',
  'inventory_category',
  'inventory_transaction',
  'inventory_stock',
  'inventory_lot',
  'appointment_material_planned',
  'appointment_material_used',
] as const;


const STATUS_BADGE: Record<string, string> = {
  GOOD: 'bg-green-100 text-green-800 dark:bg-green-900/40 dark:text-green-200',
  OK: 'bg-blue-100 text-blue-800 dark:bg-blue-900/40 dark:text-blue-200',
  LOW: 'bg-yellow-100 text-yellow-800 dark:bg-yellow-900/40 dark:text-yellow-200',
  CRITICAL: 'bg-orange-100 text-orange-800 dark:bg-orange-900/40 dark:text-orange-200',
  OUT: 'bg-red-100 text-red-800 dark:bg-red-900/40 dark:text-red-200',
};
const TONE: Record<string, string> = {
  red: 'text-red-600 dark:text-red-400',
  yellow: 'text-yellow-600 dark:text-yellow-400',
  green: 'text-green-600 dark:text-green-400',
};

type ItemDialogState = { item: InventoryItem | null } | null;

export function InventoryPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm, isOpen: confirmOpen } = useConfirmDialog();
  const { hasPermission } = useAccess();
  const canManage = hasPermission(Permissions.INVENTORY_MANAGE);

  const [items, setItems] = useState<InventoryItem[]>([]);
  const [allItems, setAllItems] = useState<InventoryItem[]>([]);
  const [categories, setCategories] = useState<InventoryCategory[]>([]);
  const [search, setSearch] = useState('');
  const [category, setCategory] = useState<string | null>(null);
  const [lowStockOnly, setLowStockOnly] = useState(false);
  const [view, setView] = useState<'categories' | 'items'>('categories');
  const [page, setPage] = useState(0);
  const [scan, setScan] = useState('');
  const [loadError, setLoadError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [itemDialog, setItemDialog] = useState<ItemDialogState>(null);
  const [adjusting, setAdjusting] = useState<InventoryItem | null>(null);
  const [historyOf, setHistoryOf] = useState<InventoryItem | null>(null);
  const [categoriesOpen, setCategoriesOpen] = useState(false);
  const [purchaseOrdersOpen, setPurchaseOrdersOpen] = useState(false);
  const [locationsOpen, setLocationsOpen] = useState(false);
  const [recallOpen, setRecallOpen] = useState(false);
  const beginList = useLatestOnly();
  const beginOverview = useLatestOnly();
  const tRef = useLatest(t);

  const overview = useMemo(() => computeOverview(allItems), [allItems]);
  const totals = useMemo(() => overviewTotals(overview), [overview]);
  const itemCounts = useMemo(() => new Map([...overview].map(([k, v]) => [k, v.count])), [overview]);

  const loadOverview = useCallback(async () => {
    const isLatest = beginOverview();
    try {
      const [cats, every] = await Promise.all([
        invokeCommand<InventoryCategory[]>('get_inventory_categories'),
        invokeCommand<InventoryItem[]>('get_inventory_items'),
      ]);
      if (!isLatest()) return;
      setCategories(cats ?? []);
      setAllItems(every ?? []);
    } catch (error) {
      console.error('inventory overview failed', error);
      if (isLatest()) setLoadError(`${tRef.current('inventory.loadCategoriesFailed')}: ${errorText(error)}`);
    }
  }, [beginOverview, tRef]);

  const loadList = useCallback(async () => {
    const isLatest = beginList();
    const request = listRequest(lowStockOnly, search, category);
    try {
      const list = (await invokeCommand<InventoryItem[]>(request.command, request.args)) ?? [];
      if (!isLatest()) return;
      setItems(request.uncategorizedOnly ? list.filter((i) => !i.category_id) : list);
      setLoadError(null);
    } catch (error) {
      if (isLatest()) setLoadError(errorText(error));
    } finally {
      if (isLatest()) setLoading(false);
    }
  }, [beginList, lowStockOnly, search, category]);

  useRead(loadOverview);
  useEffect(() => {
    const timer = setTimeout(() => void loadList(), LIST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [loadList]);
  useOnChange([search, category, lowStockOnly, view], () => setPage(0));

  const reloadAll = useCallback(() => {
    void loadOverview();
    void loadList();
  }, [loadOverview, loadList]);
  useRemoteReload(STOCK_TABLES, reloadAll);

  // Escape closes the innermost dialog, never while a confirmation is asked.
  useEscapeKey(() => {
    if (confirmOpen) return;
    if (categoriesOpen) setCategoriesOpen(false);
    else if (locationsOpen) setLocationsOpen(false);
    else if (adjusting) setAdjusting(null);
    else if (historyOf) setHistoryOf(null);
    else if (itemDialog) setItemDialog(null);
  }, categoriesOpen || locationsOpen || !!adjusting || !!historyOf || !!itemDialog);

  const changeSearch = (text: string) => {
    setSearch(text);
    setCategory(null);
    setLowStockOnly(false);
  };
  const chooseCategory = (id: string | null) => {
    setCategory(id);
    setSearch('');
    setLowStockOnly(false);
    setView('items');
  };
  const toggleLowStock = () => {
    setLowStockOnly((on) => !on);
    setSearch('');
    setCategory(null);
  };
  const backToCategories = () => {
    setView('categories');
    setCategory(null);
    setSearch('');
    setLowStockOnly(false);
  };

  const lookUpScan = async () => {
    const code = scan.trim();
    if (code === '') return;
    try {
      const found = await invokeCommand<InventoryItem | null>('get_inventory_item_by_sku', { sku: code });
      if (!found) {
        toast.warning(t('inventory.scanNotFound'), code);
        return;
      }
      setScan('');
      setAdjusting(found);
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    }
  };

  const askDelete = (item: InventoryItem) =>
    confirm({
      title: t('inventory.deleteItem'),
      message: `${fillPlaceholders(t('inventory.deleteItemConfirm'), { name: item.name })} ${quantityWithUnit(t, item.quantity_in_stock, item.unit)} ${t('inventory.inStock')}.`,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_inventory_item', { id: item.id });
          toast.success(t('inventory.itemDeleted'), t('inventory.itemDeletedDesc'));
          reloadAll();
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
      },
    });

  const categoryName = (id: string | null) =>
    id === UNCATEGORIZED ? t('inventory.uncategorized') : id ? categoryLabel(t, id, categories.find((c) => c.id === id)?.name) : t('inventory.allItems');
  const showCategoryView = view === 'categories' && search.trim() === '' && !lowStockOnly;
  const na = loadError !== null;

  const emptyState = (
    <EmptyState
      icon={<Package className="h-12 w-12" />}
      title={t('inventory.noItems')}
      description={t('inventory.noItemsDesc')}
      action={canManage ? { label: t('inventory.addFirst'), onClick: () => setItemDialog({ item: null }) } : undefined}
    />
  );
  const retryNotice = (
    <LoadFailedNotice message={`${t('inventory.loadFailed')}: ${loadError}`} onRetry={reloadAll} />
  );

  let body: ReactNode;
  if (showCategoryView) {
    if (loadError !== null) body = retryNotice;
    else if (loading)
      body = (
        <SkeletonRegion label={t('common.loading')}>
          <div className="grid gap-4 sm:grid-cols-2 lg:grid-cols-3">
            {Array.from({ length: 6 }, (_, i) => (
              <Skeleton key={i} className="h-24" />
            ))}
          </div>
        </SkeletonRegion>
      );
    else if (categories.length === 0 && allItems.length === 0) body = <div className="card">{emptyState}</div>;
    else
      body = (
        <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-3">
          <CategoryCard name={t('inventory.allItems')} entry={totals} onOpen={() => chooseCategory(null)} />
          {categories.map((c) => (
            <CategoryCard key={c.id} name={categoryLabel(t, c.id, c.name)} color={c.color} image={c.image_url} entry={overview.get(c.id)} onOpen={() => chooseCategory(c.id)} />
          ))}
          {overview.has(UNCATEGORIZED) && (
            <CategoryCard name={t('inventory.uncategorized')} entry={overview.get(UNCATEGORIZED)} onOpen={() => chooseCategory(UNCATEGORIZED)} />
          )}
        </div>
      );
  } else {
    const shown = paginate(items, ITEMS_PAGE_SIZE, page);
    const scope = lowStockOnly
      ? t('inventory.lowStockAlerts')
      : search.trim() !== ''
        ? fillPlaceholders(t('inventory.searchResultsFor'), { query: search.trim() })
        : categoryName(category);
    let table: ReactNode;
    if (loading)
      table = (
        <SkeletonRegion label={t('common.loading')}>
          <div className="space-y-3 p-4">
            {Array.from({ length: 5 }, (_, r) => (
              <div key={r} className="flex gap-4">
                {Array.from({ length: 9 }, (_, c) => (
                  <Skeleton key={c} className="h-4 flex-1" />
                ))}
              </div>
            ))}
          </div>
        </SkeletonRegion>
      );
    else if (loadError !== null) table = <div className="p-4">{retryNotice}</div>;
    else if (items.length === 0) table = emptyState;
    else
      table = (
        <>
          <TableScroll label={t('inventory.title')}>
            <table className="min-w-full divide-y divide-gray-200 text-sm dark:divide-gray-800">
              <thead className="bg-gray-50 text-left text-xs font-semibold uppercase tracking-wide text-gray-600 dark:bg-gray-800/50 dark:text-gray-400">
                <tr>
                  {['item', 'category', 'sku', 'stock', 'reserved', 'available', 'status', 'unitCost'].map((k) => (
                    // Headings of two words may take two lines, as the Spanish ones need at 1024 px.
                    <th key={k} scope="col" className={`px-2 py-3 xl:px-3 align-bottom ${WIDE_ONLY.has(k) ? 'hidden xl:table-cell' : ''}`}>
                      {t(`inventory.${k}`)}
                    </th>
                  ))}
                  <th scope="col" className="px-2 py-3 xl:px-3 text-right">
                    {t('inventory.actions')}
                  </th>
                </tr>
              </thead>
              <tbody className="divide-y divide-gray-100 dark:divide-gray-800">
                {shown.items.map((item) => (
                  <ItemRow
                    key={item.id}
                    item={item}
                    canManage={canManage}
                    onAdjust={() => setAdjusting(item)}
                    onHistory={() => setHistoryOf(item)}
                    onEdit={() => setItemDialog({ item })}
                    onDelete={() => askDelete(item)}
                  />
                ))}
              </tbody>
            </table>
          </TableScroll>
          {shown.hasPages && (
            <div className="px-4 pb-4">
              <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('inventory.pagination')} />
            </div>
          )}
        </>
      );
    body = (
      <div className="space-y-3">
        <div className="flex flex-wrap items-center gap-2 text-sm">
          <button type="button" className="font-medium text-primary-700 hover:underline dark:text-primary-300" onClick={backToCategories}>
            ← {t('inventory.backToCategories')}
          </button>
          <span className="text-gray-600 dark:text-gray-400">
            {scope} · {items.length}
          </span>
        </div>
        <div className="card overflow-hidden">{table}</div>
      </div>
    );
  }

  const lowTone = totals.low > 0 && !na ? 'text-orange-600 dark:text-orange-400' : '';
  return (
    <>
      <div className="space-y-6">
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div>
            <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('inventory.title')}</h1>
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('inventory.subtitle')}</p>
          </div>
          <div className="flex flex-wrap gap-2">
            <button type="button" className="btn-outline" aria-pressed={recallOpen} onClick={() => setRecallOpen((open) => !open)}>
              {t('inventory.recallTitle')}
            </button>
            <button type="button" className="btn-outline" onClick={() => setLocationsOpen(true)}>
              {t('inventory.manageLocations')}
            </button>
            <button type="button" className="btn-outline" onClick={() => setCategoriesOpen(true)}>
              {t('inventory.manageCategories')}
            </button>
            <button type="button" className="btn-outline" onClick={() => setPurchaseOrdersOpen(true)}>
              {t('inventory.purchaseOrders')}
            </button>
            {canManage && (
              <button type="button" className="btn-primary" onClick={() => setItemDialog({ item: null })}>
                <Plus aria-hidden="true" className="h-4 w-4" />
                {t('inventory.addItem')}
              </button>
            )}
          </div>
        </div>

        {recallOpen && <RecallPanel />}

        <div className="grid gap-4 sm:grid-cols-2 xl:grid-cols-4">
          <SummaryCard label={t('inventory.totalItems')} value={na ? t('services.na') : String(totals.count)} />
          <SummaryCard label={t('inventory.categories')} value={na ? t('services.na') : String(categories.length)} />
          <SummaryCard
            label={t('inventory.lowStockAlerts')}
            value={na ? t('services.na') : String(totals.low)}
            tone={lowTone}
            pressed={lowStockOnly}
            onPress={toggleLowStock}
          />
          <SummaryCard label={t('inventory.totalValue')} value={na ? t('services.na') : formatMoney(totals.value, language)} />
        </div>

        <div className="card flex flex-wrap items-center gap-4 p-4">
          <div className="min-w-[16rem] flex-1">
            <SearchInput
              value={search}
              onChange={changeSearch}
              label={t('inventory.searchLabel')}
              placeholder={t('inventory.searchPlaceholder')}
              resultCount={showCategoryView ? undefined : items.length}
              totalCount={showCategoryView ? undefined : totals.count}
            />
          </div>
          <select
            aria-label={t('inventory.category')}
            className="rounded-md border border-gray-300 px-3 py-2 text-sm dark:border-gray-700 dark:bg-gray-800"
            value={category ?? ''}
            onChange={(e) => chooseCategory(e.target.value === '' ? null : e.target.value)}
          >
            <option value="">{t('inventory.allCategories')}</option>
            {categories.map((c) => {
              const n = itemCounts.get(c.id) ?? 0;
              return (
                <option key={c.id} value={c.id}>
                  {categoryLabel(t, c.id, c.name)} ({n > 0 ? n : t('inventory.emptyCategory')})
                </option>
              );
            })}
          </select>
          <input
            aria-label={t('inventory.scanPlaceholder')}
            placeholder={t('inventory.scanPlaceholder')}
            className="w-36 rounded-md border border-gray-300 px-3 py-2 text-sm dark:border-gray-700 dark:bg-gray-800"
            value={scan}
            onChange={(e) => setScan(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void lookUpScan();
            }}
          />
          <button type="button" className="btn-outline" aria-pressed={lowStockOnly} onClick={toggleLowStock}>
            {lowStockOnly ? t('inventory.showAll') : t('inventory.lowStockOnly')}
          </button>
        </div>

        {body}
      </div>

      {itemDialog && (
        <ItemDialog
          item={itemDialog.item}
          categories={categories}
          onClose={() => setItemDialog(null)}
          onAdjust={(item) => setAdjusting(item)}
          onStockChanged={reloadAll}
          onSaved={() => {
            setItemDialog(null);
            reloadAll();
          }}
        />
      )}
      {historyOf && (
        <HistoryDialog
          item={items.find((i) => i.id === historyOf.id) ?? historyOf}
          onClose={() => setHistoryOf(null)}
          onChanged={reloadAll}
          onAdjust={() => {
            const item = historyOf;
            setHistoryOf(null);
            setAdjusting(item);
          }}
        />
      )}
      {adjusting && (
        <StockAdjustDialog
          item={adjusting}
          onClose={() => setAdjusting(null)}
          onAdjusted={(updated) => {
            setAdjusting(null);
            setItemDialog((open) => (open?.item?.id === updated.id ? { item: { ...open.item, ...updated } } : open));
            reloadAll();
          }}
        />
      )}
      {purchaseOrdersOpen && <PurchaseOrdersDialog onClose={() => setPurchaseOrdersOpen(false)} onReceived={reloadAll} />}
      {locationsOpen && <LocationsDialog onClose={() => setLocationsOpen(false)} />}
      {categoriesOpen && (
        <CategoriesDialog
          categories={categories}
          itemCounts={itemCounts}
          onClose={() => setCategoriesOpen(false)}
          onChanged={() => {
            void loadOverview();
          }}
        />
      )}
    </>
  );
}

/** Columns shown only where the window is wide: below that the item's name,
 *  its stock, what is available and the actions stay in view without scrolling. */
const WIDE_ONLY: ReadonlySet<string> = new Set(['category', 'sku', 'reserved']);

function SummaryCard({
  label,
  value,
  tone,
  pressed,
  onPress,
}: {
  label: string;
  value: string;
  tone?: string;
  pressed?: boolean;
  onPress?: () => void;
}) {
  const content = (
    <>
      <div className="text-sm text-gray-600 dark:text-gray-400">{label}</div>
      {/* A long amount ("USD 462,863.18") takes a smaller size to stay on
          its line; a narrower card breaks it at its space, never inside the figure. */}
      <div className={`mt-1 font-bold tabular-nums [overflow-wrap:break-word] ${value.length > 10 ? 'text-xl' : 'text-2xl'} ${tone ?? ''}`}>{value}</div>
    </>
  );
  return onPress ? (
    <button type="button" aria-pressed={pressed} className="card flex min-w-0 flex-col p-4 text-left hover:bg-gray-50 dark:hover:bg-gray-800/40" onClick={onPress}>
      {content}
    </button>
  ) : (
    <div className="card min-w-0 p-4">{content}</div>
  );
}

function CategoryCard({
  name,
  color,
  image,
  entry,
  onOpen,
}: {
  name: string;
  color?: string | null;
  image?: string | null;
  entry?: CategoryOverview;
  onOpen: () => void;
}) {
  const { t, language } = useLanguage();
  const count = entry?.count ?? 0;
  return (
    <button type="button" className="card flex items-center gap-3 p-4 text-left hover:bg-gray-50 dark:hover:bg-gray-800/40" onClick={onOpen}>
      <ImageFieldPicture url={image} color={color} name={name} size={40} />
      <div className="min-w-0 flex-1">
        <div className="truncate font-medium">{name}</div>
        <div className="text-sm text-gray-600 dark:text-gray-400">
          {pluralize(t, 'inventory.itemCount', count)} · {formatMoney(entry?.value ?? 0, language)}
        </div>
      </div>
      {(entry?.low ?? 0) > 0 && (
        <span className="rounded-full bg-orange-100 px-2 py-0.5 text-xs font-medium text-orange-800 dark:bg-orange-900/40 dark:text-orange-200">
          {pluralize(t, 'inventory.lowCount', entry!.low)}
        </span>
      )}
    </button>
  );
}

function ItemRow({
  item,
  canManage,
  onAdjust,
  onHistory,
  onEdit,
  onDelete,
}: {
  item: InventoryItem;
  canManage: boolean;
  onAdjust: () => void;
  onHistory: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t, language } = useLanguage();
  const reserved = item.reserved_quantity ?? 0;
  const status = item.stock_status ?? '';
  // Icons keep the four actions in view beside the figures at every width;
  // each says what it does, with the item's name, to the pointer and to a reader.
  const action = (icon: ReactNode, aria: string, onClick: () => void, danger?: boolean) => {
    const name = fillPlaceholders(aria, { name: item.name });
    return (
      <button
        type="button"
        aria-label={name}
        title={name}
        onClick={onClick}
        className={`rounded-md p-1.5 hover:bg-gray-100 dark:hover:bg-gray-800 ${
          danger ? 'text-red-600 dark:text-red-400' : 'text-primary-700 dark:text-primary-300'
        }`}
      >
        {icon}
      </button>
    );
  };
  return (
    <tr className="align-middle hover:bg-gray-50 dark:hover:bg-gray-800/40" data-testid="inventory-row">
      <td className="px-2 py-3 xl:px-3">
        <div className="flex items-center gap-3">
          <ImageFieldPicture url={item.image_url} color={item.category_color} name={item.name} size={32} />
          <div className="min-w-0">
            <div className="font-medium">{item.name}</div>
            {item.description && <div className="max-w-xs truncate text-xs text-gray-500">{item.description}</div>}
          </div>
        </div>
      </td>
      <td className="hidden px-2 py-3 xl:px-3 xl:table-cell">
        {item.category_name ? (
          <span
            className="rounded-full px-2 py-0.5 text-xs font-medium"
            style={{ backgroundColor: `${item.category_color ?? '#6B7280'}26`, color: item.category_color ?? undefined }}
          >
            {categoryLabel(t, item.category_id, item.category_name)}
          </span>
        ) : (
          '-'
        )}
      </td>
      <td className="hidden whitespace-nowrap px-2 py-3 xl:px-3 xl:table-cell">{item.sku || '-'}</td>
      <td className="whitespace-nowrap px-2 py-3 xl:px-3">
        {quantityWithUnit(t, item.quantity_in_stock, item.unit)}
      </td>
      <td className="hidden whitespace-nowrap px-2 py-3 xl:px-3 xl:table-cell">
        {quantityWithUnit(t, reserved, item.unit)}
      </td>
      <td className={`whitespace-nowrap px-2 py-3 xl:px-3 font-medium ${TONE[availableTone(item)]}`}>
        {quantityWithUnit(t, item.quantity_in_stock - reserved, item.unit)}
      </td>
      <td className="px-2 py-3 xl:px-3">
        <span className={`rounded-full px-2 py-0.5 text-xs font-medium ${STATUS_BADGE[status] ?? 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300'}`}>
          {stockStatusLabel(t, status)}
        </span>
      </td>
      <td className="whitespace-nowrap px-2 py-3 xl:px-3">{formatMoney(item.cost_per_unit, language)}</td>
      <td className="px-2 py-3 xl:px-3">
        <div className="flex justify-end">
          {canManage && action(<Diff aria-hidden="true" className="h-4 w-4" />, t('inventory.adjustNamed'), onAdjust)}
          {action(<History aria-hidden="true" className="h-4 w-4" />, t('inventory.historyNamed'), onHistory)}
          {canManage && action(<Pencil aria-hidden="true" className="h-4 w-4" />, t('inventory.editNamed'), onEdit)}
          {canManage && action(<Trash2 aria-hidden="true" className="h-4 w-4" />, t('inventory.deleteNamed'), onDelete, true)}
        </div>
      </td>
    </tr>
  );
}
