import { describe, expect, it } from 'vitest';
import { formatTimeText, parseTimeText, shiftTime } from './timeText';

describe('typed times', () => {
  it.each([
    ['', ''],
    ['09:15', '09:15'],
    ['9:15', '09:15'],
    ['0915', '09:15'],
    ['23.59', '23:59'],
    ['12:00 AM', '00:00'],
    ['12:30 pm', '12:30'],
    ['09:15 p.m.', '21:15'],
    ['9 pm', '21:00'],
    ['9', null],
    ['9:1', null],
    ['24:00', null],
    ['10:60', null],
    ['13:00 PM', null],
    ['0:30 am', null],
    ['diez', null],
  ])('%j', (text, kept) => expect(parseTimeText(text)).toBe(kept));
});

describe('shown times', () => {
  it.each([
    ['00:05', '00:05', '12:05 AM'],
    ['12:00', '12:00', '12:00 PM'],
    ['21:15', '21:15', '09:15 PM'],
    ['7:30', '07:30', '07:30 AM'],
    ['25:00', '', ''],
    ['', '', ''],
  ])('%j', (kept, es, en) => {
    expect(formatTimeText(kept, 'es')).toBe(es);
    expect(formatTimeText(kept, 'en')).toBe(en);
  });

  it('steps within the day', () => {
    expect(shiftTime('23:59', 1)).toBe('23:59');
    expect(shiftTime('00:00', -1)).toBe('00:00');
    expect(shiftTime('09:59', 1)).toBe('10:00');
  });
});
