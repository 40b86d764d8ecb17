// The schedule as a day, week or month calendar. Only the visible days are
// drawn: the appointments arrive grouped by date, so a practice with years of
// bookings draws a week from the seven lists it needs.

import { useEffect, useMemo, useRef, type KeyboardEvent, type ReactNode } from 'react';
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { formatClockTime } from '../../components/clockTime';
import { useInSteps } from '../../components/useInSteps';
import { parseDateKey, toDateKey } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { localeOf } from '../../i18n/language';
import { fillPlaceholders } from '../../i18n/lookup';
import { appointmentStatusLabel, appointmentTypeLabel } from '../../i18n/statusLabels';
import {
  STATUS_SYMBOL,
  hourRange,
  hourSlot,
  monthCellItems,
  monthGrid,
  monthGridMove,
  stepDate,
  WEEK_DRAWN_PER_FRAME,
  WEEK_FIRST_DRAWN,
  weekDays,
  type CalendarAppointment,
  type CalendarView,
} from './schedule';

const WEEKDAY_KEYS = ['calendar.sun', 'calendar.mon', 'calendar.tue', 'calendar.wed', 'calendar.thu', 'calendar.fri', 'calendar.sat'];
const VIEWS: readonly CalendarView[] = ['day', 'week', 'month'];

export type CalendarProps = {
  byDate: ReadonlyMap<string, CalendarAppointment[]>;
  /** How many each day holds where the rows read are only its first few (the month's cells). */
  dayCounts?: ReadonlyMap<string, number>;
  date: string;
  view: CalendarView;
  onView: (view: CalendarView) => void;
  onDate: (date: string) => void;
  onBook: (date: string, hour: number) => void;
  onOpen: (appointment: CalendarAppointment) => void;
  patientName: (id: string) => string | null;
  firstName: (id: string) => string | null;
};

const STATUS_CLASS: Record<string, string> = {
  scheduled: 'border-blue-300 bg-blue-50 text-blue-900 dark:border-blue-700 dark:bg-blue-950 dark:text-blue-100',
  confirmed: 'border-green-300 bg-green-50 text-green-900 dark:border-green-700 dark:bg-green-950 dark:text-green-100',
  completed: 'border-gray-300 bg-gray-100 text-gray-700 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200',
  cancelled: 'border-red-300 bg-red-50 text-red-900 line-through dark:border-red-700 dark:bg-red-950 dark:text-red-100',
  'no-show': 'border-amber-300 bg-amber-50 text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100',
};

export function ScheduleCalendar(props: CalendarProps) {
  const { t, language } = useLanguage();
  const { date, view, onView, onDate } = props;
  const locale = localeOf(language);
  const format = (key: string, options: Intl.DateTimeFormatOptions) => new Intl.DateTimeFormat(locale, options).format(parseDateKey(key));
  let title: string;
  if (view === 'day') title = format(date, { weekday: 'long', month: 'long', day: 'numeric', year: 'numeric' });
  else if (view === 'week') {
    const days = weekDays(date);
    title = `${format(days[0], { month: 'short', day: 'numeric' })} - ${format(days[6], { month: 'short', day: 'numeric', year: 'numeric' })}`;
  } else title = format(date, { month: 'long', year: 'numeric' });

  return (
    <section className="card p-4" aria-label={t('appointments.calendar')}>
      <div className="mb-4 flex flex-wrap items-center justify-between gap-3">
        <div className="flex items-center gap-2">
          <button type="button" className="btn-outline px-2 py-1" aria-label={t('calendar.previous')} title={t('calendar.previous')} onClick={() => onDate(stepDate(date, view, -1))}>
            <ChevronLeft aria-hidden="true" className="h-4 w-4" />
          </button>
          <button type="button" className="btn-outline px-2 py-1" aria-label={t('calendar.next')} title={t('calendar.next')} onClick={() => onDate(stepDate(date, view, 1))}>
            <ChevronRight aria-hidden="true" className="h-4 w-4" />
          </button>
          <h2 className="text-lg font-semibold" aria-live="polite">
            {title}
          </h2>
          <button type="button" className="btn-outline px-2 py-1 text-sm" onClick={() => onDate(toDateKey())}>
            {t('appointments.today')}
          </button>
        </div>
        <div role="group" aria-label={t('calendar.views')} className="flex overflow-hidden rounded-md border border-gray-300 dark:border-gray-700">
          {VIEWS.map((v) => (
            <button
              key={v}
              type="button"
              aria-pressed={view === v}
              className={`px-3 py-1 text-sm ${view === v ? 'bg-primary-600 text-white' : 'hover:bg-gray-100 dark:hover:bg-gray-800'}`}
              onClick={() => onView(v)}
            >
              {t(`calendar.${v}`)}
            </button>
          ))}
        </div>
      </div>
      {view === 'day' && <DayView {...props} />}
      {view === 'week' && <WeekView key={weekDays(date)[0]} {...props} />}
      {view === 'month' && <MonthView {...props} />}
    </section>
  );
}

