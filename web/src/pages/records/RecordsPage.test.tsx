// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { RecordsPage } from './RecordsPage';
import type { Visit } from './timeline';

const invokeMock = vi.mocked(invoke);

/** Sixty visits, newest first, of two patients; every third is Bea's. */
const VISITS: Visit[] = Array.from({ length: 60 }, (_, i) => ({
  appointment_id: `v${i}`,
  patient_id: i % 3 === 0 ? 'p2' : 'p1',
  patient_name: i % 3 === 0 ? 'Bea Soto' : 'Ana Ruiz',
  appointment_date: `2025-${String(12 - Math.floor(i / 6)).padStart(2, '0')}-${String(28 - (i % 6)).padStart(2, '0')}`,
  appointment_time: '09:00',
  status: i % 2 === 0 ? 'completed' : 'scheduled',
  appointment_type: 'consultation',
  notes: null,
  services: [],
  materials_used: [],
  treatment_plans: [],
  prescriptions: [],
  invoices: [],
  records: [],
}));

/** The core's history pages cut from VISITS as it cuts them: the search
 *  narrows by patient name, the date filter by date; the counts cover every page. */
function historyPage(args: Record<string, unknown>) {
  const from = (args.dateFrom as string | null) ?? '';
  const search = ((args.search as string | null) ?? '').toLowerCase();
  const filtered = VISITS.filter((v) => v.appointment_date >= from);
  const chosen = filtered.filter((v) => v.patient_name.toLowerCase().includes(search));
  const offset = args.offset as number;
  const statuses: Record<string, number> = {};
  for (const v of chosen) statuses[v.status] = (statuses[v.status] ?? 0) + 1;
  return {
    visits: chosen.slice(offset, offset + (args.limit as number)),
    total: chosen.length,
    offset,
    unsearched: filtered.length,
    counts: { services: 0, treatments: 0, prescriptions: 0, notes: 7, statuses },
  };
}

function historyCalls() {
  return invokeMock.mock.calls.filter(([command]) => command.startsWith('list_appointment_history')).map(([command, args]) => ({ command, ...args }));
}

function renderPage() {
  return render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <MemoryRouter initialEntries={['/records']}>
            <RecordsPage />
          </MemoryRouter>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

const shownNames = () =>
  screen
    .getAllByRole('button', { expanded: false })
    .map((b) => b.textContent ?? '')
    .filter((text) => /Ana Ruiz|Bea Soto/.test(text));

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === 'list_appointment_history_page') return historyPage(args) as never;
    if (command === 'get_patient_names' || command === 'search_patients_page') return null as never;
    throw `Command ${command} not found`;
  });
});
afterEach(() => cleanup());

describe('records page', () => {
  it('reads one page at a time and shows the counts of every page', async () => {
    renderPage();
    const pager = await screen.findByRole('navigation', { name: 'Visit history pages' });
    expect(within(pager).getByText('Page 1 of 3')).toBeTruthy();
    expect(shownNames()).toHaveLength(25);
    expect(historyCalls()).toEqual([expect.objectContaining({ command: 'list_appointment_history_page', limit: 25, offset: 0, search: null })]);
    // The summary and tiles count the whole history, not the page shown.
    expect(screen.getByText(/^60 visits/)).toBeTruthy();
    const tile = (label: string) => screen.getByText(label, { selector: 'p.text-xs' }).nextElementSibling?.textContent;
    expect(tile('Completed')).toBe('30');
    expect(tile('Scheduled')).toBe('30');
    expect(tile('Notes')).toBe('7');

    fireEvent.click(within(pager).getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(within(pager).getByText('Page 2 of 3')).toBeTruthy());
    expect(historyCalls().at(-1)).toMatchObject({ limit: 25, offset: 25 });
    await waitFor(() => expect(screen.getByRole('button', { name: /Ana Ruiz.*Aug 27, 2025/ })).toBeTruthy());
    fireEvent.click(within(pager).getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(shownNames()).toHaveLength(10));
    expect(within(pager).getByRole('button', { name: 'Next' })).toHaveProperty('disabled', true);
  });

  it('the search and the filters go to the core and start again at the first page', async () => {
    renderPage();
    const pager = await screen.findByRole('navigation', { name: 'Visit history pages' });
    fireEvent.click(within(pager).getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(historyCalls().at(-1)).toMatchObject({ offset: 25 }));

    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'bea' } });
    await waitFor(() => expect(historyCalls().at(-1)).toMatchObject({ search: 'bea', offset: 0 }));
    await waitFor(() => expect(screen.getByText('Showing 20 of 60')).toBeTruthy());
    expect(shownNames().every((name) => name.includes('Bea Soto'))).toBe(true);
    expect(shownNames()).toHaveLength(20);
    expect(screen.queryByRole('navigation', { name: 'Visit history pages' })).toBeNull();

    fireEvent.change(screen.getByRole('searchbox'), { target: { value: '' } });
    await waitFor(() => expect(screen.getByText('Page 1 of 3')).toBeTruthy());
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await waitFor(() => expect(historyCalls().at(-1)).toMatchObject({ offset: 25, search: null }));
    fireEvent.change(screen.getByLabelText('From date'), { target: { value: '2025-10-01' } });
    await waitFor(() => expect(historyCalls().at(-1)).toMatchObject({ dateFrom: '2025-10-01', offset: 0 }));
  });

  it('a practice with no visits shows the empty history, not an empty page', async () => {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'list_appointment_history_page')
        return { visits: [], total: 0, offset: 0, unsearched: 0, counts: { services: 0, treatments: 0, prescriptions: 0, notes: 0, statuses: {} } } as never;
      return null as never;
    });
    renderPage();
    expect(await screen.findByText('No visit history yet.')).toBeTruthy();
    expect(screen.queryByRole('navigation', { name: 'Visit history pages' })).toBeNull();
  });
});
