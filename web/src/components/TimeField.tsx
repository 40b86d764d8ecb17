// A time of day typed as the page's language writes it (24-hour in Spanish,
// 12-hour with AM/PM in English) and kept as "HH:MM" on the 24-hour clock.
// Arrow Up and Arrow Down move the time by a minute (from 00:00 when empty),
// within the day.

import { formatTimeText, parseTimeText, shiftTime, timePattern } from '../lib/timeText';
import { TypedField, type TypedFieldProps, type TypedFormat } from './TypedField';

const TIME: TypedFormat = {
  format: formatTimeText,
  parse: (text) => parseTimeText(text),
  step: (from, by) => (from ? shiftTime(from, by) : '00:00'),
  pattern: timePattern,
  invalidKey: 'common.timeInvalid',
};

export type TimeFieldProps = TypedFieldProps;

export function TimeField(props: TimeFieldProps) {
  return <TypedField {...props} kind={TIME} />;
}
