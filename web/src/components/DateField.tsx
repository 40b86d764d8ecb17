// A date typed as the page's language writes it (dd/mm/aaaa in Spanish,
// mm/dd/yyyy in English) and kept as an ISO date. Arrow Up and Arrow Down
// move the date by a day (from today when empty), within min and max.

import { datePattern, formatDateText, parseDateText, shiftIsoDate } from '../lib/dateText';
import { toDateKey } from '../i18n/dates';
import { TypedField, type TypedFieldProps } from './TypedField';

export type DateFieldProps = TypedFieldProps & { min?: string; max?: string };

export function DateField({ min, max, ...props }: DateFieldProps) {
  const step = (from: string | null, by: 1 | -1) => {
    let next = from ? shiftIsoDate(from, by) : toDateKey();
    if (min && next < min) next = min;
    if (max && next > max) next = max;
    return next;
  };
  return (
    <TypedField
      {...props}
      kind={{ format: formatDateText, parse: parseDateText, step, pattern: datePattern, invalidKey: 'common.dateInvalid', inputMode: 'numeric' }}
    />
  );
}