function useDescribe(patientName: (id: string) => string | null) {
  const { t } = useLanguage();
  return (a: CalendarAppointment) => {
    const name = patientName(a.patient_id) ?? t('common.unknown');
    const description = [name, formatClockTime(a.start_time, t), appointmentTypeLabel(t, a.appointment_type), appointmentStatusLabel(t, a.status)].join(', ');
    return { name, description };
  };
}

/** A booking target: a click, Enter or Space books at that hour. */
function Slot({ label, onBook, className, children }: { label: string; onBook: () => void; className: string; children?: ReactNode }) {
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.target !== e.currentTarget) return;
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      onBook();
    }
  };
  return (
    <div
      role="button"
      tabIndex={0}
      aria-label={label}
      title={label}
      className={`cursor-pointer hover:bg-primary-50 focus:outline-none focus:ring-2 focus:ring-primary-500 dark:hover:bg-gray-800 ${className}`}
      onClick={(e) => {
        if (e.target === e.currentTarget) onBook();
      }}
      onKeyDown={onKeyDown}
    >
      {children}
    </div>
  );
}

function hoursOf(appointments: readonly CalendarAppointment[]): number[] {
  const { first, last } = hourRange(appointments);
  return Array.from({ length: last - first + 1 }, (_, i) => first + i);
}

const startsIn = (a: CalendarAppointment, hour: number) => Number.parseInt(a.start_time.slice(0, 2), 10) === hour;

function DayView({ byDate, date, onBook, onOpen, patientName }: CalendarProps) {
  const { t } = useLanguage();
  const describe = useDescribe(patientName);
  const list = byDate.get(date) ?? [];
  return (
    <div className="divide-y divide-gray-200 dark:divide-gray-800">
      {hoursOf(list).map((hour) => {
        const slot = hourSlot(hour);
        return (
          <div key={hour} className="flex min-h-12">
            <div className="w-20 shrink-0 py-2 pr-2 text-right text-xs text-gray-500">{formatClockTime(slot.start, t)}</div>
            <Slot label={fillPlaceholders(t('appointments.bookAt'), { time: slot.start })} onBook={() => onBook(date, hour)} className="flex flex-1 flex-wrap gap-2 p-1">
              {list
                .filter((a) => startsIn(a, hour))
                .map((a) => {
                  const { name, description } = describe(a);
                  return (
                    <button
                      key={a.id}
                      type="button"
                      aria-label={description}
                      title={description}
                      className={`rounded border px-2 py-1 text-left text-sm ${STATUS_CLASS[a.status] ?? STATUS_CLASS.completed}`}
                      onClick={() => onOpen(a)}
                    >
                      <span className="font-medium">{name}</span>{' '}
                      <span>
                        {formatClockTime(a.start_time, t)} - {formatClockTime(a.end_time, t)}
                      </span>{' '}
                      <span>{appointmentTypeLabel(t, a.appointment_type)}</span>{' '}
                      <span aria-hidden="true">{STATUS_SYMBOL[a.status] ?? ''}</span> <span>{appointmentStatusLabel(t, a.status)}</span>
                    </button>
                  );
                })}
            </Slot>
          </div>
        );
      })}
    </div>
  );
}

