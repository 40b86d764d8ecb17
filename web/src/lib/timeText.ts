// Times of day as staff type and read them: 24-hour in Spanish (14:05),
// 12-hour with AM/PM in English (02:05 PM), as the English pages have always
// shown them. The value kept and sent to the core is always "HH:MM" on the
// 24-hour clock, whatever the page's language.

export type TimeLanguage = 'en' | 'es';

const KEPT = /^(\d{1,2}):(\d{2})$/;
// Hours and minutes with ":" or "." between them (or none, as in "0915"),
// then an optional AM/PM in either language's writing ("pm", "p.m.", "PM").
const TYPED = /^(\d{1,2})(?:[:.]?(\d{2}))?\s*(?:([ap])\.?\s*m?\.?)?$/i;

const pad = (n: number) => String(n).padStart(2, '0');

/** The pattern a person types, shown as the field's hint. */
export function timePattern(language: TimeLanguage): string {
  return language === 'es' ? 'hh:mm' : 'hh:mm AM/PM';
}

/** A kept "HH:MM" written the way the language reads it; '' for anything that is no time of day. */
export function formatTimeText(kept: string, language: TimeLanguage): string {
  const m = KEPT.exec(kept.trim());
  if (!m) return '';
  const [hour, minute] = [Number(m[1]), Number(m[2])];
  if (hour > 23 || minute > 59) return '';
  if (language === 'es') return `${pad(hour)}:${pad(minute)}`;
  const shown = hour % 12 === 0 ? 12 : hour % 12;
  return `${pad(shown)}:${pad(minute)} ${hour < 12 ? 'AM' : 'PM'}`;
}

/**
 * The "HH:MM" a person typed: a 24-hour time, or a 12-hour one with AM/PM
 * in either language. '' for an empty text; null for a text that is no time
 * of day (25:00, 13:00 PM, 9 alone with nothing to say which 9, a word).
 */
export function parseTimeText(text: string): string | null {
  const typed = text.trim();
  if (typed === '') return '';
  const m = TYPED.exec(typed);
  if (!m) return null;
  const minuteText = m[2];
  const half = m[3]?.toLowerCase();
  // A bare hour is a time only with AM/PM ("9 pm"); "9" or "10" alone is
  // the start of one still being typed.
  if (minuteText === undefined && !half) return null;
  let hour = Number(m[1]);
  const minute = minuteText === undefined ? 0 : Number(minuteText);
  if (minute > 59) return null;
  if (half) {
    if (hour < 1 || hour > 12) return null;
    hour = (hour % 12) + (half === 'p' ? 12 : 0);
  } else if (hour > 23) {
    return null;
  }
  return `${pad(hour)}:${pad(minute)}`;
}

/** The "HH:MM" `minutes` after (or before) the given one, held within the day. */
export function shiftTime(kept: string, minutes: number): string {
  const [hour, minute] = kept.split(':').map(Number);
  const moved = Math.min(23 * 60 + 59, Math.max(0, hour * 60 + minute + minutes));
  return `${pad(Math.floor(moved / 60))}:${pad(moved % 60)}`;
}
