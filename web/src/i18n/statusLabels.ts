// Labels of stored status and type values; an unknown value is shown as stored.

import type { Translate } from './lookup';

function labeller(table: Readonly<Record<string, string>>) {
  return (t: Translate, value: string | null | undefined): string => {
    if (value == null) return '';
    const key = Object.prototype.hasOwnProperty.call(table, value) ? table[value] : undefined;
    return key ? t(key, value) : value;
  };
}

export const appointmentStatusLabel = labeller({
  scheduled: 'appointments.scheduled',
  confirmed: 'appointments.confirmed',
  completed: 'appointments.completed',
  cancelled: 'appointments.cancelled',
  'no-show': 'appointments.noShow',
});

export const appointmentTypeLabel = labeller({
  consultation: 'appointments.consultation',
  'follow-up': 'appointments.followUp',
  procedure: 'appointments.procedure',
  emergency: 'appointments.emergency',
  checkup: 'appointments.checkup',
  other: 'appointments.other',
  // Spellings the core's sample appointments are stored with.
  follow_up: 'appointments.followUp',
  check_up: 'appointments.checkup',
  therapy: 'appointments.therapy',
});

export const assignmentStatusLabel = labeller({
  pending: 'appointments.assignmentPending',
  accepted: 'appointments.assignmentAccepted',
  declined: 'appointments.assignmentDeclined',
  delegated: 'appointments.assignmentDelegated',
});

export const invoiceStatusLabel = labeller({
  draft: 'billing.draft',
  sent: 'billing.sent',
  // The core's sample invoices are stored as pending.
  pending: 'billing.statusPending',
  partial: 'billing.partial',
  paid: 'billing.statusPaid',
  overdue: 'billing.overdue',
  cancelled: 'billing.cancelled',
});

export const recordTypeLabel = labeller({
  consultation: 'records.consultation',
  treatment: 'records.treatment',
  prescription: 'records.prescription',
  lab: 'records.lab',
  imaging: 'records.imaging',
  notes: 'records.notes',
  // The type the core's sample notes are stored with.
  clinical_note: 'records.clinicalNote',
});

export const stockStatusLabel = labeller({
  GOOD: 'inventory.statusGood',
  OK: 'inventory.statusOk',
  LOW: 'inventory.statusLow',
  CRITICAL: 'inventory.statusCritical',
  OUT: 'inventory.statusOut',
});

export const paymentMethodLabel = labeller({
  cash: 'billing.paymentMethodCash',
  card: 'billing.paymentMethodCard',
  transfer: 'billing.paymentMethodTransfer',
  check: 'billing.paymentMethodCheck',
  insurance: 'billing.paymentMethodInsurance',
  other: 'billing.paymentMethodOther',
});

export const recareTypeLabel = labeller({
  hygiene: 'dental.recareType.hygiene',
  perio_maintenance: 'dental.recareType.perio_maintenance',
  exam: 'dental.recareType.exam',
});
