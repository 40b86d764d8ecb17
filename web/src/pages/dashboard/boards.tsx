// What each dashboard board shows, from the loaded sections.

import { useMemo, type ReactNode } from 'react';
import { Link } from 'react-router';
import { ArrowDownRight, ArrowRight, ArrowUpRight, CalendarPlus, Check, FilePlus, Package, RefreshCw, Stethoscope, UserPlus } from 'lucide-react';
import { CurrencyTotals } from '../../components/CurrencyTotals';
import { formatClockTime } from '../../components/clockTime';
import { formatListDate, formatMonthLabel, toDateKey } from '../../i18n/dates';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders, pluralize } from '../../i18n/lookup';
import { formatAmountWithoutCurrency, formatCount, formatMoney, formatMoneyIn, practiceCurrency } from '../../i18n/money';
import { appointmentStatusLabel, appointmentTypeLabel, recareTypeLabel, stockStatusLabel } from '../../i18n/statusLabels';
import type { Branding, CardColors } from '../../lib/branding';
import { quantityWithUnit } from '../../lib/quantity';
import { amountIn, colorsFor, financialInsights, kpiCardColor, oneDecimal, revenueGroups, signedRate, type CurrencyAmount, type MonthPoint, type Trend } from './figures';
import { KPI_IDS, type BoardId, type KpiId } from './layout';
import type { SectionData } from './sections';
import { usePatientNames } from '../../state/patientNames';

type Row = Record<string, unknown>;
const rows = (value: unknown): Row[] => (Array.isArray(value) ? (value as Row[]) : []);
const str = (value: unknown): string => (typeof value === 'string' ? value : '');
const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export const GLANCE_LIMIT = 10;

/** `asOf` is when `data` was asked for; a date before it is past. */
export type BoardProps = { data: SectionData; asOf: Date; branding: Branding; kpis: readonly KpiId[]; onRefresh: () => void };

type PageLink = { to: string; label: string };

/** A board's empty state; with `link`, the words and a way to fill the board. */
function Empty({ children, link }: { children: ReactNode; link?: PageLink }) {
  return (
    <div className="py-4 text-center text-sm text-gray-600 dark:text-gray-400">
      {link ? (
        <>
          <p>{children}</p>
          <Link to={link.to} className="text-primary-600 underline">
            {link.label}
          </Link>
        </>
      ) : (
        children
      )}
    </div>
  );
}

/** A board's list of `<li>` rows, then `note` and a link to the page behind the board. */
function BoardList({ children, note, link }: { children: ReactNode; note?: ReactNode; link?: PageLink }) {
  return (
    <div className="space-y-2 text-sm">
      <ul className="space-y-1">{children}</ul>
      {note}
      {link && (
        <Link to={link.to} className="text-xs text-primary-600 underline">
          {link.label}
        </Link>
      )}
    </div>
  );
}

function Badge({ tone, children }: { tone: string; children: ReactNode }) {
  return <span className={`inline-block rounded-full px-2 py-0.5 text-xs font-medium ${tone}`}>{children}</span>;
}

const TONE = {
  green: 'bg-green-100 text-green-800 dark:bg-green-900 dark:text-green-100',
  blue: 'bg-blue-100 text-blue-800 dark:bg-blue-900 dark:text-blue-100',
  grey: 'bg-gray-100 text-gray-800 dark:bg-gray-800 dark:text-gray-200',
  red: 'bg-red-100 text-red-800 dark:bg-red-900 dark:text-red-100',
  yellow: 'bg-yellow-100 text-yellow-800 dark:bg-yellow-900 dark:text-yellow-100',
  orange: 'bg-orange-100 text-orange-800 dark:bg-orange-900 dark:text-orange-100',
};
const APPOINTMENT_TONE: Record<string, string> = { confirmed: TONE.green, scheduled: TONE.blue, completed: TONE.grey, cancelled: TONE.red, 'no-show': TONE.yellow };
const STOCK_TONE: Record<string, string> = { OUT: TONE.red, CRITICAL: TONE.orange, LOW: TONE.yellow, OK: TONE.blue };
const CHANNEL_KEY: Record<string, string> = { phone: 'patients.channelPhone', sms: 'patients.channelSms', email: 'patients.channelEmail', in_person: 'patients.channelInPerson' };

