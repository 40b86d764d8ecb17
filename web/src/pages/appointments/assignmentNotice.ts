// Telling a member that an appointment was assigned to them. The notice goes
// through the core's notification centre; a build without it sends nothing
// and no save fails for that.

import type { Translate } from '../../i18n/lookup';
import { fillPlaceholders } from '../../i18n/lookup';
import { commandExists, invokeCommand } from '../../lib/commands';

export type AssignmentNotice = {
  memberId: string;
  appointmentId: string;
  assigner: { firstName?: string | null; lastName?: string | null; email?: string | null } | null;
  patientName: string | null;
  date: string;
  startTime: string;
};

/** The notification's input, in the current language. */
export function assignmentNotificationInput(n: AssignmentNotice, t: Translate): Record<string, unknown> {
  const fullName = `${n.assigner?.firstName ?? ''} ${n.assigner?.lastName ?? ''}`.trim();
  const assigner = fullName || n.assigner?.email || t('notifications.someone');
  return {
    user_id: n.memberId,
    notification_type: 'appointment_assignment',
    title: t('notifications.appointmentAssigned'),
    message: fillPlaceholders(t('notifications.appointmentAssignedMessage'), {
      assigner,
      patient: n.patientName || t('common.unknown'),
      date: n.date,
      time: n.startTime,
    }),
    entity_type: 'appointment',
    entity_id: n.appointmentId,
    action_url: '/appointments',
    priority: 'normal',
  };
}

/** Sends the notice; answers whether it was sent. A failure rejects. */
export async function sendAssignmentNotice(n: AssignmentNotice, t: Translate): Promise<boolean> {
  if (!(await commandExists('create_notification'))) return false;
  await invokeCommand('create_notification', { input: assignmentNotificationInput(n, t) });
  return true;
}
