// The Services page: the practice's service catalogue, each service's bill of
// materials with its cost and the capacity the free stock allows, and the
// service categories.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { Plus, Wrench } from 'lucide-react';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { EmptyState } from '../../components/EmptyState';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { SearchInput } from '../../components/SearchInput';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { invokeCommand } from '../../lib/commands';
import { Permissions } from '../../lib/permissions';
import { quantityWithUnit } from '../../lib/quantity';
import { useAccess } from '../../state/AccessProvider';
import { useSyncedData } from '../../state/SyncedData';
import type { InventoryItem } from '../../lib/types/inventory';
import { MaterialsDialog } from './MaterialsDialog';
import { ServiceCategoriesDialog } from './ServiceCategoriesDialog';
import { ServiceDialog } from './ServiceDialog';
import { CapacityText } from './CapacityText';
import {
  SERVICES_PAGE_SIZE,
  filterServices,
  summary,
  type ServiceCategory,
  type ServiceWithMaterials,
} from './servicesLogic';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';


export function ServicesPage() {
  const { t } = useLanguage();
  const toast = useToast();
  const { confirm, isOpen: confirmOpen } = useConfirmDialog();
  const { hasPermission } = useAccess();
  const [searchParams, setSearchParams] = useSearchParams();

  const [services, setServices] = useState<ServiceWithMaterials[]>([]);
  const [categories, setCategories] = useState<ServiceCategory[]>([]);
  const [categoriesFailed, setCategoriesFailed] = useState(false);
  const [items, setItems] = useState<InventoryItem[]>([]);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [banner, setBanner] = useState<string | null>(null);
  const [serviceDialog, setServiceDialog] = useState<{ service: ServiceWithMaterials | null } | null>(null);
  const [materialsOf, setMaterialsOf] = useState<ServiceWithMaterials | null>(null);
  const [categoriesOpen, setCategoriesOpen] = useState(false);
  const tRef = useLatest(t);

  const loadCategories = useCallback(async () => {
    try {
      setCategories((await invokeCommand<ServiceCategory[]>('get_service_categories')) ?? []);
      setCategoriesFailed(false);
    } catch (error) {
      console.error('service categories failed', error);
      setCategoriesFailed(true);
    }
  }, []);
  const loadServices = useCallback(async () => {
    try {
      setServices((await invokeCommand<ServiceWithMaterials[]>('get_services_with_materials')) ?? []);
      setLoadError(null);
    } catch (error) {
      setLoadError(errorText(error));
    } finally {
      setLoading(false);
    }
  }, []);
  const loadItems = useCallback(async () => {
    try {
      setItems((await invokeCommand<InventoryItem[]>('get_inventory_items')) ?? []);
    } catch (error) {
      console.error('inventory items failed', error);
      toast.error(tRef.current('common.error'), tRef.current('services.inventoryLoadFailed'));
    }
  }, [tRef, toast]);

  useRead(loadCategories);
  useRead(loadServices);
  useRead(loadItems);

  const reloadAll = useCallback(() => {
    void loadServices();
    void loadCategories();
  }, [loadServices, loadCategories]);
  useSyncedData('service', undefined, reloadAll);

  // "?action=new" (the getting-started checklist) opens the new-service dialog once the list is there.
  const asksNew = !loading && searchParams.get('action') === 'new';
  useOnChange([asksNew], () => {
    if (asksNew) setServiceDialog({ service: null });
  });
  useEffect(() => {
    if (!asksNew) return;
    const next = new URLSearchParams(searchParams);
    next.delete('action');
    setSearchParams(next, { replace: true });
  }, [asksNew, searchParams, setSearchParams]);

  useOnChange([search], () => setPage(0));

  // Escape closes the innermost dialog, never while a confirmation is asked.
  useEscapeKey(() => {
    if (confirmOpen) return;
    if (categoriesOpen) setCategoriesOpen(false);
    else if (materialsOf) setMaterialsOf(null);
    else if (serviceDialog) setServiceDialog(null);
  }, categoriesOpen || !!materialsOf || !!serviceDialog);

  const fail = useCallback(
    (error: unknown) => {
      const text = errorText(error);
      setBanner(text);
      toast.error(t('common.error'), text);
    },
    [t, toast],
  );

  const askDelete = (service: ServiceWithMaterials) => {
    const linked = service.materials.length > 0 ? ` ${pluralize(t, 'services.materialsLinked', service.materials.length)}` : '';
    confirm({
      title: t('services.deleteService'),
      message: fillPlaceholders(t('services.deleteConfirm'), { name: service.name }) + linked,
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        try {
          await invokeCommand('delete_service', { id: service.id });
          setBanner(null);
          void loadServices();
          toast.success(fillPlaceholders(t('services.deletedTitle'), { name: service.name }));
        } catch (error) {
          fail(error);
        }
      },
    });
  };

  const figures = useMemo(() => summary(services), [services]);
  const filtered = useMemo(() => filterServices(services, search), [services, search]);
  const shown = paginate(filtered, SERVICES_PAGE_SIZE, page);
  const canCreate = hasPermission(Permissions.BILLING_EDIT);
  const openNew = () => setServiceDialog({ service: null });

  let body: ReactNode;
  if (loading)
    body = (
      <SkeletonRegion label={t('services.loading')}>
        <div className="space-y-3 p-4">
          {Array.from({ length: 5 }, (_, i) => (
            <Skeleton key={i} className="h-16" />
          ))}
        </div>
      </SkeletonRegion>
    );
  else if (loadError !== null)
    body = (
      <div className="p-4">
        <LoadFailedNotice message={`${t('services.loadFailed')}: ${loadError}`} onRetry={() => void loadServices()} />
      </div>
    );
  else if (services.length === 0)
    body = (
      <EmptyState
        icon={<Wrench className="h-12 w-12" />}
        title={t('services.noServices')}
        description={t('services.noServicesDesc')}
        action={{ label: t('services.createFirst'), onClick: openNew }}
      />
    );
  else
    body = (
      <>
        <ul className="divide-y divide-gray-100 dark:divide-gray-800">
          {shown.items.map((s, index) => (
            <ServiceRow
              key={s.id}
              service={s}
              position={shown.page * SERVICES_PAGE_SIZE + index + 1}
              onMaterials={() => setMaterialsOf(s)}
              onEdit={() => setServiceDialog({ service: s })}
              onDelete={() => askDelete(s)}
            />
          ))}
        </ul>
        {shown.hasPages && (
          <div className="px-4 pb-4">
            <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('services.pagination')} />
          </div>
        )}
      </>
    );

  return (
    <>
      <div className="space-y-6">
        <div className="flex flex-wrap items-center justify-between gap-4">
          <div>
            <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('services.title')}</h1>
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('services.subtitle')}</p>
          </div>
          <div className="flex flex-wrap gap-2">
            <button type="button" className="btn-outline" onClick={() => setCategoriesOpen(true)}>
              {t('services.manageCategories')}
            </button>
            {canCreate && (
              <button type="button" className="btn-primary" onClick={openNew}>
                <Plus aria-hidden="true" className="h-4 w-4" />
                {t('services.newService')}
              </button>
            )}
          </div>
        </div>

        <div className="grid gap-4 sm:grid-cols-3">
          <SummaryCard label={t('services.totalServices')} value={figures.total} />
          <SummaryCard
            label={t('services.lowCapacityAlerts')}
            value={figures.lowCapacity}
            tone={figures.lowCapacity > 0 ? 'text-orange-600 dark:text-orange-400' : ''}
          />
          <SummaryCard label={t('services.categories')} value={figures.categories} />
        </div>

        {banner && (
          <div role="alert" data-testid="services-banner" className="flex items-start justify-between gap-3 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-800 dark:border-red-800 dark:bg-red-950 dark:text-red-200">
            <span>{banner}</span>
            <button type="button" aria-label={t('services.dismiss')} className="font-bold" onClick={() => setBanner(null)}>
              ×
            </button>
          </div>
        )}

        <div className="card p-4">
          <SearchInput
            value={search}
            onChange={setSearch}
            label={t('services.searchServices')}
            placeholder={t('services.searchServices')}
            resultCount={filtered.length}
            totalCount={services.length}
          />
        </div>

        <div className="card overflow-hidden">{body}</div>
      </div>

      {serviceDialog && (
        <ServiceDialog
          service={serviceDialog.service}
          categories={categories}
          onClose={() => setServiceDialog(null)}
          onError={fail}
          onSaved={(saved, created) => {
            setBanner(null);
            setServiceDialog(null);
            void loadServices();
            if (created) {
              toast.success(t('services.createdTitle'), t('services.createdAllocateHint'), 6000);
              setMaterialsOf({ ...saved, materials: [], total_material_cost: 0, capacity: null, limiting_factor: null });
            } else {
              toast.success(t('services.updatedTitle'));
            }
          }}
        />
      )}
      {materialsOf && (
        <MaterialsDialog
          service={materialsOf}
          items={items}
          onClose={() => setMaterialsOf(null)}
          onError={fail}
          onRefreshed={(fresh) => {
            setBanner(null);
            setMaterialsOf(fresh);
          }}
          onChanged={() => void loadServices()}
        />
      )}
      {categoriesOpen && (
        <ServiceCategoriesDialog
          categories={categories}
          loadFailed={categoriesFailed}
          onClose={() => setCategoriesOpen(false)}
          onError={fail}
          onChanged={() => {
            setBanner(null);
            // A rename is carried by the services too.
            reloadAll();
          }}
        />
      )}
    </>
  );
}

