// The materials of a completed visit: plan against use, the variance, and
// correcting what was used. The corrected list is sent whole with each line's
// own id, so a resent save records nothing twice; a visit completed on two
// computers shows what the later completion recorded and was set aside.

import { useCallback, useMemo, useState } from 'react';
import { useEscapeKey } from '../../components/useEscapeKey';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatMoney } from '../../i18n/money';
import { appointmentTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { quantityWithUnit } from '../../lib/quantity';
import { SetAsideNotice } from '../../lib/SetAsideNotice';
import { Modal } from '../../components/Modal';
import {
  blankMaterialRow,
  editRowsFromSummary,
  expenseTotal,
  materialsTotal,
  planUsedMaterialsReplacement,
  setAsideLineText,
  varianceTone,
  type ExpenseRow,
  type MaterialRow,
  type MaterialsSummary,
  type StockItem,
  type UnattributedMaterial,
  type VisitCompletionConflict,
} from './completion';
import type { DayListAppointment } from './schedule';
import { ExpenseRowsEditor, MaterialRowsEditor, MoneyLine, PlannedMaterialsList, SectionTitle, warnUnattributed, type ItemOption } from './VisitMaterialRows';
import { useRead } from '../../lib/useRead';
import { useLatest } from '../../lib/useLatest';

const REASON_KEYS = { quantityPositive: 'inventory.quantityRequired', priceNegative: 'billing.itemPriceInvalid' } as const;

export function MaterialsSummaryDialog({
  appointment,
  patientName,
  items,
  onClose,
  onStockMoved,
  setPageError,
}: {
  appointment: DayListAppointment;
  patientName: string;
  items: readonly ItemOption[];
  onClose: () => void;
  /** After a saved correction: the stock the page shows has moved. */
  onStockMoved: () => void;
  setPageError: (text: string | null) => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [summary, setSummary] = useState<MaterialsSummary | null>(null);
  const [editing, setEditing] = useState(false);
  const [rows, setRows] = useState<MaterialRow[]>([]);
  const [expenses, setExpenses] = useState<ExpenseRow[]>([]);
  const [conflict, setConflict] = useState<VisitCompletionConflict | null>(null);
  const [conflictFailed, setConflictFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const itemMap = useMemo(() => new Map<string, StockItem>(items.map((i) => [i.id, i])), [items]);
  const money = useCallback((amount: number) => formatMoney(amount, language), [language]);
  useEscapeKey(() => {
    if (busy) return;
    if (editing) setEditing(false);
    else onClose();
  });

  const fail = (text: string) => {
    setPageError(text);
    toast.error(t('common.error'), text);
  };

  const loadSummary = useCallback(
    () => invokeCommand<MaterialsSummary>('get_appointment_materials_summary', { appointmentId: appointment.id }).then(setSummary),
    [appointment.id],
  );

  const loadConflict = useCallback(async () => {
    try {
      setConflict(await invokeCommand<VisitCompletionConflict | null>('get_visit_completion_conflict', { appointmentId: appointment.id }));
      setConflictFailed(false);
    } catch {
      setConflictFailed(true);
    }
  }, [appointment.id]);

  // Unread, the dialog has nothing to show: the failure is said and it closes.
  const failOpening = useLatest((error: unknown) => {
    fail(errorText(error));
    onClose();
  });
  useRead(useCallback(() => loadSummary().catch((error: unknown) => failOpening.current(error)), [loadSummary, failOpening]));
  useRead(loadConflict);

  const startEditing = (withNewRow: boolean) => {
    if (!summary) return;
    const start = editRowsFromSummary(summary.used_materials);
    setRows(withNewRow ? [...start.materials, blankMaterialRow()] : start.materials);
    setExpenses(start.expenses);
    setEditing(true);
  };

  const save = async () => {
    if (busy) return;
    const plan = planUsedMaterialsReplacement(rows, expenses, itemMap);
    if ('refusal' in plan) {
      const { section, label, reason } = plan.refusal;
      const shownLabel = label && label.trim() !== '' ? label : section === 'materials' ? t('services.materials') : t('completion.otherExpenses');
      return fail(`${shownLabel}: ${t(REASON_KEYS[reason])}`);
    }
    setBusy(true);
    try {
      const result = await invokeCommand<{ unattributed: UnattributedMaterial[] }>('replace_used_materials', { appointmentId: appointment.id, materials: plan.lines });
      warnUnattributed(toast, t, result.unattributed);
      onStockMoved();
      await loadSummary().catch((error: unknown) => fail(errorText(error)));
      setEditing(false);
      void loadConflict();
    } catch (error) {
      fail(errorText(error));
      // What stands now is shown again; when even that cannot be read, the
      // edit ends rather than offering rows of an unknown state.
      await loadSummary().catch(() => setEditing(false));
    } finally {
      setBusy(false);
    }
  };

  if (!summary) return null;

  const used = summary.used_materials ?? [];
  const tone = varianceTone(summary.variance);
  const materialsCost = materialsTotal(rows, itemMap);
  const otherTotal = expenseTotal(expenses);

  return (
    <Modal
      title={t('completion.summaryTitle')}
      onClose={() => !busy && onClose()}
      wide
      footer={
        editing ? (
          <>
            <button type="button" className="btn-outline" disabled={busy} onClick={() => setEditing(false)}>
              {t('common.cancel')}
            </button>
            <button type="button" className="btn-primary" disabled={busy} onClick={() => void save()}>
              {busy ? t('common.loading') : t('common.save')}
            </button>
          </>
        ) : (
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('common.close')}
          </button>
        )
      }
    >
      <div className="-mt-2 flex items-center justify-between gap-4">
        <p className="text-sm text-gray-600 dark:text-gray-400">
          {appointmentTypeLabel(t, appointment.appointment_type)} - {patientName}
        </p>
        {!editing && (
          <button type="button" className="btn-outline px-3 py-1 text-sm" onClick={() => startEditing(false)}>
            {t('common.edit')}
          </button>
        )}
      </div>

      {conflictFailed && <LoadFailedNotice message={t('appointments.visitCompletionConflict.loadFailed')} onRetry={() => void loadConflict()} />}
      {conflict && (
        <SetAsideNotice
          title={t('completion.conflictTitle')}
          message={t(conflict.set_aside.length > 0 ? 'appointments.visitCompletionConflict.body' : 'appointments.visitCompletionConflict.empty')}
          lines={conflict.set_aside.map((line) => setAsideLineText(t, line, money))}
        />
      )}

      <PlannedMaterialsList planned={summary.planned_materials ?? []} total={summary.total_planned_cost} />

      {editing ? (
        <>
          <MaterialRowsEditor rows={rows} onChange={setRows} items={items} itemMap={itemMap} disabled={busy} />
          <ExpenseRowsEditor rows={expenses} onChange={setExpenses} disabled={busy} />
          <section className="space-y-1 rounded-md border border-gray-200 p-3 dark:border-gray-700">
            <MoneyLine label={t('completion.materialsTotal')} amount={materialsCost} />
            <MoneyLine label={t('completion.otherExpenses')} amount={otherTotal} />
            <MoneyLine label={t('completion.totalCost')} amount={materialsCost + otherTotal} strong />
          </section>
        </>
      ) : (
        <section className="space-y-2">
          <SectionTitle>{t('completion.actualMaterials')}</SectionTitle>
          {used.length === 0 ? (
            <div className="flex items-center justify-between gap-2">
              <p className="text-sm text-gray-600 dark:text-gray-400">{t('completion.noMaterials')}</p>
              <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => startEditing(true)}>
                {t('completion.addMaterial')}
              </button>
            </div>
          ) : (
            <>
              <ul className="space-y-1 rounded-md bg-gray-50 p-3 text-sm dark:bg-gray-800">
                {used.map((u) => (
                  <li key={u.id} className="flex justify-between gap-4">
                    <span>
                      {u.is_other_expense
                        ? `[${t('completion.otherExpenses')}] ${u.other_expense_description ?? ''}`
                        : `${u.item_name} x ${quantityWithUnit(t, u.quantity_used, u.item_unit)}`}
                    </span>
                    <span className="tabular-nums">{money(u.total_cost)}</span>
                  </li>
                ))}
              </ul>
              <MoneyLine label={t('completion.actualTotal')} amount={summary.total_used_cost} strong />
              <div
                className={`rounded-md border p-3 text-sm ${
                  tone === 'over'
                    ? 'border-red-300 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100'
                    : tone === 'under'
                      ? 'border-green-300 bg-green-50 text-green-900 dark:border-green-800 dark:bg-green-950 dark:text-green-100'
                      : 'border-gray-200 bg-gray-50 dark:border-gray-700 dark:bg-gray-800'
                }`}
              >
                <div className="flex justify-between gap-4 font-semibold">
                  <span>{t('completion.variance')}</span>
                  <span className="tabular-nums">
                    {tone === 'over' ? '+' : ''}
                    {money(summary.variance)}
                  </span>
                </div>
                {tone !== 'even' && (
                  <p>
                    {t(tone === 'over' ? 'completion.overBudget' : 'completion.underBudget')}: {money(Math.abs(summary.variance))}
                  </p>
                )}
              </div>
            </>
          )}
        </section>
      )}
    </Modal>
  );
}
