// Offered after removing a service line recorded before services linked the
// materials they add: nothing says which reserved materials were that
// service's, so nothing was released; staff may clear the visit's whole plan.

import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { Modal } from '../../components/Modal';

export function StrandedMaterialsDialog({
  appointmentId,
  count,
  busy,
  setBusy,
  onClose,
  onCleared,
  setPageError,
}: {
  appointmentId: string;
  count: number;
  busy: boolean;
  setBusy: (busy: boolean) => void;
  onClose: () => void;
  onCleared: () => void;
  setPageError: (text: string | null) => void;
}) {
  const { t } = useLanguage();
  const toast = useToast();

  const clear = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await invokeCommand('clear_planned_materials', { appointmentId });
      onClose();
      toast.success(t('common.success'), t('appointments.plannedCleared'));
      onCleared();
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
      title={t('appointments.plannedStrandedTitle')}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn-outline" onClick={onClose}>
            {t('appointments.keepThem')}
          </button>
          <button
            type="button"
            className="inline-flex items-center gap-2 rounded-md bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-700 disabled:opacity-50"
            disabled={busy}
            onClick={() => void clear()}
          >
            {t('appointments.clearPlanned')}
          </button>
        </>
      }
    >
      <p className="text-sm">{t('appointments.plannedStrandedBody')}</p>
      <p className="text-sm font-medium">
        {t('appointments.plannedStrandedTitle')}: {count}
      </p>
    </Modal>
  );
}