/** The names of the patients a board lists, looked up by id; its section's
 *  read already read them anew (sections.ts, withPatientNames). */
function usePatientNamesOf(list: readonly Row[]): { get: (id: string) => string } {
  const ids = useMemo(() => list.map((r) => str(r.patient_id)).filter((id) => id !== ''), [list]);
  const { fullName } = usePatientNames(ids, true);
  return { get: (id: string) => fullName(id) ?? '' };
}

/** The key figures as coloured cards, in the fixed order, those chosen only. */
function KpisBoard({ data, branding, kpis }: BoardProps) {
  const { t, language } = useLanguage();
  const stats = (data.stats ?? {}) as Row;
  const revenue = (data.revenue ?? {}) as Row;
  const active = practiceCurrency();
  const groups = revenueGroups(revenue.revenue_by_currency as CurrencyAmount[] | undefined, active);
  const cost = num(revenue.total_cost_this_month);
  const net = amountIn(groups, active) - cost;
  const cards: Record<KpiId, { colour: keyof CardColors; value: ReactNode; small: string; override?: string }> = {
    totalPatients: { colour: 'patients', value: formatCount(num(stats.total_patients), language), small: pluralize(t, 'dashboard.activeN', num(stats.active_patients)) },
    today: { colour: 'today', value: formatCount(num(stats.todays_appointments), language), small: t('dashboard.appointments') },
    thisWeek: { colour: 'week', value: formatCount(num(stats.weeks_appointments), language), small: t('dashboard.appointments') },
    completed: { colour: 'completed', value: formatCount(num(stats.completed_this_month), language), small: t('dashboard.thisMonth') },
    revenue: {
      colour: 'revenue',
      value: groups.length > 1 ? <CurrencyTotals totals={groups} /> : formatMoneyIn(groups[0]?.amount ?? 0, language, groups[0]?.currency ?? active),
      small: t('dashboard.thisMonth'),
    },
    netProfit: {
      colour: 'profit',
      value: formatMoney(net, language),
      small: `${t('dashboard.cost')}: ${formatMoney(cost, language)}${groups.length > 1 ? ` - ${t('dashboard.activeCurrencyOnly')}` : ''}`,
      override: net < 0 ? '#ef4444' : undefined,
    },
  };
  return (
    // Cards never narrower than a seven-digit amount needs; the figure's size
    // follows the card's own width, so it stays inside at any window size and zoom.
    <div className="grid grid-cols-[repeat(auto-fit,minmax(min(100%,11rem),1fr))] gap-3">
      {KPI_IDS.filter((k) => kpis.includes(k)).map((k) => {
        const card = cards[k];
        const { background, text, border } = card.override ? colorsFor(branding, card.override) : kpiCardColor(branding, card.colour);
        return (
          <div
            key={k}
            data-testid={`kpi-${k}`}
            className="min-w-0 rounded-lg border p-3 [container-type:inline-size]"
            style={{ backgroundColor: background, color: text, borderColor: border }}
          >
            <p className="text-xs font-medium" style={{ opacity: 0.8 }}>
              {t(`dashboard.kpi.${k}`)}
            </p>
            <div className="mt-1 whitespace-nowrap text-[clamp(0.875rem,9cqi,1.5rem)] font-bold leading-tight tabular-nums">
              {card.value}
            </div>
            <p className="text-xs" style={{ opacity: 0.7 }}>
              {card.small}
            </p>
          </div>
        );
      })}
    </div>
  );
}

function TrendArrow({ trend, rate }: { trend: Trend; rate: number }) {
  const colour = rate > 0 ? 'text-green-600' : rate < 0 ? 'text-red-600' : 'text-gray-500';
  const Icon = trend === 'up' ? ArrowUpRight : trend === 'down' ? ArrowDownRight : ArrowRight;
  return <Icon aria-hidden="true" className={`inline h-4 w-4 ${colour}`} />;
}

function Tile({ title, tip, children }: { title: string; tip: string; children: ReactNode }) {
  return (
    <div className="group relative rounded-md border border-gray-200 p-3 dark:border-gray-700" tabIndex={0} aria-label={`${title}. ${tip}`}>
      <p className="text-xs font-medium text-gray-600 dark:text-gray-400">{title}</p>
      {children}
      <span role="tooltip" className="pointer-events-none absolute bottom-full left-0 z-10 mb-1 hidden w-56 rounded bg-gray-900 px-2 py-1 text-xs text-white group-hover:block group-focus:block">
        {tip}
      </span>
    </div>
  );
}

function FinancialInsightsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const trends = data.financial_trends as Row | undefined;
  if (!trends || typeof trends !== 'object') return <Empty>{t('dashboard.sectionUnavailable')}</Empty>;
  const insight = financialInsights(rows(trends.monthly_series) as MonthPoint[], practiceCurrency());
  const money = (n: number) => (Number.isFinite(n) ? formatMoney(n, language) : '-');
  const note = insight.activeCurrencyOnly ? <p className="text-xs text-gray-500">{t('dashboard.activeCurrencyOnly')}</p> : null;
  const rateColour = (rate: number) => (rate > 0 ? 'text-green-600' : rate < 0 ? 'text-red-600' : 'text-gray-500');
  const growthLine = (rate: number, trend: Trend) => (
    <p className={`text-xs ${rateColour(rate)}`}>
      <TrendArrow trend={trend} rate={rate} /> {signedRate(rate, 1)} {t('dashboard.vsLastMonth')}
    </p>
  );
  const countLine = (label: string, count: unknown, rate: unknown, tip: string) => {
    const r = typeof rate === 'number' && Number.isFinite(rate) ? rate : NaN;
    return (
      <Tile title={label} tip={tip}>
        <p className="text-lg font-semibold">
          {typeof count === 'number' ? formatCount(count, language) : '-'}{' '}
          <span className={`text-xs ${rateColour(r)}`}>
            ({signedRate(rate, 0)} {t('dashboard.vsLastMonth')})
          </span>
        </p>
      </Tile>
    );
  };
  return (
    <div className="space-y-3">
      <div className="grid gap-3 sm:grid-cols-2 lg:grid-cols-4">
        <Tile title={t('dashboard.revenue')} tip={t('tooltip.revenueGrowth')}>
          <p className="text-xl font-bold">{money(insight.revenue)}</p>
          {growthLine(insight.revenueGrowth, insight.revenueTrend)}
          {note}
        </Tile>
        <Tile title={t('dashboard.netProfit')} tip={t('tooltip.profitGrowth')}>
          <p className={`text-xl font-bold ${insight.profit >= 0 ? 'text-green-700 dark:text-green-400' : 'text-red-600'}`}>{money(insight.profit)}</p>
          {growthLine(insight.profitGrowth, insight.profitTrend)}
          {note}
        </Tile>
        <Tile title={t('dashboard.projectedNextMonth')} tip={t('tooltip.projectedRevenue')}>
          <p className="text-xl font-bold">{money(insight.projectedRevenue)}</p>
          <p className="text-xs">
            {t('dashboard.profit')}: {money(insight.projectedProfit)}
          </p>
          <p className="text-xs">
            {t('dashboard.appointmentsLabel')}: {typeof trends.projected_next_month_appointments === 'number' ? trends.projected_next_month_appointments : '-'}
          </p>
          {note}
        </Tile>
        <Tile title={t('dashboard.profitMargin')} tip={t('tooltip.profitMargin')}>
          <p className="text-xl font-bold">{oneDecimal(insight.margin)}%</p>
          <p className="text-xs">
            {t('dashboard.sixMonthAvg')}: {oneDecimal(insight.averageMargin)}%
          </p>
          <p className="text-xs">
            {t('dashboard.completionRate')}: {oneDecimal(trends.completion_rate_current)}% · {t('dashboard.sixMonthAvg')}: {oneDecimal(trends.completion_rate_avg_6mo)}%
          </p>
          {note}
        </Tile>
      </div>
      <div className="grid gap-3 sm:grid-cols-2">
        {countLine(t('dashboard.appointmentsLabel'), trends.current_month_appointments, trends.appointment_growth_rate, t('tooltip.appointmentGrowth'))}
        {countLine(t('dashboard.newPatients'), trends.new_patients_this_month, trends.patient_growth_rate, t('tooltip.newPatients'))}
      </div>
    </div>
  );
}

