// The prescriptions attached to the visit being edited: attaching a template
// issues it (and plans its stock while the visit is open), Edit adjusts it for
// this patient, Print opens the printable prescription and Detach withdraws it.

import { useId, useState } from 'react';
import { Pencil, Printer } from 'lucide-react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { repeatedKeys } from './duplicateAttachments';
import { PrescriptionOverrideDialog } from './PrescriptionOverrideDialog';
import { PrescriptionPrintPreview } from './PrescriptionPrintPreview';
import type { AppointmentPrescription } from './prescriptionPrint';
import { RepeatedMark } from './RepeatedMark';
import { AttachedHeading, AttachTemplatePicker, DetachButton, useAttachedTemplates } from './AttachedTemplateControls';

/** The overrides shown beside a prescription of at most one medication. */
export function overrideSummary(p: AppointmentPrescription): string {
  if (p.item_count > 1) return '';
  return [p.dosage_override, p.frequency_override, p.duration_override].filter((x): x is string => !!x && x.trim() !== '').join(' · ');
}

export function PrescriptionsSection({ appointmentId, onLinks }: { appointmentId: string; onLinks?: (links: readonly AppointmentPrescription[]) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const ids = useId();
  const { links, templates, choice, setChoice, busy, reload, run } = useAttachedTemplates<AppointmentPrescription>({
    appointmentId,
    listCommand: 'list_appointment_prescriptions',
    templatesCommand: 'list_prescription_templates',
    onLinks,
  });
  const [printing, setPrinting] = useState<string | null>(null);
  const [adjusting, setAdjusting] = useState<AppointmentPrescription | null>(null);

  const attach = () =>
    run(async () => {
      if (!choice) return;
      await invokeCommand<AppointmentPrescription>('attach_prescription_to_appointment', { input: { appointment_id: appointmentId, template_id: choice } });
      setChoice('');
      await reload();
      toast.success(t('common.success'), t('appointments.prescriptionAttached'));
    });

  const detach = (link: AppointmentPrescription) =>
    run(async () => {
      await invokeCommand('detach_prescription_from_appointment', { junctionId: link.id });
      await reload();
    });

  const repeated = repeatedKeys(links, (l) => l.template_id);
  return (
    <section className="space-y-2 sm:col-span-2" aria-labelledby={`${ids}-title`}>
      <AttachedHeading
        id={`${ids}-title`}
        title={t('appointments.prescriptions')}
        count={links.length}
        none={t('appointments.noneAttached')}
        countKey="appointments.attachedCount"
        countOneKey="appointments.attachedCountOne"
      />
      {links.length > 0 && (
        <ul className="divide-y divide-gray-200 rounded-md border border-gray-200 dark:divide-gray-800 dark:border-gray-800">
          {links.map((link) => (
            <li key={link.id} className="flex flex-wrap items-center gap-2 px-3 py-2 text-sm">
              <span className="flex-1">
                <span className="font-medium">{link.template_name}</span>
                {repeated.has(link.template_id) && <RepeatedMark />}
                {overrideSummary(link) && <span className="ml-2 text-gray-600 dark:text-gray-400">{overrideSummary(link)}</span>}
              </span>
              <button type="button" className="btn-outline px-2 py-1 text-xs" aria-label={`${t('common.edit')}: ${link.template_name}`} onClick={() => setAdjusting(link)}>
                <Pencil aria-hidden="true" className="h-4 w-4" />
                {t('common.edit')}
              </button>
              <button type="button" className="btn-outline px-2 py-1 text-xs" aria-label={`${t('appointments.print')}: ${link.template_name}`} onClick={() => setPrinting(link.id)}>
                <Printer aria-hidden="true" className="h-4 w-4" />
                {t('appointments.print')}
              </button>
              <DetachButton name={link.template_name} busy={busy} onDetach={() => void detach(link)} />
            </li>
          ))}
        </ul>
      )}
      <AttachTemplatePicker placeholder={t('appointments.attachPrescriptionPlaceholder')} templates={templates} choice={choice} onChoose={setChoice} busy={busy} onAttach={() => void attach()} />
      {adjusting && <PrescriptionOverrideDialog link={adjusting} onClose={() => setAdjusting(null)} onSaved={reload} />}
      {printing && <PrescriptionPrintPreview appointmentId={appointmentId} junctionId={printing} onClose={() => setPrinting(null)} />}
    </section>
  );
}
