import type { Translate } from '../i18n/lookup';

/** "HH:MM" as a 12-hour clock time with the language's AM/PM suffix; texts
 *  that are not such a time are returned unchanged. */
export function formatClockTime(time: string, t: Translate): string {
  if (!time || !time.includes(':')) return time;
  const [hourText, minutes] = time.split(':');
  if (!/^\d+$/.test(hourText.trim())) return time;
  const hour = Number(hourText);
  const shown = hour % 12 === 0 ? 12 : hour % 12;
  const suffix = hour >= 12 ? t('time.pm', 'PM') : t('time.am', 'AM');
  return `${shown}:${minutes} ${suffix}`;
}
