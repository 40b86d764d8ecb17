// What the patient's chart computes: its tabs, its quick links and the
// follow-up due times as the forms and lists show them.

import { changedFields } from '../../components/changedFields';
import { localeOf, type Language } from '../../i18n/language';
import type { Translate } from '../../i18n/lookup';

export const DETAIL_TABS = ['overview', 'history', 'appointments', 'records', 'billing', 'documents', 'followups'] as const;
export type DetailTab = (typeof DETAIL_TABS)[number];

/** The tab a `tab` parameter opens: one of the tabs on show, else the overview. */
export function tabFromParam(value: string | null, shown: readonly DetailTab[]): DetailTab {
  return shown.find((tab) => tab === value) ?? 'overview';
}

export const FOLLOWUP_CHANNELS = [
  { value: 'phone', key: 'patients.channelPhone' },
  { value: 'sms', key: 'patients.channelSms' },
  { value: 'email', key: 'patients.channelEmail' },
  { value: 'in_person', key: 'patients.channelInPerson' },
] as const;

/** A channel's label; a channel outside the list is shown as stored. */
export function channelLabel(t: Translate, channel: string | null | undefined): string {
  const known = FOLLOWUP_CHANNELS.find((c) => c.value === channel);
  return known ? t(known.key) : (channel ?? '');
}

export type QuickLink = { labelKey: string; href: string; page: string; specialties?: readonly string[] };

/** The chart's links into other pages, for one patient. */
export function quickLinks(patientId: string): QuickLink[] {
  const id = encodeURIComponent(patientId);
  return [
    { labelKey: 'patients.newAppointment', href: `/appointments?patient=${id}&action=new`, page: '/appointments' },
    { labelKey: 'patients.newInvoice', href: `/billing?patient=${id}&action=new`, page: '/billing' },
    { labelKey: 'patients.visitHistory', href: `/records?patient=${id}`, page: '/records' },
    { labelKey: 'nav.odontogram', href: `/odontogram?patient=${id}`, page: '/odontogram', specialties: ['dental'] },
    { labelKey: 'nav.growth', href: `/growth?patient=${id}`, page: '/growth', specialties: ['pediatrics'] },
    { labelKey: 'nav.physioProgress', href: `/physio-progress?patient=${id}`, page: '/physio-progress', specialties: ['physiotherapy'] },
  ];
}

/** Links whose specialty the practice has (or that name none) and whose page exists. */
export function visibleQuickLinks(
  links: readonly QuickLink[],
  specialties: readonly string[],
  pageExists: (path: string) => boolean,
): QuickLink[] {
  return links.filter(
    (link) => (!link.specialties || link.specialties.some((s) => specialties.includes(s))) && pageExists(link.page),
  );
}

const pad = (n: number) => String(n).padStart(2, '0');

/** The due time a new follow-up sends: a "YYYY-MM-DDTHH:MM" field value gets
 *  ":00", and travels without a time zone (the core reads it as local time). */
export function dueForCreate(local: string): string {
  return local.length === 16 ? `${local}:00` : local;
}

/** A stored due time as a "YYYY-MM-DDTHH:MM" value of this computer's local
 *  time; empty when it does not read as a time. */
export function dueToLocalInput(stored: string | null | undefined): string {
  if (!stored) return '';
  const date = new Date(stored);
  if (Number.isNaN(date.getTime())) return '';
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

/** A local "YYYY-MM-DDTHH:MM" value as an ISO 8601 UTC time; null when empty or invalid. */
export function localInputToIso(local: string): string | null {
  if (!local) return null;
  const date = new Date(local);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

export type FollowupEdit = { reason: string; due: string; channel: string; notes: string; assigned_to_staff_id: string };

function editRecord(edit: FollowupEdit) {
  return {
    reason: edit.reason.trim(),
    notes: edit.notes.trim(),
    channel: edit.channel.trim(),
    due_at: localInputToIso(edit.due),
    assigned_to_staff_id: edit.assigned_to_staff_id.trim(),
  };
}

/** The `input` of an edit: only the fields that differ from the values the editor opened with. */
export function followupEditInput(baseline: FollowupEdit, current: FollowupEdit): Record<string, unknown> {
  return changedFields(editRecord(baseline), editRecord(current));
}

/** A due time as shown: the date and the local hours and minutes; a value
 *  that does not read as a time as stored. */
export function formatDue(stored: string, language: Language): string {
  const date = new Date(stored);
  if (Number.isNaN(date.getTime())) return stored;
  const locale = localeOf(language);
  const day = new Intl.DateTimeFormat(locale, { year: 'numeric', month: '2-digit', day: '2-digit' }).format(date);
  const time = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' }).format(date);
  return `${day} ${time}`;
}

/** "Patient since" date: short month, day and year in the language's locale. */
export function formatSince(created: string, language: Language): string {
  const date = new Date(created.includes('T') ? created : created.replace(' ', 'T'));
  if (Number.isNaN(date.getTime())) return created;
  return new Intl.DateTimeFormat(localeOf(language), { month: 'short', day: 'numeric', year: 'numeric' }).format(date);
}