function TodaysScheduleBoard({ data }: BoardProps) {
  const { t } = useLanguage();
  const list = useMemo(() => [...rows(data.today_appointments)].sort((a, b) => (str(a.start_time) < str(b.start_time) ? -1 : str(a.start_time) > str(b.start_time) ? 1 : 0)), [data.today_appointments]);
  const names = usePatientNamesOf(list);
  if (list.length === 0) return <Empty link={{ to: '/appointments', label: t('dashboard.scheduleAppointment') }}>{t('dashboard.noAppointmentsToday')}</Empty>;
  return (
    <ul className="divide-y divide-gray-100 dark:divide-gray-800">
      {list.map((a) => (
        <li key={str(a.id)} className="flex items-center justify-between gap-2 py-2 text-sm">
          <span className="w-20 shrink-0 font-medium">{formatClockTime(str(a.start_time), t)}</span>
          <span className="flex-1 truncate">
            {names.get(str(a.patient_id)) || t('common.unknown')}
            <span className="block text-xs text-gray-500">{appointmentTypeLabel(t, str(a.appointment_type))}</span>
          </span>
          <Badge tone={APPOINTMENT_TONE[str(a.status)] ?? TONE.grey}>{appointmentStatusLabel(t, str(a.status))}</Badge>
        </li>
      ))}
    </ul>
  );
}

function FollowupsBoard({ data, asOf }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.upcoming_followups);
  if (list.length === 0) return <Empty>{t('dashboard.noFollowupsDue')}</Empty>;
  const now = asOf.getTime();
  return (
    <ul className="space-y-2 text-sm">
      {list.map((f) => {
        const due = str(f.due_at);
        const late = due !== '' && new Date(due).getTime() < now;
        return (
          <li key={str(f.id)}>
            <Link to={`/patients/${str(f.patient_id)}?tab=followups`} className="block rounded p-1 hover:bg-gray-50 dark:hover:bg-gray-800">
              <span className="font-medium">{str(f.patient_name)}</span>{' '}
              <span className={late ? 'text-red-600' : 'text-gray-600 dark:text-gray-400'}>{due ? formatListDate(due, language) : ''}</span>
              <span className="block text-xs text-gray-600 dark:text-gray-400">
                {str(f.reason)}
                {f.channel ? ` · ${CHANNEL_KEY[str(f.channel)] ? t(CHANNEL_KEY[str(f.channel)]) : str(f.channel)}` : ''}
              </span>
            </Link>
          </li>
        );
      })}
    </ul>
  );
}

function PendingAssignmentsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.pending_assignments);
  const names = usePatientNamesOf(list);
  if (list.length === 0) return <Empty>{t('dashboard.noPendingAssignments')}</Empty>;
  return (
    <BoardList link={{ to: '/appointments', label: t('dashboard.openSchedule') }}>
      {list.map((a) => (
        <li key={str(a.id)}>
          <Link to="/appointments" className="block rounded p-1 hover:bg-gray-50 dark:hover:bg-gray-800">
            <span className="font-medium">{names.get(str(a.patient_id)) || t('common.unknown')}</span>
            <span className="block text-xs text-gray-600 dark:text-gray-400">
              {formatListDate(str(a.date), language)} · {str(a.appointment_type) || t('common.unknown')} · {formatClockTime(str(a.start_time), t)}
            </span>
          </Link>
        </li>
      ))}
    </BoardList>
  );
}

function RecallsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.due_recare);
  const names = usePatientNamesOf(list);
  if (list.length === 0) return <Empty>{t('dashboard.noRecallsDue')}</Empty>;
  const today = toDateKey();
  return (
    <BoardList link={{ to: '/reminders', label: t('dashboard.openReminders') }}>
      {list.map((r) => {
        const day = str(r.next_due_at).slice(0, 10);
        const overdue = day !== '' && day < today;
        return (
          <li key={str(r.id)} className="flex items-center justify-between gap-2">
            <Link to={`/patients/${str(r.patient_id)}`} className="font-medium hover:underline">
              {names.get(str(r.patient_id)) || t('common.unknown')}
            </Link>
            <span className="text-xs">
              <span className={overdue ? 'text-red-600' : ''}>{day ? formatListDate(day, language) : ''}</span>
              {overdue && <Badge tone={TONE.red}>{t('dashboard.overdue')}</Badge>} {recareTypeLabel(t, str(r.recare_type))}
            </span>
          </li>
        );
      })}
    </BoardList>
  );
}

function Truncated({ shown, total }: { shown: number; total: number }) {
  const { t } = useLanguage();
  if (total <= shown) return null;
  return <p className="text-xs text-gray-500">{fillPlaceholders(t('dashboard.glanceTruncated'), { n: String(shown), total: String(total) })}</p>;
}

