// Cancelling a scheduled or confirmed appointment, with an optional reason.
// Cancelling is final: the core releases the visit's reserved materials.

import { useId, useState } from 'react';
import { useEscapeKey } from '../../components/useEscapeKey';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { appointmentTypeLabel } from '../../i18n/statusLabels';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { FieldLabel, Modal, inputClass } from '../../components/Modal';
import type { Appointment, DayListAppointment } from './schedule';

export function CancelAppointmentDialog({
  appointment,
  patientName,
  onClose,
  onCancelled,
  setPageError,
}: {
  appointment: DayListAppointment;
  patientName: string;
  onClose: () => void;
  onCancelled: () => void;
  setPageError: (text: string | null) => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const id = useId();
  const [reason, setReason] = useState('');
  const [busy, setBusy] = useState(false);
  useEscapeKey(() => {
    if (!busy) onClose();
  });

  const cancel = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await invokeCommand<Appointment>('cancel_appointment', { id: appointment.id, reason: reason.trim() === '' ? null : reason });
      toast.success(t('appointments.cancelledToast'), t('appointments.cancelledToastDesc'));
      setReason('');
      onCancelled();
    } catch (error) {
      const text = errorText(error);
      setPageError(text);
      toast.error(t('common.error'), text);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal
      title={t('appointments.cancelAppointment')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose} disabled={busy}>
            {t('appointments.keepAppointment')}
          </button>
          <button type="button" className="inline-flex items-center gap-2 rounded-md bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-700 disabled:opacity-50" disabled={busy} onClick={() => void cancel()}>
            {busy ? t('common.loading') : t('appointments.cancelAppointment')}
          </button>
        </>
      }
    >
      <p className="text-sm">
        {t('appointments.cancelQuestion')}{' '}
        <strong>
          {appointmentTypeLabel(t, appointment.appointment_type)} - {patientName}
        </strong>
        ?
      </p>
      <div>
        <FieldLabel htmlFor={`${id}-reason`}>{t('appointments.cancellationReason')}</FieldLabel>
        <textarea
          id={`${id}-reason`}
          rows={3}
          className={inputClass()}
          placeholder={t('appointments.cancellationPlaceholder')}
          value={reason}
          onChange={(e) => setReason(e.target.value)}
        />
      </div>
      <p role="note" className="rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
        {t('appointments.cancelConsequence')}
      </p>
    </Modal>
  );
}
