// Completing a visit: what it used (starting from its plan), other expenses,
// the profit preview and the optional invoice. The core draws the stock; the
// dialog only refuses locally what the shelf plainly cannot give.

import { useCallback, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoney } from '../../i18n/money';
import { appointmentTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { quantityWithUnit } from '../../lib/quantity';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';
import { useOptionalBranding } from '../../state/BrandingProvider';
import { Modal } from '../../components/Modal';
import {
  actualRowsFromPlan,
  billedServiceLines,
  completeVisitInput,
  profitAnalysis,
  stockProblem,
  type ExpenseRow,
  type MaterialRow,
  type MaterialsSummary,
  type ServiceLine,
  type StockItem,
  type UnattributedMaterial,
} from './completion';
import type { DayListAppointment } from './schedule';
import { ExpenseRowsEditor, MaterialRowsEditor, MoneyLine, PlannedMaterialsList, SectionTitle, warnUnattributed, type ItemOption } from './VisitMaterialRows';

type CompleteVisitResult = {
  appointment: DayListAppointment;
  materials_recorded: number;
  expenses_recorded: number;
  unattributed: UnattributedMaterial[];
  invoice: { id?: string | null } | null;
  invoice_error: string | null;
};

const NO_LINES: ServiceLine[] = [];

export function CompleteAppointmentDialog({
  appointment,
  patientName,
  items,
  onClose,
  onCompleted,
  onFailed,
  setPageError,
}: {
  appointment: DayListAppointment;
  patientName: string;
  items: readonly ItemOption[];
  onClose: () => void;
  /** After a completion: the page closes the dialog and reloads appointments and stock. */
  onCompleted: () => void;
  /** After a refused completion: the page reloads appointments and stock. */
  onFailed: () => void;
  setPageError: (text: string | null) => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const navigate = useNavigate();
  const brandingState = useOptionalBranding();
  const [rows, setRows] = useState<MaterialRow[]>([]);
  const [expenses, setExpenses] = useState<ExpenseRow[]>([]);
  const [invoiceWanted, setInvoiceWanted] = useState(true);
  const [busy, setBusy] = useState(false);
  const itemMap = useMemo(() => new Map<string, StockItem>(items.map((i) => [i.id, i])), [items]);
  useEscapeKey(() => {
    if (!busy) onClose();
  });

  // Without the plan the rows would start empty and completing would record
  // nothing used: the dialog does not open on a failed read.
  const failOpening = useLatest((error: unknown) => {
    const text = errorText(error);
    setPageError(text);
    toast.error(t('common.error'), text);
    onClose();
  });
  const appointmentId = appointment.id;
  const ownServiceId = appointment.service_id;
  const opened = useRead(
    useCallback(async () => {
      try {
        const lines = (await invokeCommand<ServiceLine[] | null>('get_appointment_services', { appointmentId })) ?? [];
        const plan = await invokeCommand<MaterialsSummary>('get_appointment_materials_summary', { appointmentId });
        // A visit billed by its own fee names its service on the invoice;
        // unread, the invoice names the visit by its type.
        const own =
          lines.length === 0 && ownServiceId
            ? await invokeCommand<{ name?: string | null } | null>('get_service', { id: ownServiceId }).catch(() => null)
            : null;
        return { lines, plan, ownServiceName: own?.name?.trim() || null };
      } catch (error) {
        failOpening.current(error);
        return null;
      }
    }, [appointmentId, ownServiceId, failOpening]),
  );
  const booked = opened.data?.lines ?? NO_LINES;
  const ownServiceName = opened.data?.ownServiceName ?? null;
  const summary = opened.data?.plan ?? null;
  useOnChange([summary], () => {
    if (summary) setRows(actualRowsFromPlan(summary.planned_materials ?? []));
  });

  // What the invoice will bill: the dialog shows the same lines and total.
  const services = billedServiceLines(booked, appointment, ownServiceName ?? appointmentTypeLabel(t, appointment.appointment_type));
  const profit = profitAnalysis(services, rows, expenses, itemMap);

  const fail = (text: string) => {
    setPageError(text);
    toast.error(t('common.error'), text);
  };

  const complete = async () => {
    if (busy) return;
    const problem = stockProblem(rows, itemMap);
    if (problem?.kind === 'missing') return fail(t('completion.itemNotFound'));
    if (problem?.kind === 'insufficient') {
      return fail(
        `${t('completion.insufficientStock')}: ${problem.name} (${t('completion.requested')} ${quantityWithUnit(t, problem.requested, problem.unit)}, ${t(
          'completion.available',
        )} ${quantityWithUnit(t, problem.available, problem.unit)})`,
      );
    }
    const branding = brandingState?.brandingLoaded ? brandingState.branding : null;
    const input = completeVisitInput(appointment.id, rows, expenses, itemMap, { wanted: invoiceWanted, branding, language });
    setBusy(true);
    try {
      const result = await invokeCommand<CompleteVisitResult>('complete_visit', { input });
      warnUnattributed(toast, t, result.unattributed);
      if (result.invoice_error) {
        toast.warning(t('completion.invoiceFailed'), `${result.invoice_error} ${t('completion.invoiceFailedHint')}`, undefined, {
          label: t('completion.goToBilling'),
          onClick: () => void navigate('/billing'),
        });
      }
      const invoiceId = result.invoice?.id;
      toast.success(
        t('completion.completed'),
        t('completion.completedDesc'),
        undefined,
        invoiceId ? { label: t('completion.viewInvoice'), onClick: () => void navigate(`/billing?invoice=${encodeURIComponent(invoiceId)}`) } : undefined,
      );
      onCompleted();
    } catch (error) {
      fail(errorText(error));
      onFailed();
    } finally {
      setBusy(false);
    }
  };

  if (!summary) return null;

  return (
    <Modal
      title={t('completion.title')}
      onClose={() => !busy && onClose()}
      wide
      footer={
        <>
          <button type="button" className="btn-outline" disabled={busy} onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void complete()}>
            {busy ? t('common.loading') : t('completion.title')}
          </button>
        </>
      }
    >
      <p className="-mt-2 text-sm text-gray-600 dark:text-gray-400">
        {appointmentTypeLabel(t, appointment.appointment_type)} - {patientName}
      </p>

      <section className="space-y-2">
        <SectionTitle>{t('completion.servicesPerformed')}</SectionTitle>
        {services.length === 0 ? (
          <p className="text-sm text-gray-600 dark:text-gray-400">{t('completion.noServices')}</p>
        ) : (
          <ul className="space-y-1 text-sm">
            {services.map((s) => (
              <li key={s.id} className="flex justify-between gap-4">
                <span>{s.service_name}</span>
                <span className="tabular-nums">{formatMoney(s.service_fee, language)}</span>
              </li>
            ))}
          </ul>
        )}
        <MoneyLine label={t('completion.totalRevenue')} amount={profit.revenue} strong />
      </section>

      <PlannedMaterialsList planned={summary.planned_materials ?? []} total={summary.total_planned_cost} />
      <MaterialRowsEditor rows={rows} onChange={setRows} items={items} itemMap={itemMap} disabled={busy} />
      <ExpenseRowsEditor rows={expenses} onChange={setExpenses} disabled={busy} />

      <section className="space-y-1 rounded-md border border-gray-200 p-3 dark:border-gray-700">
        <SectionTitle>{t('completion.profitAnalysis')}</SectionTitle>
        <MoneyLine label={t('completion.totalRevenue')} amount={profit.revenue} sign="+" />
        <MoneyLine label={t('completion.materialCosts')} amount={profit.materialCosts} sign="-" />
        <MoneyLine label={t('completion.otherExpenses')} amount={profit.expenses} sign="-" />
        <div className={`flex justify-between gap-4 border-t border-gray-200 pt-1 font-bold dark:border-gray-700 ${profit.net >= 0 ? 'text-green-700 dark:text-green-400' : 'text-red-700 dark:text-red-400'}`}>
          <span>{t('completion.netProfit')}</span>
          <span className="tabular-nums">{formatMoney(profit.net, language)}</span>
        </div>
        {profit.margin !== null && (
          <div className="flex justify-between gap-4 text-sm">
            <span>{t('completion.profitMargin')}</span>
            <span className="tabular-nums">{profit.margin.toFixed(1)}%</span>
          </div>
        )}
      </section>

      <label className="flex items-center gap-2 text-sm">
        <input type="checkbox" checked={invoiceWanted} disabled={busy} onChange={(e) => setInvoiceWanted(e.target.checked)} />
        {t('completion.autoInvoice')}
      </label>
      <p role="note" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
        {t('appointments.completeConsequence')}
      </p>
    </Modal>
  );
}