function InventoryAlertsBoard({ data }: BoardProps) {
  const { t } = useLanguage();
  const list = rows(data.inventory_alerts);
  if (list.length === 0)
    return (
      <Empty>
        <Check aria-hidden="true" className="mx-auto mb-1 h-6 w-6 text-green-600" />
        {t('dashboard.allStockHealthy')}
      </Empty>
    );
  return (
    <BoardList note={<Truncated shown={GLANCE_LIMIT} total={list.length} />} link={{ to: '/inventory', label: t('dashboard.viewInventory') }}>
      {list.slice(0, GLANCE_LIMIT).map((item) => (
        <li key={str(item.id)} className="flex items-center justify-between gap-2">
          <span className="truncate">
            {str(item.name)}
            <span className="block text-xs text-gray-500">
              {quantityWithUnit(t, num(item.quantity_in_stock), str(item.unit))} {t('dashboard.left')}
            </span>
          </span>
          <Badge tone={STOCK_TONE[str(item.stock_status)] ?? TONE.grey}>{stockStatusLabel(t, str(item.stock_status))}</Badge>
        </li>
      ))}
    </BoardList>
  );
}

function ExpiringLotsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.expiring_lots);
  if (list.length === 0) return <Empty>{t('dashboard.noExpiringLots')}</Empty>;
  const today = toDateKey();
  return (
    <BoardList note={<Truncated shown={GLANCE_LIMIT} total={list.length} />} link={{ to: '/inventory', label: t('dashboard.viewInventory') }}>
      {list.slice(0, GLANCE_LIMIT).map((lot) => {
        const day = str(lot.expiry_date).slice(0, 10);
        return (
          <li key={str(lot.id)} className="flex items-center justify-between gap-2">
            <span className="truncate">
              {str(lot.item_name)}
              <span className="block text-xs text-gray-500">
                {fillPlaceholders(t('dashboard.lotNumber'), { n: str(lot.lot_number) })} · {num(lot.quantity)}
                {lot.location_name ? ` · ${str(lot.location_name)}` : ''}
              </span>
            </span>
            {day !== '' && day < today ? <Badge tone={TONE.red}>{t('dashboard.expired')}</Badge> : <Badge tone={TONE.yellow}>{day ? formatListDate(day, language) : ''}</Badge>}
          </li>
        );
      })}
    </BoardList>
  );
}

function QuickActionsBoard({ onRefresh }: BoardProps) {
  const { t } = useLanguage();
  const tile = 'flex flex-col items-center gap-1 rounded-md border border-gray-200 p-3 text-center text-sm hover:bg-gray-50 dark:border-gray-700 dark:hover:bg-gray-800';
  const links: [string, string, typeof UserPlus][] = [
    ['/patients?action=new', 'dashboard.newPatient', UserPlus],
    ['/appointments?action=new', 'dashboard.newAppointment', CalendarPlus],
    ['/billing?action=new', 'dashboard.newInvoice', FilePlus],
    ['/inventory', 'dashboard.inventory', Package],
    ['/services', 'dashboard.services', Stethoscope],
  ];
  return (
    <div className="grid grid-cols-2 gap-2 sm:grid-cols-3">
      {links.map(([to, key, Icon]) => (
        <Link key={to} to={to} className={tile}>
          <Icon aria-hidden="true" className="h-5 w-5 text-primary-600" />
          {t(key)}
        </Link>
      ))}
      <button type="button" className={tile} onClick={onRefresh}>
        <RefreshCw aria-hidden="true" className="h-5 w-5 text-primary-600" />
        {t('dashboard.refreshData')}
      </button>
    </div>
  );
}

function MonthlyTrendsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.monthly_trends);
  if (list.length === 0) return <Empty>{t('dashboard.noData')}</Empty>;
  const active = practiceCurrency();
  // The amounts name their currency once, under the column headings, and
  // the table takes the small size: five columns of a month's figures then
  // fit a board one column wide at 1,280 px in either language. A board
  // narrower still scrolls the table sideways rather than letting the
  // amounts run under the board beside it.
  const amount = (value: number) => formatAmountWithoutCurrency(value, language, active);
  const currency = <span className="block font-normal">{active}</span>;
  return (
    <div className="overflow-x-auto">
      <table className="w-full text-xs tabular-nums tracking-tight">
        <thead>
          <tr className="text-left align-bottom text-gray-600 dark:text-gray-400">
            <th>{t('dashboard.month')}</th>
            <th className="pl-1.5 text-right">{t('dashboard.appts')}</th>
            <th className="pl-1.5 text-right">{t('dashboard.done')}</th>
            <th className="pl-1.5 text-right">
              {t('dashboard.revenue')}
              {currency}
            </th>
            <th className="pl-1.5 text-right">
              {t('dashboard.profit')}
              {currency}
            </th>
          </tr>
        </thead>
        <tbody>
          {list.map((m) => {
            const revenue = amountIn(revenueGroups(m.revenue_by_currency as CurrencyAmount[] | undefined, active), active);
            const profit = revenue - num(m.cost);
            return (
              <tr key={str(m.month)} className="border-t border-gray-100 dark:border-gray-800">
                <td className="whitespace-nowrap py-0.5">{formatMonthLabel(str(m.month), language)}</td>
                <td className="pl-1.5 text-right">{formatCount(num(m.appointments_count), language)}</td>
                <td className="pl-1.5 text-right">{formatCount(num(m.completed_count), language)}</td>
                <td className="whitespace-nowrap pl-1.5 text-right">{amount(revenue)}</td>
                <td className={`whitespace-nowrap pl-1.5 text-right ${profit >= 0 ? 'text-green-700 dark:text-green-400' : 'text-red-600'}`}>{amount(profit)}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

function capacityColour(capacity: number): string {
  if (capacity === 0) return 'text-red-600';
  if (capacity < 5) return 'text-orange-600';
  if (capacity < 10) return 'text-yellow-700 dark:text-yellow-400';
  return 'text-green-700 dark:text-green-400';
}

function ServiceCapacityBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.service_capacity);
  if (list.length === 0) return <Empty link={{ to: '/services', label: t('dashboard.addServices') }}>{t('dashboard.noServices')}</Empty>;
  return (
    <ul className="space-y-1 text-sm">
      {list.map((s) => (
        <li key={str(s.service_id)} className="flex items-center justify-between gap-2">
          {/* The name and what limits it wrap rather than run under the figure. */}
          <span className="min-w-0 break-words">
            {str(s.service_name)}
            {s.limiting_item ? (
              <span className="block text-xs text-gray-500">
                {t('dashboard.limitedBy')} {str(s.limiting_item)}
              </span>
            ) : null}
          </span>
          <span className={`shrink-0 font-semibold ${typeof s.capacity === 'number' ? capacityColour(s.capacity) : 'text-gray-500'}`}>
            {typeof s.capacity === 'number' ? formatCount(s.capacity, language) : t('dashboard.notAvailable')}{' '}
            <span className="text-xs font-normal">{t(s.capacity === 1 ? 'dashboard.procedure' : 'dashboard.procedures')}</span>
          </span>
        </li>
      ))}
    </ul>
  );
}

function TopAppointmentTypesBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.top_services);
  if (list.length === 0) return <Empty link={{ to: '/appointments', label: t('dashboard.scheduleAppointment') }}>{t('dashboard.noAppointmentsThisMonth')}</Empty>;
  const first = Math.max(num(list[0].count), 1);
  return (
    <ol className="space-y-2 text-sm">
      {list.map((s, i) => (
        <li key={`${str(s.appointment_type)}-${str(s.service_name)}-${i}`}>
          <div className="flex justify-between gap-2">
            <span>
              {i + 1}. {appointmentTypeLabel(t, str(s.appointment_type))}
            </span>
            <span className="font-semibold">{formatCount(num(s.count), language)}</span>
          </div>
          {str(s.service_name) !== 'N/A' && <p className="text-xs text-gray-500">{str(s.service_name)}</p>}
          <div className="mt-1 h-1.5 rounded bg-gray-100 dark:bg-gray-800">
            <div className="h-1.5 rounded bg-primary-600" style={{ width: `${Math.min(100, (num(s.count) / first) * 100)}%` }} />
          </div>
        </li>
      ))}
    </ol>
  );
}

// One line of a ranked board: a name with its detail below, and its figure.
// The name and the detail wrap rather than run under the figure.
function FigureRow({ name, detail, figure }: { name: string; detail: string; figure: string }) {
  return (
    <li className="flex justify-between gap-2">
      <span className="min-w-0 break-words">
        {name}
        <span className="block text-xs text-gray-500">{detail}</span>
      </span>
      <span className="shrink-0 font-semibold">{figure}</span>
    </li>
  );
}

function TopPatientsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.patient_analysis).slice(0, 5);
  if (list.length === 0) return <Empty>{t('dashboard.noCompletedAppointments')}</Empty>;
  const active = practiceCurrency();
  return (
    <ul className="space-y-1 text-sm">
      {list.map((p) => (
        <FigureRow
          key={str(p.patient_id)}
          name={str(p.patient_name)}
          detail={`${pluralize(t, 'dashboard.visitCount', num(p.total_appointments))} · ${formatMoney(num(p.avg_cost_per_visit), language)} ${t('dashboard.avgPerVisit')}`}
          figure={formatMoney(amountIn(revenueGroups(p.revenue_by_currency as CurrencyAmount[] | undefined, active), active), language)}
        />
      ))}
    </ul>
  );
}

