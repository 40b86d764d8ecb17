import { describe, expect, it } from 'vitest';
import { en } from '../../i18n/en';
import type { Invoice } from '../../lib/types/billing';
import { reportCsv } from './reportCsv';
import { ageGroups, deriveMonth, overviewFigures, periodRows, type MonthlyTrend } from './reportFigures';

const t = (key: string, fallback?: string) => en[key] ?? fallback ?? key;
const trend = (revenue: { currency: string | null; amount: number }[], cost: number): MonthlyTrend => ({
  month: '2026-04',
  revenue_by_currency: revenue,
  cost,
  appointments_count: 0,
  completed_count: 0,
  cancelled_count: 0,
  no_show_count: 0,
});
const invoice = (over: Partial<Invoice>): Invoice =>
  ({ id: 'i', status: 'sent', issue_date: '2026-05-10', total: 100, amount_paid: 0, currency: 'USD', ...over }) as Invoice;

describe('revenue months', () => {
  it('states profit and margin only for months wholly in the practice currency', () => {
    const usd = deriveMonth(trend([{ currency: 'usd', amount: 200 }], 50), 'USD');
    expect(usd).toMatchObject({ activeRevenue: 200, profit: 150, margin: 75, otherTotals: [] });
    const mixed = deriveMonth(trend([{ currency: 'EUR', amount: 80 }, { currency: 'USD', amount: 200 }], 50), 'USD');
    expect(mixed.profit).toBeNull();
    expect(mixed.margin).toBeNull();
    expect(mixed.totals.map((x) => x.currency)).toEqual(['USD', 'EUR']);
    expect(mixed.otherTotals).toEqual([{ currency: 'EUR', amount: 80 }]);
    expect(deriveMonth(trend([], Number.NaN), 'USD')).toMatchObject({ cost: 0, profit: 0, margin: 0 });
    expect(deriveMonth(trend([], 30), 'USD')).toMatchObject({ profit: -30, margin: 0 });
  });
});

describe('overview figures', () => {
  it('keeps money per currency and leaves cancelled invoices out of billed and outstanding', () => {
    const period = {
      invoices: [
        invoice({ id: 'a', total: 100, amount_paid: 40 }),
        invoice({ id: 'b', total: 50, amount_paid: 70, currency: 'EUR' }),
        invoice({ id: 'c', total: 999, status: 'cancelled', amount_paid: 10 }),
      ],
      deletedInvoices: [invoice({ id: 'd', total: 30, amount_paid: 30 })],
      appointments: [
        { date: '2026-05-10', status: 'cancelled', appointment_type: 'checkup' },
        { date: '2026-05-11', status: 'cancelled', appointment_type: 'checkup' },
      ],
      patients: [],
    };
    const paid: Record<string, number> = { a: 40, b: 70, c: 10, d: 30 };
    const o = overviewFigures(period, (id) => paid[id], 'USD');
    expect(o.billed).toEqual([{ currency: 'USD', amount: 100 }, { currency: 'EUR', amount: 50 }]);
    expect(o.collected).toEqual([{ currency: 'USD', amount: 80 }, { currency: 'EUR', amount: 70 }]);
    expect(o.outstanding).toEqual([{ currency: 'USD', amount: 60 }, { currency: 'EUR', amount: 0 }]);
    expect(o.credit).toEqual([{ currency: 'USD', amount: 0 }, { currency: 'EUR', amount: 20 }]);
    // Only cancelled appointments: nothing to complete, so the rate is 0.
    expect(o).toMatchObject({ appointments: 2, cancelled: 2, completed: 0, completionRate: 0 });
  });

  it('filters by the period ends inclusively and by the local creation date of patients', () => {
    const rows = {
      invoices: [invoice({ issue_date: '2026-04-30' }), invoice({ issue_date: '2026-05-01' }), invoice({ issue_date: '2026-05-15' })],
      deletedInvoices: [],
      appointments: [{ date: '2026-05-16', status: 'completed', appointment_type: 'x' }],
      patients: [{ created_at: new Date(2026, 4, 15, 23, 30).toISOString() }],
    };
    const p = periodRows({ start: '2026-05-01', end: '2026-05-15' }, rows);
    expect(p.invoices.map((i) => i.issue_date)).toEqual(['2026-05-01', '2026-05-15']);
    expect(p.appointments).toEqual([]);
    expect(p.patients).toHaveLength(1);
    expect(periodRows(null, rows).invoices).toHaveLength(3);
  });

  it('groups ages with inclusive upper bounds and an unknown group only when needed', () => {
    const today = new Date(2026, 4, 15);
    const born = (y: number) => ({ created_at: '', date_of_birth: `${y}-05-15` });
    const groups = ageGroups([born(2009), born(2008), born(1990), born(1961), born(1960), { created_at: '' }], today);
    expect(groups).toEqual([
      { key: '0-17', count: 1 },
      { key: '18-35', count: 1 },
      { key: '36-50', count: 1 },
      { key: '51-65', count: 1 },
      { key: '65+', count: 1 },
      { key: 'Unknown', count: 1 },
    ]);
    expect(ageGroups([born(2000)], today).map((g) => g.key)).not.toContain('Unknown');
  });
});

describe('report CSV files', () => {
  const range = { start: '2026-05-01', end: '2026-05-15' };

  it('writes the patients file with a defused name and the all-time period row', () => {
    const { fileName, text } = reportCsv(
      { tab: 'patients', rows: [{ name: '=CMD("calc")', visits: 3, revenue: 120.5, avgCost: 40 }] },
      t,
      'USD',
      range,
    );
    expect(fileName).toBe('patients_report.csv');
    expect(text).toBe(
      'Patient,Visits,Revenue (USD),Avg Cost\n"\'=CMD(""calc"")",3,120.5,40\n\nPeriod,"All time (not the selected date range)"\n',
    );
  });

  it('writes one zero row in the practice currency for an empty money figure', () => {
    const overview = { billed: [], collected: [{ currency: 'EUR', amount: 5 }], outstanding: [], credit: [], appointments: 2, completed: 1, cancelled: 0, newPatients: 4, completionRate: 50 };
    const { text } = reportCsv({ tab: 'overview', overview }, t, 'MXN', null);
    expect(text.split('\n')).toEqual([
      'Metric,Currency,Value',
      'Total Revenue,"MXN",0',
      'Total Paid,"EUR",5',
      'Outstanding,"MXN",0',
      'Credit,"MXN",0',
      'Total Appointments,,2',
      'Completed,,1',
      'Cancelled,,0',
      'New Patients,,4',
      '',
      'Period,"All dates"',
      '',
    ]);
  });

  it('lists other-currency revenue on rows of their own and leaves unstated profit empty', () => {
    const months = [deriveMonth({ ...trend([{ currency: 'USD', amount: 100 }, { currency: 'EUR', amount: 9 }], 10), month: '2026-05' }, 'USD')];
    const { text } = reportCsv({ tab: 'revenue', months }, t, 'USD', range);
    expect(text).toBe(
      'Month,Currency,Revenue,Cost,Profit\n"2026-05","USD",100,10,\n"2026-05","EUR",9,,\n\nPeriod,"2026-05 to 2026-05 (last 6 calendar months, not the selected date range)"\n',
    );
  });
});