/** The first `n` appointments of the cells, hour by hour and day by day. */
function firstOfCells(cells: readonly (readonly CalendarAppointment[])[][], n: number): CalendarAppointment[][][] {
  let left = n;
  return cells.map((row) =>
    row.map((inCell) => {
      const part = inCell.slice(0, Math.max(0, left));
      left -= inCell.length;
      return part;
    }),
  );
}

// A busy week holds well over a thousand appointments: its hours and days are
// laid out at once and the appointments are drawn hour by hour over the next
// frames (a new week starts again), so that the window never spends one long
// task creating and laying out all of them.
function WeekView({ byDate, date, onDate, onBook, onOpen, patientName }: CalendarProps) {
  const { t, language } = useLanguage();
  const describe = useDescribe(patientName);
  const days = useMemo(() => weekDays(date), [date]);
  const today = toDateKey();
  const { hours, cells, count } = useMemo(() => {
    const lists = days.map((d) => byDate.get(d) ?? []);
    const hours = hoursOf(lists.flat());
    // cells[h][i]: the appointments of day i starting in hours[h].
    const cells = hours.map((hour) => lists.map((list) => list.filter((a) => startsIn(a, hour))));
    return { hours, cells, count: lists.reduce((n, list) => n + list.length, 0) };
  }, [byDate, days]);
  const shownCells = firstOfCells(cells, useInSteps(count, WEEK_FIRST_DRAWN, WEEK_DRAWN_PER_FRAME));
  const labelFormat = useMemo(() => new Intl.DateTimeFormat(localeOf(language), { weekday: 'long', day: 'numeric', month: 'long' }), [language]);
  const labels = useMemo(() => new Map(days.map((d) => [d, labelFormat.format(parseDateKey(d))])), [days, labelFormat]);
  const dayLabel = (d: string) => labels.get(d) ?? d;
  return (
    <div className="overflow-x-auto">
      <div className="grid min-w-[56rem] grid-cols-[5rem_repeat(7,minmax(0,1fr))]">
        <div />
        {days.map((d) => {
          const n = parseDateKey(d);
          return (
            <button
              key={d}
              type="button"
              aria-label={dayLabel(d)}
              aria-pressed={d === date}
              className={`m-0.5 rounded py-1 text-center text-sm ${d === date ? 'bg-primary-600 text-white' : d === today ? 'bg-primary-100 text-primary-900' : 'hover:bg-gray-100 dark:hover:bg-gray-800'}`}
              onClick={() => onDate(d)}
            >
              <span className="block text-xs">{t(WEEKDAY_KEYS[n.getDay()])}</span>
              <span className="block font-semibold">{n.getDate()}</span>
            </button>
          );
        })}
        {hours.map((hour, h) => {
          const slot = hourSlot(hour);
          const shown = shownCells[h];
          return [
            <div key={`h${hour}`} className="border-t border-gray-200 py-1 pr-2 text-right text-xs text-gray-500 dark:border-gray-800">
              {formatClockTime(slot.start, t)}
            </div>,
            ...days.map((d, i) => (
              <Slot
                key={`${d}-${hour}`}
                label={`${fillPlaceholders(t('appointments.bookAt'), { time: slot.start })}, ${dayLabel(d)}`}
                onBook={() => onBook(d, hour)}
                className="min-h-12 space-y-0.5 border-l border-t border-gray-200 p-0.5 dark:border-gray-800"
              >
                {shown[i].map((a) => {
                    const { name, description } = describe(a);
                    return (
                      <button
                        key={a.id}
                        type="button"
                        aria-label={description}
                        title={description}
                        className={`block w-full truncate rounded border px-1 text-left text-xs ${STATUS_CLASS[a.status] ?? STATUS_CLASS.completed}`}
                        onClick={() => onOpen(a)}
                      >
                        {name} <span aria-hidden="true">{STATUS_SYMBOL[a.status] ?? ''}</span> {formatClockTime(a.start_time, t)} {appointmentStatusLabel(t, a.status)}
                      </button>
                    );
                  })}
              </Slot>
            )),
          ];
        })}
      </div>
    </div>
  );
}

