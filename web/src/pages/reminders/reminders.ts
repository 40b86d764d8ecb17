// The reminder worklist's rules: the ready-made messages, the dates they
// carry, and the click-to-chat address that opens them in the receptionist's
// own WhatsApp. Nothing here sends anything.

import type { Translate } from '../../i18n/lookup';
import { fillPlaceholders } from '../../i18n/lookup';
import { parseDateKey } from '../../i18n/dates';
import { localeOf, type Language } from '../../i18n/language';
import { appointmentTypeLabel } from '../../i18n/statusLabels';

export type WorklistItem = {
  kind: 'appointment' | 'recare';
  id: string;
  patient_id?: string;
  patient_name: string;
  patient_phone?: string | null;
  preferred_channel?: string | null;
  datetime: string;
  detail?: string | null;
  reminded_at?: string | null;
};

export const WINDOW_CHOICES = [1, 3, 7] as const;
export const DEFAULT_WINDOW = 3;
/** WhatsApp's public address for starting a chat with a number and a text. */
export const CLICK_TO_CHAT_BASE = 'https://wa.me/';

/** The first word of the trimmed name, else the trimmed name. */
export function firstName(name: string): string {
  const trimmed = name.trim();
  return trimmed.split(/\s+/)[0] || trimmed;
}

/** The practice name, trimmed, else "My Practice". */
export function clinicName(practiceName: string | null | undefined, t: Translate): string {
  return practiceName?.trim() || t('sidebar.practiceFallback');
}

/** Whether the item's date text carries a time. */
export function hasTime(datetime: string): boolean {
  return datetime.includes('T');
}

function parseItemDate(datetime: string): Date {
  return hasTime(datetime) ? new Date(datetime) : parseDateKey(datetime);
}

/** Year, short month and day, in the page's language. */
export function formatItemDate(datetime: string, language: Language): string {
  const d = parseItemDate(datetime);
  if (Number.isNaN(d.getTime())) return datetime;
  return new Intl.DateTimeFormat(localeOf(language), { year: 'numeric', month: 'short', day: 'numeric' }).format(d);
}

/** Two-digit hour and minute; '' for a date without a time. */
export function formatItemTime(datetime: string, language: Language): string {
  if (!hasTime(datetime)) return '';
  const d = new Date(datetime);
  if (Number.isNaN(d.getTime())) return '';
  return new Intl.DateTimeFormat(localeOf(language), { hour: '2-digit', minute: '2-digit' }).format(d);
}

/** The row's date line: date (and " - " time for a timed appointment), then " - " detail. */
export function itemWhenLine(item: WorklistItem, language: Language, t: Translate): string {
  let line = formatItemDate(item.datetime, language);
  if (item.kind === 'appointment' && hasTime(item.datetime)) line += ` - ${formatItemTime(item.datetime, language)}`;
  const detail = item.detail?.trim();
  if (detail) line += ` - ${item.kind === 'appointment' ? appointmentTypeLabel(t, detail) : t(`dental.recareType.${detail}`, detail)}`;
  return line;
}

/** The ready-made message for the item, in the page's language. */
export function reminderMessage(item: WorklistItem, practiceName: string | null | undefined, language: Language, t: Translate): string {
  const key = item.kind === 'recare' ? 'reminders.templateRecare' : 'reminders.templateAppointment';
  const template = t(key);
  let time = formatItemTime(item.datetime, language);
  // "a.m." closing a sentence takes no second full stop.
  if (template.includes('{time}.')) time = time.replace(/\.$/, '');
  const values = {
    name: firstName(item.patient_name),
    clinic: clinicName(practiceName, t),
    date: formatItemDate(item.datetime, language),
    time,
  };
  return fillPlaceholders(template, values);
}

/** The phone's digits only. */
export function phoneDigits(phone: string | null | undefined): string {
  return (phone ?? '').replace(/\D/g, '');
}

/** The click-to-chat address: the digits as the path, the message as `text`. */
export function clickToChatUrl(phone: string, message: string): string {
  return `${CLICK_TO_CHAT_BASE}${phoneDigits(phone)}?text=${encodeURIComponent(message)}`;
}