function SummaryCard({ label, value, tone }: { label: string; value: number; tone?: string }) {
  return (
    <div className="card p-4">
      <div className="text-sm text-gray-600 dark:text-gray-400">{label}</div>
      <div className={`mt-1 text-2xl font-bold ${tone ?? ''}`}>{value}</div>
    </div>
  );
}

function ServiceRow({
  service,
  position,
  onMaterials,
  onEdit,
  onDelete,
}: {
  service: ServiceWithMaterials;
  position: number;
  onMaterials: () => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const { t, language } = useLanguage();
  const label = service.name.trim() !== '' ? service.name : fillPlaceholders(t('services.unnamedService'), { number: String(position) });
  const button = (text: string, onClick: () => void, extra?: { danger?: boolean; title?: string }) => (
    <button
      type="button"
      aria-label={`${text}: ${label}`}
      title={extra?.title}
      onClick={onClick}
      className={`whitespace-nowrap rounded-md px-2 py-1 text-sm font-medium hover:bg-gray-100 dark:hover:bg-gray-800 ${
        extra?.danger ? 'text-red-600 dark:text-red-400' : 'text-primary-700 dark:text-primary-300'
      }`}
    >
      {text}
    </button>
  );
  return (
    <li className="flex flex-wrap items-start justify-between gap-4 p-4" data-testid="service-row">
      <div className="min-w-0 flex-1 space-y-1">
        <div className="flex flex-wrap items-center gap-2">
          <span className="font-semibold">{service.name}</span>
          {service.category && (
            <span className="rounded-full bg-primary-50 px-2 py-0.5 text-xs font-medium text-primary-700 dark:bg-primary-900/40 dark:text-primary-200">
              {service.category}
            </span>
          )}
        </div>
        {service.description && <p className="text-sm text-gray-600 dark:text-gray-400">{service.description}</p>}
        <div className="flex flex-wrap gap-x-4 gap-y-1 text-sm text-gray-700 dark:text-gray-300">
          <span>
            {t('services.duration')}: {service.default_duration ?? 30} min
          </span>
          <span>
            {t('services.price')}: {formatMoney(service.base_price, language)}
          </span>
          <span>
            {t('services.materialCost')}: {formatMoney(service.total_material_cost, language)}
          </span>
          <span>
            {t('services.capacity')}: <CapacityText capacity={service.capacity} limitingFactor={service.limiting_factor} />
          </span>
        </div>
        {service.materials.length > 0 && (
          <div className="flex flex-wrap gap-1 pt-1">
            {service.materials.map((m) => (
              <span key={m.id} className="rounded bg-gray-100 px-2 py-0.5 text-xs text-gray-700 dark:bg-gray-800 dark:text-gray-300">
                {quantityWithUnit(t, m.quantity_needed, m.item_unit)} {m.item_name}
              </span>
            ))}
          </div>
        )}
      </div>
      <div className="flex gap-1">
        {button(t('services.materials'), onMaterials, { title: t('services.allocateMaterialsTooltip') })}
        {button(t('common.edit'), onEdit)}
        {button(t('common.delete'), onDelete, { danger: true })}
      </div>
    </li>
  );
}
