// The treatment-plan sessions of the visit being edited: attaching a template
// makes the visit one numbered session of the patient's course (and plans the
// template's materials while the visit is open); the session number and the
// final-session mark are saved as they change.

import { useId, useState } from 'react';
import { useToast } from '../../components/Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { invokeCommand } from '../../lib/commands';
import { repeatedKeys } from './duplicateAttachments';
import { RepeatedMark } from './RepeatedMark';
import { AttachedHeading, AttachTemplatePicker, DetachButton, useAttachedTemplates } from './AttachedTemplateControls';

export type PlanLink = {
  id: string;
  appointment_id: string;
  template_id: string;
  template_name: string;
  session_number: number;
  expected_sessions: number;
  is_final_session: number;
  clinician_notes: string | null;
};

/** The session number typed, or null when it is not a whole number of at least 1. */
export function sessionNumber(text: string): number | null {
  const n = Number(text);
  return Number.isInteger(n) && n >= 1 ? n : null;
}

export function TreatmentPlansSection({ appointmentId, onLinks }: { appointmentId: string; onLinks?: (links: readonly PlanLink[]) => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const ids = useId();
  const [drafts, setDrafts] = useState<Record<string, string>>({});
  const { links, setLinks, templates, choice, setChoice, busy, fail, reload, run } = useAttachedTemplates<PlanLink>({
    appointmentId,
    listCommand: 'list_appointment_treatment_plans',
    templatesCommand: 'list_treatment_plan_templates',
    onLinks,
    onLoaded: (list) => setDrafts(Object.fromEntries(list.map((l) => [l.id, String(l.session_number)]))),
  });

  /** Saves one change of a link; a refusal puts the saved value back. */
  const update = async (link: PlanLink, input: { session_number: number } | { is_final_session: boolean }, restore: () => void) => {
    try {
      await invokeCommand('update_appointment_treatment_plan', { junctionId: link.id, input });
      await reload();
    } catch (error) {
      restore();
      fail(error);
    }
  };

  const saveSession = (link: PlanLink) => {
    const typed = sessionNumber(drafts[link.id] ?? '');
    const restore = () => setDrafts((d) => ({ ...d, [link.id]: String(link.session_number) }));
    if (typed === null) restore();
    else if (typed !== link.session_number) void update(link, { session_number: typed }, restore);
  };

  const setFinal = (link: PlanLink, final: boolean) => {
    setLinks((list) => list.map((l) => (l.id === link.id ? { ...l, is_final_session: final ? 1 : 0 } : l)));
    void update(link, { is_final_session: final }, () => setLinks((list) => list.map((l) => (l.id === link.id ? link : l))));
  };

  const attach = () =>
    run(async () => {
      await invokeCommand<PlanLink>('attach_treatment_plan_to_appointment', { input: { appointment_id: appointmentId, template_id: choice } });
      setChoice('');
      await reload();
      toast.success(t('common.success'), t('appointments.treatmentPlanAttached'));
    });

  const detach = (link: PlanLink) =>
    run(async () => {
      await invokeCommand('detach_treatment_plan_from_appointment', { junctionId: link.id });
      await reload();
      toast.success(t('common.success'), t('appointments.treatmentPlanDetached'));
    });

  const repeated = repeatedKeys(links, (l) => l.template_id);
  return (
    <section className="space-y-2 sm:col-span-2" aria-labelledby={`${ids}-title`}>
      <AttachedHeading
        id={`${ids}-title`}
        title={t('appointments.treatmentPlans')}
        count={links.length}
        none={t('appointments.noPlansAttached')}
        countKey="appointments.treatmentPlansCount"
        countOneKey="appointments.treatmentPlansCountOne"
      />
      {links.length > 0 && (
        <ul className="divide-y divide-gray-200 rounded-md border border-gray-200 dark:divide-gray-800 dark:border-gray-800">
          {links.map((link) => (
            <li key={link.id} className="flex flex-wrap items-center gap-3 px-3 py-2 text-sm">
              <span className="flex-1 font-medium">
                {link.template_name}
                {repeated.has(link.template_id) && <RepeatedMark />}
              </span>
              <label className="flex items-center gap-1">
                {t('appointments.session')}
                <input
                  type="number"
                  min="1"
                  step="1"
                  className="w-16 rounded-md border border-gray-300 px-2 py-1 dark:border-gray-700 dark:bg-gray-800"
                  value={drafts[link.id] ?? ''}
                  onChange={(e) => setDrafts((d) => ({ ...d, [link.id]: e.target.value }))}
                  onBlur={() => saveSession(link)}
                />
                <span>/ {link.expected_sessions}</span>
              </label>
              <label className="flex items-center gap-1">
                <input type="checkbox" checked={link.is_final_session === 1} onChange={(e) => setFinal(link, e.target.checked)} />
                {t('appointments.finalSession')}
              </label>
              <DetachButton name={link.template_name} busy={busy} onDetach={() => void detach(link)} />
            </li>
          ))}
        </ul>
      )}
      <AttachTemplatePicker placeholder={t('appointments.attachTreatmentPlanPlaceholder')} templates={templates} choice={choice} onChoose={setChoice} busy={busy} onAttach={() => void attach()} />
    </section>
  );
}
