// The priced service lines of one booked visit and the materials they plan:
// adding a service plans and reserves its materials, removing it gives back
// that service's share. Every write reloads what the dialog shows, so the core
// stays the only judge of stock and reservations.

import { useCallback, useId, useState } from 'react';
import { Trash2 } from 'lucide-react';
import { formatClockTime } from '../../components/clockTime';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useToast } from '../../components/Toast';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useLanguage } from '../../i18n/LanguageProvider';
import { formatListDate } from '../../i18n/dates';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders } from '../../i18n/lookup';
import { formatMoney } from '../../i18n/money';
import { invokeCommand } from '../../lib/commands';
import { useRead } from '../../lib/useRead';
import { errorText } from '../../lib/errorText';
import { duplicateServiceLines, type DuplicateServiceConflict } from '../../lib/duplicateServiceNotice';
import { formatQuantity, quantityWithUnit, unitName } from '../../lib/quantity';
import { SetAsideNotice } from '../../lib/SetAsideNotice';
import { useOptionalAuth } from '../../state/AuthProvider';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { DayListAppointment } from './schedule';
import { RepeatedMark } from './RepeatedMark';
import { StrandedMaterialsDialog } from './StrandedMaterialsDialog';
import {
  canAddService,
  readFee,
  repeatedServices,
  serviceOptionLabel,
  strandedMaterials,
  totalServiceFees,
  type CatalogService,
  type HeldServiceLines,
  type MaterialsSummary,
  type PlannedMaterial,
  type RemovedServiceLine,
  type ServiceLine,
} from './visitServices';

const NO_CATALOG: CatalogService[] = [];

