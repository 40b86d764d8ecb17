// The treatment plan: the practice's procedure catalogue and the patient's
// plan items, which a charted finding can start and which approved or
// completed work turns into an invoice.

import { useCallback, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { Pager, paginate } from '../../components/pagination';
import { Skeleton, SkeletonRegion } from '../../components/Skeleton';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useToast } from '../../components/Toast';
import { useLatestOnly } from '../../components/useLatestOnly';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { useBranding } from '../../state/BrandingProvider';
import { useSyncedData } from '../../state/SyncedData';
import {
  addTreatmentItem,
  billTreatmentItems,
  deleteDentalProcedure,
  deleteTreatmentItem,
  getTreatmentItems,
  linkDentalConditionTreatment,
  listDentalProcedures,
  updateTreatmentItemStatus,
  upsertDentalProcedure,
  type PlanItem,
  type Procedure,
} from './dental.service';
import { ToothOptions } from './PerioChart';
import type { PlanPrefill } from './ToothChart';
import { displayToothNumber } from '../../lib/dental/toothNames';
import { PLAN_PAGE_SIZE, PLAN_STATUSES, billPlanInput, billableItems, itemLabel, planTotal } from './treatmentPlan';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

export function TreatmentPlanSection({
  patientId,
  prefill,
  onPrefillUsed,
  onItems,
  toothByItem,
  numbering,
}: {
  patientId: string;
  prefill: PlanPrefill | null;
  onPrefillUsed: () => void;
  onItems: (items: PlanItem[]) => void;
  toothByItem: ReadonlyMap<string, number>;
  numbering: string;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const navigate = useNavigate();
  const { confirm } = useConfirmDialog();
  const { branding, brandingLoaded } = useBranding();
  const begin = useLatestOnly();
  const [procedures, setProcedures] = useState<Procedure[]>([]);
  const [items, setItems] = useState<PlanItem[]>([]);
  const [procedureId, setProcedureId] = useState('');
  const [procName, setProcName] = useState('');
  const [procCost, setProcCost] = useState('');
  const [tooth, setTooth] = useState(0);
  const [surface, setSurface] = useState('');
  const [note, setNote] = useState('');
  const [prefillFinding, setPrefillFinding] = useState<string | null>(null);
  const [page, setPage] = useState(0);
  const [invoiceMessage, setInvoiceMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [loadFailed, setLoadFailed] = useState(false);
  const onItemsRef = useLatest(onItems);

  const readPlan = useCallback(async () => {
    const isLatest = begin();
    try {
      const [procs, rows] = await Promise.all([listDentalProcedures(), getTreatmentItems(patientId)]);
      if (!isLatest()) return;
      setProcedures(procs);
      setItems(rows);
      setLoadFailed(false);
      onItemsRef.current(rows);
    } catch {
      if (!isLatest()) return;
      setProcedures([]);
      setItems([]);
      setLoadFailed(true);
    }
  }, [begin, onItemsRef, patientId]);
  const planRead = useRead(readPlan);
  const loading = planRead.loading || planRead.reloading;
  const load = planRead.reload;
  useSyncedData('dental_procedure', undefined, () => void load());
  useSyncedData('dental_treatment_item', undefined, () => void load());

  // Another patient starts on an empty form.
  useOnChange([patientId], () => {
    setPage(0);
    setTooth(0);
    setSurface('');
    setNote('');
    setPrefillFinding(null);
    setInvoiceMessage(null);
  });

  useOnChange(
    [prefill],
    () => {
      if (!prefill) return;
      setTooth(prefill.toothFdi);
      setSurface(prefill.surface ?? '');
      setPrefillFinding(prefill.conditionId);
    },
    true,
  );

  const chosenProcedure = procedures.find((p) => p.id === procedureId) ?? procedures[0] ?? null;
  const show = (fdi: number) => displayToothNumber(fdi, numbering);
  const money = (amount: number) => formatMoney(amount, language);

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const addProcedure = () =>
    run(async () => {
      if (!procName.trim()) return;
      const cost = procCost.trim() === '' ? null : Number(procCost);
      await upsertDentalProcedure({ name: procName.trim(), default_cost: cost });
      setProcName('');
      setProcCost('');
      await load();
      toast.success(t('dental.procedureAdded'));
    });

  const askDeleteProcedure = (p: Procedure) =>
    confirm({
      title: t('dental.deleteProcedure'),
      message: fillPlaceholders(t('dental.deleteProcedureConfirm'), { name: p.name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          await deleteDentalProcedure(p.id);
          await load();
          toast.success(t('dental.procedureDeleted'));
        }),
    });

  const addItem = () =>
    run(async () => {
      if (!chosenProcedure) return;
      const created = await addTreatmentItem({
        patient_id: patientId,
        procedure_id: chosenProcedure.id,
        tooth_fdi: tooth || null,
        surface: surface.trim() || null,
        note: note.trim() || null,
        cost: chosenProcedure.default_cost ?? null,
      });
      if (prefillFinding) {
        try {
          await linkDentalConditionTreatment(prefillFinding, created.id);
        } catch (error) {
          toast.error(t('common.error'), errorText(error));
        }
        setPrefillFinding(null);
        onPrefillUsed();
      }
      setSurface('');
      setNote('');
      await load();
      toast.success(t('dental.planItemAdded'));
    });

  const changeStatus = (item: PlanItem, status: string) =>
    run(async () => {
      await updateTreatmentItemStatus(item.id, status);
      await load();
    });

  const askDeleteItem = (item: PlanItem) => {
    const label = itemLabel(item, procedures, t);
    confirm({
      title: t('dental.deletePlanItem'),
      message: fillPlaceholders(t('dental.deletePlanItemConfirm'), { name: label === '-' ? t('dental.planItem') : label }),
      variant: 'danger',
      confirmText: t('common.delete'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        run(async () => {
          await deleteTreatmentItem(item.id);
          await load();
          toast.success(t('dental.planItemRemoved'));
        }),
    });
  };

  const billable = billableItems(items);
  // Held from the press until the reloaded list is in, so that a second press
  // before the button shows as disabled cannot send the same items again.
  const billing = useRef(false);
  const bill = () => {
    if (billing.current) return;
    billing.current = true;
    void run(async () => {
      const invoice = await billTreatmentItems(billPlanInput(patientId, items, brandingLoaded ? branding : null));
      const message = fillPlaceholders(t('dental.invoiceCreated'), { number: invoice.invoice_number });
      setInvoiceMessage(message);
      toast.success(t('billing.invoiceCreated'), message, undefined, {
        label: t('appointments.viewInvoice'),
        onClick: () => void navigate(`/billing?invoice=${encodeURIComponent(invoice.id)}`),
      });
      await load();
    }).finally(() => {
      billing.current = false;
    });
  };

  if (loading && items.length === 0 && procedures.length === 0) {
    return (
      <div className="grid gap-4 md:grid-cols-2">
        {[0, 1].map((k) => (
          <SkeletonRegion key={k}>
            <Skeleton className="mb-2 h-4 w-full" />
            <Skeleton className="mb-2 h-4 w-full" />
            <Skeleton className="h-4 w-2/3" />
          </SkeletonRegion>
        ))}
      </div>
    );
  }
  if (loadFailed) return <LoadFailedNotice onRetry={() => void load()} />;

  const shown = paginate(items, PLAN_PAGE_SIZE, page);
  return (
    <div className="grid gap-4 md:grid-cols-2">
      <section aria-labelledby="procedure-catalog" className="space-y-3">
        <h3 id="procedure-catalog" className="font-semibold">
          {t('dental.procedureCatalog')}
        </h3>
        <div className="flex flex-wrap items-end gap-2">
          <div>
            <label htmlFor="procedure-name" className="label">
              {t('dental.procedureName')}
            </label>
            <input id="procedure-name" className="input" value={procName} onChange={(e) => setProcName(e.target.value)} />
          </div>
          <div>
            <label htmlFor="procedure-cost" className="label">
              {t('dental.cost')}
            </label>
            <input id="procedure-cost" type="number" min={0} className="input w-28" value={procCost} onChange={(e) => setProcCost(e.target.value)} />
          </div>
          <button type="button" className="btn-secondary" disabled={busy} onClick={() => void addProcedure()}>
            {t('dental.addProcedure')}
          </button>
        </div>
        {procedures.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.noProcedures')}</p>
        ) : (
          <ul className="divide-y divide-gray-200 text-sm dark:divide-gray-700">
            {procedures.map((p) => (
              <li key={p.id} className="flex items-center justify-between gap-2 py-1">
                <span>
                  {p.name}
                  {p.default_cost !== null ? ` (${money(p.default_cost)})` : ''}
                </span>
                <button
                  type="button"
                  className="btn-outline px-2 py-1 text-xs"
                  aria-label={fillPlaceholders(t('dental.removeNamed'), { name: p.name })}
                  disabled={busy}
                  onClick={() => askDeleteProcedure(p)}
                >
                  {t('common.delete')}
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section aria-labelledby="plan-items" className="space-y-3">
        <h3 id="plan-items" className="font-semibold">
          {t('dental.treatmentItems')}
        </h3>
        {prefillFinding && prefill && (
          <p role="note" className="rounded-md border border-blue-200 bg-blue-50 p-2 text-sm text-blue-900 dark:bg-blue-950 dark:text-blue-100">
            {fillPlaceholders(t('dental.planItemFromFinding'), { tooth: show(prefill.toothFdi) })}
          </p>
        )}
        <div className="flex flex-wrap items-end gap-2">
          <div>
            <label htmlFor="plan-procedure" className="label">
              {t('dental.procedure')}
            </label>
            <select
              id="plan-procedure"
              className="input"
              value={chosenProcedure?.id ?? ''}
              onChange={(e) => setProcedureId(e.target.value)}
            >
              {procedures.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label htmlFor="plan-tooth" className="label">
              {t('dental.tooth')}
            </label>
            <select id="plan-tooth" className="input" value={tooth} onChange={(e) => setTooth(Number(e.target.value))}>
              <option value={0}>-</option>
              <ToothOptions numbering={numbering} />
            </select>
          </div>
          <div>
            <label htmlFor="plan-surface" className="label">
              {t('dental.surfaceOptional')}
            </label>
            <input
              id="plan-surface"
              className="input w-24"
              maxLength={5}
              value={surface}
              onChange={(e) => setSurface(e.target.value.toUpperCase().slice(0, 5))}
            />
          </div>
          <div>
            <label htmlFor="plan-note" className="label">
              {t('dental.noteOptional')}
            </label>
            <input id="plan-note" className="input" value={note} onChange={(e) => setNote(e.target.value)} />
          </div>
          <button type="button" className="btn-primary" disabled={busy || !chosenProcedure} onClick={() => void addItem()}>
            {t('dental.addToPlan')}
          </button>
        </div>

        {items.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('dental.noTreatmentItems')}</p>
        ) : (
          <ul className="divide-y divide-gray-200 text-sm dark:divide-gray-700">
            {shown.items.map((item) => {
              const label = itemLabel(item, procedures, t);
              const fromTooth = toothByItem.get(item.id);
              return (
                <li key={item.id} className="flex flex-wrap items-center gap-2 py-1">
                  <span className="min-w-0 flex-auto">
                    {label}
                    {item.tooth_fdi !== null ? ` · ${show(item.tooth_fdi)}` : ''}
                    {item.cost !== null ? ` · ${money(item.cost)}` : ''}
                  </span>
                  {fromTooth !== undefined && (
                    <span className="rounded bg-gray-100 px-2 py-0.5 text-xs dark:bg-gray-800">
                      {fillPlaceholders(t('dental.fromChartedFinding'), { tooth: show(fromTooth) })}
                    </span>
                  )}
                  {item.invoice_item_id && (
                    <span className="rounded bg-green-100 px-2 py-0.5 text-xs text-green-800 dark:bg-green-900 dark:text-green-100">{t('dental.billed')}</span>
                  )}
                  {/* The status and its delete button stay together, on the right when the row wraps. */}
                  <span className="ml-auto flex shrink-0 items-center gap-2">
                    <select
                      aria-label={`${t('dental.status')}: ${label}`}
                      className="input w-36"
                      value={item.status}
                      disabled={busy}
                      onChange={(e) => void changeStatus(item, e.target.value)}
                    >
                      {PLAN_STATUSES.map((s) => (
                        <option key={s} value={s}>
                          {t(`dental.status.${s}`)}
                        </option>
                      ))}
                    </select>
                    <button
                      type="button"
                      className="btn-outline px-2 py-1 text-xs"
                      aria-label={fillPlaceholders(t('dental.removeNamed'), { name: label })}
                      disabled={busy}
                      onClick={() => askDeleteItem(item)}
                    >
                      {t('common.delete')}
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
        <Pager page={shown.page} pageCount={shown.pageCount} onPageChange={setPage} label={t('dental.treatmentItemsPagination')} />
        <p className="text-sm font-semibold">
          {t('dental.total')}: {money(planTotal(items))}
        </p>
        <div className="space-y-1">
          <button type="button" className="btn-primary" title={t('dental.billHint')} disabled={busy || billable.length === 0} onClick={bill}>
            {t('dental.createInvoice')}
            {billable.length ? ` (${billable.length})` : ''}
          </button>
          {invoiceMessage && <p className="text-sm">{invoiceMessage}</p>}
        </div>
      </section>
    </div>
  );
}
