import { describe, expect, it } from 'vitest';
import { en } from '../../i18n/en';
import { reportCsv } from './reportCsv';
import {
  ageGroups,
  appointmentCounts,
  deriveMonth,
  invoiceStatusRows,
  NO_FIGURES,
  overviewFigures,
  type InvoiceFigure,
  type MonthlyTrend,
  type ReportFigures,
} from './reportFigures';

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
  const invoice = (over: Partial<InvoiceFigure>): InvoiceFigure => ({
    status: 'sent',
    currency: 'USD',
    count: 1,
    total: 100,
    outstanding: 0,
    credit: 0,
    collected: 0,
    ...over,
  });
  const figures = (over: Partial<ReportFigures>): ReportFigures => ({ ...NO_FIGURES, ...over });

  it('keeps money per currency and leaves cancelled invoices out of billed and outstanding', () => {
    const o = overviewFigures(
      figures({
        invoices: [
          invoice({ total: 100, outstanding: 60, collected: 40 }),
          invoice({ currency: 'usd ', total: 20, outstanding: 5, collected: 15 }),
          invoice({ currency: 'EUR', total: 50, credit: 20, collected: 70 }),
          invoice({ status: 'cancelled', total: 999, outstanding: 989, collected: 10 }),
        ],
        removed_collected: [{ currency: 'USD', amount: 30 }],
        appointments: [
          { status: 'cancelled', appointment_type: 'checkup', count: 2 },
          { status: 'completed', appointment_type: 'checkup', count: 3 },
          { status: 'no-show', appointment_type: 'cleaning', count: 1 },
          { status: 'scheduled', appointment_type: 'checkup', count: 1 },
        ],
        new_patients: { count: 7, genders: [], age_groups: [], cities: [] },
      }),
      'USD',
    );
    expect(o.billed).toEqual([{ currency: 'USD', amount: 120 }, { currency: 'EUR', amount: 50 }]);
    expect(o.collected).toEqual([{ currency: 'USD', amount: 95 }, { currency: 'EUR', amount: 70 }]);
    expect(o.outstanding).toEqual([{ currency: 'USD', amount: 65 }, { currency: 'EUR', amount: 0 }]);
    expect(o.credit).toEqual([{ currency: 'USD', amount: 0 }, { currency: 'EUR', amount: 20 }]);
    // Completed out of those neither cancelled nor missed: 3 of 4.
    expect(o).toMatchObject({ appointments: 7, cancelled: 2, completed: 3, completionRate: 75, newPatients: 7 });
    expect(overviewFigures(figures({ appointments: [{ status: 'cancelled', appointment_type: 'x', count: 2 }] }), 'USD').completionRate).toBe(0);
  });

  it('ranks statuses and types by count over every currency, ties by key, with per-currency totals', () => {
    const f = figures({
      invoices: [
        invoice({ status: 'paid', count: 2, total: 80 }),
        invoice({ status: 'paid', currency: 'EUR', count: 1, total: 10 }),
        invoice({ status: 'cancelled', count: 3, total: 300 }),
        invoice({ status: 'draft', count: 3, total: 30 }),
      ],
      appointments: [
        { status: 'scheduled', appointment_type: 'checkup', count: 2 },
        { status: 'completed', appointment_type: 'cleaning', count: 2 },
        { status: 'completed', appointment_type: 'checkup', count: 1 },
      ],
    });
    expect(invoiceStatusRows(f, 'USD')).toEqual([
      { key: 'cancelled', count: 3, totals: [{ currency: 'USD', amount: 300 }] },
      { key: 'draft', count: 3, totals: [{ currency: 'USD', amount: 30 }] },
      { key: 'paid', count: 3, totals: [{ currency: 'USD', amount: 80 }, { currency: 'EUR', amount: 10 }] },
    ]);
    expect(appointmentCounts(f, 'status')).toEqual([
      { key: 'completed', count: 3 },
      { key: 'scheduled', count: 2 },
    ]);
    expect(appointmentCounts(f, 'appointment_type')).toEqual([
      { key: 'checkup', count: 3 },
      { key: 'cleaning', count: 2 },
    ]);
  });

  it('lists every age group in order, and an unknown group only when someone has no date of birth', () => {
    expect(ageGroups([{ key: '65+', count: 2 }, { key: '18-35', count: 1 }, { key: 'Unknown', count: 4 }])).toEqual([
      { key: '0-17', count: 0 },
      { key: '18-35', count: 1 },
      { key: '36-50', count: 0 },
      { key: '51-65', count: 0 },
      { key: '65+', count: 2 },
      { key: 'Unknown', count: 4 },
    ]);
    expect(ageGroups([{ key: '0-17', count: 1 }]).map((g) => g.key)).not.toContain('Unknown');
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