export function ManageServicesDialog({
  appointment,
  patientName,
  onClose,
  onLinesLoaded,
  setPageError,
}: {
  appointment: DayListAppointment;
  patientName: string;
  onClose: () => void;
  /** Hands the page each freshly loaded list of lines, so the appointment form can warn about repeats. */
  onLinesLoaded?: (held: HeldServiceLines) => void;
  setPageError: (text: string | null) => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const auth = useOptionalAuth();
  const ids = useId();
  const [lines, setLines] = useState<ServiceLine[]>([]);
  const [planned, setPlanned] = useState<PlannedMaterial[]>([]);
  const [conflict, setConflict] = useState<DuplicateServiceConflict | null>(null);
  const [conflictFailed, setConflictFailed] = useState(false);
  const [serviceId, setServiceId] = useState('');
  const [fee, setFee] = useState('');
  const [busy, setBusy] = useState(false);
  const [stranded, setStranded] = useState<number | null>(null);
  const money = (n: number) => formatMoney(n, language);
  const appointmentId = appointment.id;

  useEscapeKey(() => {
    if (stranded !== null) setStranded(null);
    else if (!busy) onClose();
  });

  const fail = useCallback(
    (error: unknown) => {
      const text = errorText(error);
      setPageError(text);
      toast.error(t('common.error'), text);
    },
    [setPageError, toast, t],
  );

  const loadLines = useCallback(async () => {
    const list = (await invokeCommand<ServiceLine[] | null>('get_appointment_services', { appointmentId })) ?? [];
    setLines(list);
    onLinesLoaded?.({ appointmentId, lines: list });
  }, [appointmentId, onLinesLoaded]);
  const loadPlanned = useCallback(async (): Promise<PlannedMaterial[]> => {
    const summary = await invokeCommand<MaterialsSummary>('get_appointment_materials_summary', { appointmentId });
    const list = summary?.planned_materials ?? [];
    setPlanned(list);
    return list;
  }, [appointmentId]);
  const loadConflicts = useCallback(async () => {
    try {
      setConflict(await invokeCommand<DuplicateServiceConflict>('get_service_line_conflicts', { appointmentId }));
      setConflictFailed(false);
    } catch {
      setConflictFailed(true);
    }
  }, [appointmentId]);

  useRead(
    useCallback(async () => {
      try {
        await loadLines();
        await loadPlanned();
      } catch (error) {
        fail(error);
      }
      void loadConflicts();
    }, [loadLines, loadPlanned, loadConflicts, fail]),
  );

  // The active services offered to add; unread, none is offered and the
  // failure is said.
  const readCatalog = useCallback(async (): Promise<CatalogService[]> => {
    try {
      const list = (await invokeCommand<CatalogService[] | null>('get_services')) ?? [];
      return list.filter((s) => s.is_active === undefined || s.is_active === null || Boolean(s.is_active));
    } catch (error) {
      fail(error);
      return NO_CATALOG;
    }
  }, [fail]);
  const catalog = useRead(readCatalog).data ?? NO_CATALOG;

  const removeLine = async (line: ServiceLine) => {
    if (busy) return;
    setBusy(true);
    try {
      const removed = await invokeCommand<RemovedServiceLine>('remove_service_from_appointment', { appointmentServiceId: line.id });
      await loadLines();
      void loadConflicts();
      toast.success(t('common.success'), t('appointments.serviceRemoved'));
      const left = await loadPlanned();
      setStranded(strandedMaterials(removed, left));
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
    }
  };

  const addService = async () => {
    if (busy || !canAddService(serviceId, fee)) return;
    setBusy(true);
    try {
      await invokeCommand('add_service_to_appointment', {
        input: { appointment_id: appointmentId, service_id: serviceId, service_fee: readFee(fee), added_by: auth?.user?.id ?? null },
      });
      await loadLines();
      await loadPlanned();
      void loadConflicts();
      setServiceId('');
      setFee('');
      toast.success(t('common.success'), t('appointments.serviceAdded'));
    } catch (error) {
      fail(error);
    } finally {
      setBusy(false);
    }
  };

  const removePlanned = (m: PlannedMaterial) => {
    confirm({
      title: t('appointments.releasePlannedTitle'),
      message: fillPlaceholders(t('appointments.removePlannedConfirm'), { qty: formatQuantity(m.quantity_planned), unit: unitName(t, m.item_unit, m.quantity_planned), name: m.item_name }),
      variant: 'danger',
      confirmText: t('common.remove'),
      cancelText: t('common.cancel'),
      onConfirm: async () => {
        if (busy) return;
        setBusy(true);
        try {
          await invokeCommand('remove_planned_material', { id: m.id });
          await loadPlanned();
          toast.success(t('common.success'), t('appointments.plannedRemoved'));
        } catch (error) {
          fail(error);
        } finally {
          setBusy(false);
        }
      },
    });
  };

  const repeated = repeatedServices(lines);
  const conflictLines = conflict && conflict.items.length > 0 ? duplicateServiceLines(conflict, t, money, localeOf(language)) : [];

  return (
    <>
      <Modal
        wide
        title={`${t('appointments.manageServices')} - ${patientName}`}
        onClose={onClose}
        footer={
          <button type="button" className="btn-primary" onClick={onClose}>
            {t('appointments.done')}
          </button>
        }
      >
        <p className="text-sm text-gray-600 dark:text-gray-400">
          {formatListDate(appointment.date, language)} {t('appointments.at')} {formatClockTime(appointment.start_time, t)}
        </p>

        <section className="space-y-2" aria-labelledby={`${ids}-current`}>
          <h3 id={`${ids}-current`} className="font-semibold">
            {t('appointments.currentServices')}
          </h3>
          {conflictFailed && <LoadFailedNotice message={t('appointments.duplicateServiceNotice.loadFailed')} onRetry={() => void loadConflicts()} />}
          {conflict && conflict.items.length > 0 && (
            <SetAsideNotice
              title={t('appointments.duplicateServiceNotice.title')}
              message={t('appointments.duplicateServiceNotice.body')}
              lines={conflictLines}
              action={conflict.invoices_to_review.length === 0 ? t('appointments.duplicateServiceNotice.advice') : undefined}
            />
          )}
          {lines.length === 0 ? (
            <p className="text-sm text-gray-600 dark:text-gray-400">{t('appointments.noServices')}</p>
          ) : (
            <ul className="divide-y divide-gray-200 rounded-md border border-gray-200 dark:divide-gray-800 dark:border-gray-800">
              {lines.map((line) => (
                <li key={line.id} className="flex items-center justify-between gap-3 px-3 py-2 text-sm">
                  <span className="font-medium">
                    {line.service_name}
                    {repeated.has(line.service_id) && <RepeatedMark />}
                  </span>
                  <span className="ml-auto text-gray-600 dark:text-gray-400">
                    {t('appointments.fee')} {money(line.service_fee)}
                  </span>
                  <button
                    type="button"
                    className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-300"
                    disabled={busy}
                    aria-label={`${t('common.remove')}: ${line.service_name}`}
                    onClick={() => void removeLine(line)}
                  >
                    <Trash2 aria-hidden="true" className="h-4 w-4" />
                    {t('common.remove')}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <p className="flex justify-between text-sm font-semibold">
            <span>{t('appointments.totalServiceFees')}</span>
            <span>{money(totalServiceFees(lines))}</span>
          </p>
        </section>

        <section className="space-y-2 rounded-md border border-gray-200 p-3 dark:border-gray-800" aria-labelledby={`${ids}-add`}>
          <h3 id={`${ids}-add`} className="font-semibold">
            {t('appointments.addService')}
          </h3>
          <div className="grid gap-3 sm:grid-cols-2">
            <div>
              <FieldLabel htmlFor={`${ids}-service`}>{t('appointments.selectService')}</FieldLabel>
              <select
                id={`${ids}-service`}
                className={inputClass()}
                value={serviceId}
                onChange={(e) => {
                  setServiceId(e.target.value);
                  const chosen = catalog.find((s) => s.id === e.target.value);
                  if (chosen) setFee(String(chosen.base_price));
                }}
              >
                <option value="">{t('appointments.selectServicePlaceholder')}</option>
                {catalog.map((s) => (
                  <option key={s.id} value={s.id}>
                    {serviceOptionLabel(s)}
                  </option>
                ))}
              </select>
            </div>
            <div>
              <FieldLabel htmlFor={`${ids}-fee`}>{t('appointments.serviceFee')}</FieldLabel>
              <input id={`${ids}-fee`} type="number" step="0.01" min="0" className={inputClass()} value={fee} onChange={(e) => setFee(e.target.value)} />
            </div>
          </div>
          <button type="button" className="btn-primary" disabled={busy || !canAddService(serviceId, fee)} onClick={() => void addService()}>
            {t('appointments.addServiceWithMaterials')}
          </button>
        </section>

        {planned.length > 0 && (
          <section className="space-y-2" aria-labelledby={`${ids}-planned`}>
            <h3 id={`${ids}-planned`} className="font-semibold">
              {t('appointments.plannedMaterials')}
            </h3>
            <ul className="divide-y divide-gray-200 rounded-md border border-gray-200 dark:divide-gray-800 dark:border-gray-800">
              {planned.map((m) => (
                <li key={m.id} className="flex items-center justify-between gap-3 px-3 py-2 text-sm">
                  <span>
                    <span className="font-medium">{m.item_name}</span> {quantityWithUnit(t, m.quantity_planned, m.item_unit)} - {money(m.line_cost)}
                  </span>
                  <button
                    type="button"
                    className="btn-outline px-2 py-1 text-xs"
                    disabled={busy}
                    aria-label={`${t('common.remove')}: ${m.item_name}`}
                    onClick={() => removePlanned(m)}
                  >
                    {t('common.remove')}
                  </button>
                </li>
              ))}
            </ul>
          </section>
        )}

        <p role="note" className="rounded-md border border-blue-200 bg-blue-50 p-3 text-sm text-blue-900 dark:border-blue-800 dark:bg-blue-950 dark:text-blue-100">
          <strong>{t('appointments.note')}:</strong> {t('appointments.manageNote')}
        </p>
      </Modal>
      {stranded !== null && (
        <StrandedMaterialsDialog
          appointmentId={appointmentId}
          count={stranded}
          busy={busy}
          setBusy={setBusy}
          onClose={() => setStranded(null)}
          onCleared={() => void loadPlanned().catch(fail)}
          setPageError={setPageError}
        />
      )}
    </>
  );
}
