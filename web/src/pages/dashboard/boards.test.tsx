// @vitest-environment jsdom
import { cleanup, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage, type Language } from '../../i18n/language';
import { setPracticeCurrency } from '../../i18n/money';
import { BOARD_CONTENT, type BoardProps } from './boards';
import type { SectionData } from './sections';

const plain = (s: string | null) => (s ?? '').replace(/[\u00a0\u202f]/g, ' ');

function trends(language: Language) {
  localStorage.setItem('language', language);
  setActiveLanguage(language);
  const data = {
    monthly_trends: [
      { month: '2026-11', appointments_count: 1234, completed_count: 1002, cost: 12_000.5, revenue_by_currency: [{ currency: 'USD', amount: 4548.85 }] },
    ],
  } as unknown as SectionData;
  const props = { data, asOf: new Date(2026, 11, 20), branding: {}, kpis: [], onRefresh: () => {} } as unknown as BoardProps;
  const Board = BOARD_CONTENT.monthlyTrends;
  render(
    <LanguageProvider>
      <Board {...props} />
    </LanguageProvider>,
  );
  return screen.getByRole('table');
}

afterEach(() => {
  cleanup();
  setPracticeCurrency('USD');
  localStorage.clear();
});

describe('monthly trends board', () => {
  it.each([
    ['en', 'Nov 2026', ['Revenue', 'Profit']],
    ['es', 'nov 2026', ['Ingresos', 'Utilidad']],
  ] as const)('in %s names the currency once per amount column and groups every figure', (language, month, headings) => {
    const table = trends(language);
    const header = within(table).getAllByRole('columnheader').map((th) => plain(th.textContent));
    expect(header.slice(3)).toEqual(headings.map((h) => `${h}USD`));
    const cells = within(table).getAllByRole('cell').map((td) => plain(td.textContent));
    expect(cells).toEqual([month, '1,234', '1,002', '4,548.85', '-7,451.65']);
  });

  it('follows the practice currency and its decimals', () => {
    setPracticeCurrency('JPY');
    const table = trends('en');
    const data = within(table).getAllByRole('cell').map((td) => plain(td.textContent));
    expect(data.slice(3)).toEqual(['0', '-12,001']);
    expect(within(table).getAllByRole('columnheader').map((th) => plain(th.textContent)).slice(3)).toEqual(['RevenueJPY', 'ProfitJPY']);
  });
});