function TopMaterialsBoard({ data }: BoardProps) {
  const { t } = useLanguage();
  const list = rows(data.top_materials);
  if (list.length === 0) return <Empty>{t('dashboard.noMaterialsUsed')}</Empty>;
  return (
    <ul className="space-y-1 text-sm">
      {list.map((m, i) => (
        <FigureRow
          key={`${str(m.item_name)}-${i}`}
          name={str(m.item_name)}
          detail={pluralize(t, 'dashboard.appointmentCount', num(m.usage_count))}
          figure={num(m.total_quantity_used).toFixed(1)}
        />
      ))}
    </ul>
  );
}

function UpcomingReservationsBoard({ data }: BoardProps) {
  const { t } = useLanguage();
  const list = rows(data.upcoming_reservations);
  if (list.length === 0) return <Empty>{t('dashboard.noReservations')}</Empty>;
  return (
    <BoardList note={str(list[0].date_range) && <p className="text-xs text-gray-500">{str(list[0].date_range)}</p>}>
      {list.map((r, i) => (
        <FigureRow
          key={`${str(r.item_name)}-${i}`}
          name={str(r.item_name)}
          detail={pluralize(t, 'dashboard.appointmentCount', num(r.appointment_count))}
          figure={num(r.total_reserved).toFixed(1)}
        />
      ))}
    </BoardList>
  );
}

function MaterialUsageTrendsBoard({ data }: BoardProps) {
  const { t, language } = useLanguage();
  const list = rows(data.monthly_material_usage).slice(-3);
  if (list.length === 0) return <Empty>{t('dashboard.noData')}</Empty>;
  return (
    <ul className="space-y-2 text-sm">
      {list.map((m) => (
        <li key={str(m.month)} className="rounded-md border border-gray-100 p-2 dark:border-gray-800">
          <p className="font-medium">
            {formatMonthLabel(str(m.month), language)}{' '}
            <span className="text-xs font-normal text-gray-500">
              {num(m.unique_items_count)} {t('dashboard.uniqueItems')}
            </span>
          </p>
          <p className="text-xs">
            {t('dashboard.totalUsed')}: {num(m.total_materials_used).toFixed(1)} · {t('dashboard.cost')}: {formatMoney(num(m.total_cost), language)}
          </p>
        </li>
      ))}
    </ul>
  );
}

export const BOARD_CONTENT: Record<BoardId, (props: BoardProps) => ReactNode> = {
  kpis: KpisBoard,
  todaysSchedule: TodaysScheduleBoard,
  pendingAssignments: PendingAssignmentsBoard,
  followups: FollowupsBoard,
  recallsDue: RecallsBoard,
  inventoryAlerts: InventoryAlertsBoard,
  expiringLots: ExpiringLotsBoard,
  quickActions: QuickActionsBoard,
  financialInsights: FinancialInsightsBoard,
  monthlyTrends: MonthlyTrendsBoard,
  serviceCapacity: ServiceCapacityBoard,
  topAppointmentTypes: TopAppointmentTypesBoard,
  topPatients: TopPatientsBoard,
  topMaterials: TopMaterialsBoard,
  upcomingReservations: UpcomingReservationsBoard,
  materialUsageTrends: MaterialUsageTrendsBoard,
};
