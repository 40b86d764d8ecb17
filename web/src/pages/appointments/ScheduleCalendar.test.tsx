// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { ScheduleCalendar, type CalendarProps } from './ScheduleCalendar';
import { WEEK_DRAWN_PER_FRAME, WEEK_FIRST_DRAWN, weekDays, type CalendarAppointment } from './schedule';

/** A busy week: every day 60 appointments, six in each hour from 8 to 17. */
function busyWeek(date: string, tag: string): Map<string, CalendarAppointment[]> {
  return new Map(
    weekDays(date).map((day) => [
      day,
      Array.from({ length: 60 }, (_, i) => ({
        id: `${tag}-${day}-${i}`,
        patient_id: 'p1',
        date: day,
        start_time: `${String(8 + Math.floor(i / 6)).padStart(2, '0')}:${String((i % 6) * 10).padStart(2, '0')}`,
        end_time: '18:00',
        status: 'scheduled',
        appointment_type: 'consultation',
        staff_id: null,
      })),
    ]),
  );
}

function calendar(date: string, byDate: Map<string, CalendarAppointment[]>) {
  const props: CalendarProps = {
    byDate,
    date,
    view: 'week',
    onView: () => {},
    onDate: () => {},
    onBook: () => {},
    onOpen: () => {},
    patientName: () => 'Ana López',
    firstName: () => 'Ana',
  };
  return (
    <LanguageProvider>
      <ScheduleCalendar {...props} />
    </LanguageProvider>
  );
}

const drawnAppointments = () => screen.queryAllByRole('button', { name: /^Ana López, .*Consultation/ });

beforeEach(() => {
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
});
afterEach(() => cleanup());

describe('week view', () => {
  it('draws a busy week a part at a time, earliest hours first, until all of it shows; a new week starts again', async () => {
    expect(7 * 60).toBeGreaterThan(WEEK_FIRST_DRAWN + WEEK_DRAWN_PER_FRAME);
    const { rerender } = render(calendar('2026-03-04', busyWeek('2026-03-04', 'a')));
    const first = drawnAppointments();
    expect(first).toHaveLength(WEEK_FIRST_DRAWN);
    // Hour by hour across the days: the first part holds the whole first hour
    // of every day and nothing of the last.
    const at = (time: string) => first.filter((b) => b.getAttribute('aria-label')?.includes(`, ${time}, `)).length;
    expect(at('8:00 AM')).toBe(7);
    expect(first.filter((b) => / 8:\d\d AM, /.test(b.getAttribute('aria-label') ?? ''))).toHaveLength(42);
    expect(first.filter((b) => / 5:\d\d PM, /.test(b.getAttribute('aria-label') ?? ''))).toHaveLength(0);
    await waitFor(() => expect(drawnAppointments()).toHaveLength(7 * 60));

    rerender(calendar('2026-03-11', busyWeek('2026-03-11', 'b')));
    expect(drawnAppointments()).toHaveLength(WEEK_FIRST_DRAWN);
    await waitFor(() => expect(drawnAppointments()).toHaveLength(7 * 60));
    expect(drawnAppointments().every((b) => b.getAttribute('aria-label')?.includes('Scheduled'))).toBe(true);
  });
});
