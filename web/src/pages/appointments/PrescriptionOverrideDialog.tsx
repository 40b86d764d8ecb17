// Adjusting an attached prescription for this patient: dose, frequency,
// duration and the quantity dispensed for a single-medication prescription,
// and the clinician's notes for any. A changed quantity moves the visit's
// reserved stock in the core.

import { useId, useState } from 'react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { AppointmentPrescription } from './prescriptionPrint';
import { overrideInput, type OverrideFields } from './prescriptionOverride';
import { useEscapeAbove } from './useEscapeAbove';

export function PrescriptionOverrideDialog({ link, onClose, onSaved }: { link: AppointmentPrescription; onClose: () => void; onSaved: () => Promise<void> }) {
  const { t } = useLanguage();
  const toast = useToast();
  const ids = useId();
  const multi = link.item_count > 1;
  const [fields, setFields] = useState<OverrideFields>({
    dosage: link.dosage_override ?? '',
    frequency: link.frequency_override ?? '',
    duration: link.duration_override ?? '',
    quantity: link.dispensed_quantity === null ? '' : String(link.dispensed_quantity),
    notes: link.clinician_notes ?? '',
  });
  const [busy, setBusy] = useState(false);
  useEscapeAbove(() => {
    if (!busy) onClose();
  });
  const set = (key: keyof OverrideFields) => (e: { target: { value: string } }) => setFields((f) => ({ ...f, [key]: e.target.value }));

  const save = async () => {
    if (busy) return;
    const input = overrideInput(fields, link.item_count);
    if (!input) {
      toast.error(t('common.error'), t('appointments.quantityDispensedInvalid'));
      return;
    }
    setBusy(true);
    try {
      await invokeCommand('update_appointment_prescription', { junctionId: link.id, input });
      await onSaved();
      onClose();
      toast.success(t('common.success'), t('appointments.prescriptionUpdated'));
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
    } finally {
      setBusy(false);
    }
  };

  const text = (key: keyof OverrideFields, label: string) => (
    <div>
      <FieldLabel htmlFor={`${ids}-${key}`}>{label}</FieldLabel>
      <input id={`${ids}-${key}`} className={inputClass()} value={fields[key]} onChange={set(key)} />
    </div>
  );

  return (
    <Modal
      title={t('appointments.adjustPrescription')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose} disabled={busy}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void save()}>
            {busy ? t('common.loading') : t('common.save')}
          </button>
        </>
      }
    >
      <p className="text-sm font-medium">{link.template_name}</p>
      <p className="text-sm text-gray-600 dark:text-gray-400">{t('appointments.adjustPrescriptionHelp')}</p>
      {multi ? (
        <p role="note" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
          {t('appointments.prescriptionOverrideMultiItem')}
        </p>
      ) : (
        <div className="grid gap-3 sm:grid-cols-2">
          {text('dosage', t('prescription.dosage'))}
          {text('frequency', t('prescription.frequency'))}
          {text('duration', t('prescription.duration'))}
          <div>
            <FieldLabel htmlFor={`${ids}-quantity`}>{t('appointments.quantityDispensed')}</FieldLabel>
            <input id={`${ids}-quantity`} type="number" min="0" step="any" className={inputClass()} value={fields.quantity} onChange={set('quantity')} />
          </div>
        </div>
      )}
      <div>
        <FieldLabel htmlFor={`${ids}-notes`}>{t('appointments.prescriptionNotes')}</FieldLabel>
        <textarea id={`${ids}-notes`} rows={3} className={inputClass()} value={fields.notes} onChange={set('notes')} />
      </div>
    </Modal>
  );
}