function MonthView({ byDate, dayCounts, date, onDate, onView, onOpen, patientName, firstName }: CalendarProps) {
  const { t, language } = useLanguage();
  const describe = useDescribe(patientName);
  const grid = useMemo(() => monthGrid(date), [date]);
  const refs = useRef<Record<string, HTMLButtonElement | null>>({});
  const focusNext = useRef(false);
  const today = toDateKey();
  const labelFormat = useMemo(() => new Intl.DateTimeFormat(localeOf(language), { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }), [language]);
  const dayLabel = (d: string) => labelFormat.format(parseDateKey(d));

  useEffect(() => {
    if (!focusNext.current) return;
    focusNext.current = false;
    refs.current[date]?.focus();
  }, [date]);

  const openDay = (d: string) => {
    onDate(d);
    onView('day');
  };
  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>, d: string) => {
    const next = monthGridMove(grid, d, e.key);
    if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End'].includes(e.key)) e.preventDefault();
    if (!next) return;
    focusNext.current = true;
    onDate(next);
  };

  return (
    <table className="w-full table-fixed border-collapse text-sm">
      <thead>
        <tr>
          {WEEKDAY_KEYS.map((k) => (
            <th key={k} scope="col" className="py-1 text-xs font-medium text-gray-500">
              {t(k)}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {grid.map((week, r) => (
          <tr key={r}>
            {week.map((d, c) => {
              if (!d) return <td key={c} className="h-24 border border-gray-100 bg-gray-50 dark:border-gray-800 dark:bg-gray-900" />;
              const { shown, more } = monthCellItems(byDate.get(d) ?? [], dayCounts?.get(d));
              return (
                <td
                  key={d}
                  className={`h-24 cursor-pointer border border-gray-200 p-1 align-top dark:border-gray-800 ${d === date ? 'bg-primary-50 dark:bg-gray-800' : ''}`}
                  onClick={(e) => {
                    if (e.target === e.currentTarget) openDay(d);
                  }}
                >
                  <button
                    ref={(el) => {
                      refs.current[d] = el;
                    }}
                    type="button"
                    tabIndex={d === date ? 0 : -1}
                    aria-label={dayLabel(d)}
                    aria-current={d === today ? 'date' : undefined}
                    className={`rounded px-1 text-xs font-semibold ${d === today ? 'bg-primary-600 text-white' : ''}`}
                    onClick={() => openDay(d)}
                    onKeyDown={(e) => onKeyDown(e, d)}
                  >
                    {parseDateKey(d).getDate()}
                  </button>
                  <div className="mt-1 space-y-0.5">
                    {shown.map((a) => {
                      const { name, description } = describe(a);
                      return (
                        <button
                          key={a.id}
                          type="button"
                          aria-label={description}
                          title={description}
                          className={`block w-full truncate rounded border px-1 text-left text-xs ${STATUS_CLASS[a.status] ?? STATUS_CLASS.completed}`}
                          onClick={() => onOpen(a)}
                        >
                          <span aria-hidden="true">{STATUS_SYMBOL[a.status] ?? ''}</span> {formatClockTime(a.start_time, t)} {firstName(a.patient_id) ?? name}
                        </button>
                      );
                    })}
                    {more > 0 && (
                      <p className="text-xs text-gray-600 dark:text-gray-400">
                        +{more} {t('calendar.more')}
                      </p>
                    )}
                  </div>
                </td>
              );
            })}
          </tr>
        ))}
      </tbody>
    </table>
  );
}
