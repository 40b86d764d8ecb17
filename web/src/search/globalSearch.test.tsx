// @vitest-environment jsdom
// The global search dialog as the member sees it while typing, with the core stood in.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));
const access = vi.hoisted(() => ({ hasPermission: () => true }));
vi.mock('../state/AccessProvider', () => ({ useAccess: () => access }));

import { invoke, listen, type CoreEvent } from '../lib/bridge';
import { CommandError } from '../lib/commandError';
import { resetSearchPreparationForTests } from '../state/searchPreparation';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { GlobalSearch } from './GlobalSearch';

const invokeMock = vi.mocked(invoke);
const listenMock = vi.mocked(listen);

/** Raises a core event on the dialog's subscriptions. */
function raise(event: string, payload: unknown) {
  for (const [name, handler] of listenMock.mock.calls) {
    if (name === event) (handler as (e: CoreEvent) => void)({ event, payload });
  }
}

function Where() {
  return <p data-testid="where">{useLocation().pathname}</p>;
}

function mount(onClose = () => {}, label = 'Search') {
  render(
    <LanguageProvider>
      <MemoryRouter initialEntries={['/']}>
        <GlobalSearch open onClose={onClose} />
        <Routes>
          <Route path="*" element={<Where />} />
        </Routes>
      </MemoryRouter>
    </LanguageProvider>,
  );
  return screen.getByRole('combobox', { name: label });
}

beforeEach(() => {
  setActiveLanguage('en');
  invokeMock.mockReset();
  listenMock.mockClear();
  localStorage.removeItem('language');
  resetSearchPreparationForTests();
});
afterEach(cleanup);

describe('the global search dialog', () => {
  it('says it is searching, never that nothing was found, until the search has answered', async () => {
    invokeMock.mockImplementation(async () => []);
    const field = mount();
    fireEvent.change(field, { target: { value: 'zz' } });
    expect(screen.getByText('Searching...')).toBeTruthy();
    expect(screen.queryByText('No results found for "zz"')).toBeNull();
    expect(await screen.findByText('No results found for "zz"')).toBeTruthy();
    // The patients and the appointments by name come from one patient search.
    expect(invokeMock.mock.calls.filter(([c]) => c === 'search_patients')).toEqual([['search_patients', { query: 'zz', limit: 20 }]]);
  });

  it('shows the first fifteen of the one patient search and finds appointments by the rest too', async () => {
    const people = Array.from({ length: 20 }, (_, i) => ({ id: `p${i}`, first_name: `Eva${i}`, last_name: 'Soto' }));
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'search_patients') return people;
      if (command === 'search_appointments' && (args?.patientIds as string[]).includes('p19')) {
        return [{ id: 'a19', patient_id: 'p19', appointment_type: 'checkup', status: 'scheduled', date: '2026-03-02', start_time: '09:00' }];
      }
      return [];
    });
    const field = mount();
    fireEvent.change(field, { target: { value: 'soto' } });
    expect(await screen.findByText('Eva14 Soto')).toBeTruthy();
    expect(screen.queryByText('Eva15 Soto')).toBeNull();
    const asked = invokeMock.mock.calls.filter(([c]) => c === 'search_appointments').map(([, a]) => (a as { patientIds: string[] }).patientIds);
    expect(asked.at(-1)).toHaveLength(20);
    expect(invokeMock.mock.calls.filter(([c]) => c === 'search_patients')).toHaveLength(1);
  });

  it('asks each source for no more rows than it shows, never for a whole list', async () => {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'search_invoices') return [{ invoice: { id: 'i1', invoice_number: 'INV-0001', status: 'paid', total: 10 } }];
      if (command === 'search_records') return [{ id: 'r1', title: 'Paid in full', record_type: 'notes', created_at: '2026-01-02T00:00:00Z' }];
      return [];
    });
    const field = mount();
    fireEvent.change(field, { target: { value: 'Paid' } });
    expect(await screen.findByText('Invoice #INV-0001')).toBeTruthy();
    expect(await screen.findByText('Paid in full')).toBeTruthy();
    expect(invokeMock).toHaveBeenCalledWith('search_patients', { query: 'Paid', limit: 20 });
    expect(invokeMock).toHaveBeenCalledWith('search_invoices', { query: 'Paid', statuses: ['paid'], limit: 5 });
    expect(invokeMock).toHaveBeenCalledWith('search_records', { query: 'Paid', recordTypes: [], limit: 5 });
    expect(invokeMock).toHaveBeenCalledWith('search_services', { query: 'Paid', limit: 5 });
    expect(invokeMock).toHaveBeenCalledWith('search_inventory_names', { query: 'Paid', limit: 5 });
    expect(invokeMock).toHaveBeenCalledWith('search_appointments', expect.objectContaining({ query: 'Paid', limit: 5 }));
    const commands = invokeMock.mock.calls.map(([c]) => c);
    for (const whole of ['get_records', 'get_invoices', 'get_services', 'get_inventory_items', 'get_appointments', 'get_all_patients']) {
      expect(commands).not.toContain(whole);
    }
  });

  it('opens a result of the query on screen, not one left from an earlier query', async () => {
    invokeMock.mockImplementation(async (_command: string, args?: Record<string, unknown>) =>
      args?.query === 'ana' ? [{ id: 'p-ana', first_name: 'Ana', last_name: 'López' }] : [{ id: 'p-bo', first_name: 'Bo', last_name: 'Ek' }],
    );
    const onClose = vi.fn();
    const field = mount(onClose);
    fireEvent.change(field, { target: { value: 'ana' } });
    expect(await screen.findByText('Ana López')).toBeTruthy();
    fireEvent.change(field, { target: { value: 'bo' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByTestId('where').textContent).toBe('/');
    expect(await screen.findByText('Bo Ek')).toBeTruthy();
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(onClose).toHaveBeenCalled();
    expect(screen.getByTestId('where').textContent).toBe('/patients/p-bo');
  });

  it('keeps the row the arrow keys reach in view', async () => {
    const people = Array.from({ length: 12 }, (_, i) => ({ id: `p${i}`, first_name: `Ana${i}`, last_name: 'Ruiz' }));
    invokeMock.mockImplementation(async () => people);
    const scrolled: string[] = [];
    // jsdom lays nothing out and has no scrolling of its own to spy on.
    Element.prototype.scrollIntoView ??= () => {};
    const spy = vi.spyOn(Element.prototype, 'scrollIntoView').mockImplementation(function (this: Element) {
      scrolled.push(this.textContent ?? '');
    });
    const field = mount();
    fireEvent.change(field, { target: { value: 'ruiz' } });
    await screen.findByText('Ana11 Ruiz');
    for (let i = 0; i < 10; i += 1) fireEvent.keyDown(field, { key: 'ArrowDown' });
    const selected = screen.getByRole('option', { selected: true });
    expect(selected.textContent).toContain('Ana10 Ruiz');
    expect(scrolled.at(-1)).toContain('Ana10 Ruiz');
    spy.mockRestore();
  });

  it('shows the rows of a source that answered while another is still looking', async () => {
    let answerCalendar: (v: unknown) => void = () => {};
    invokeMock.mockImplementation((command: string) => {
      if (command === 'search_patients') return Promise.resolve([{ id: 'p-ana', first_name: 'Ana', last_name: 'Vidal' }]);
      if (command === 'search_appointments') return new Promise((resolve) => (answerCalendar = resolve));
      return Promise.resolve([]);
    });
    const field = mount();
    fireEvent.change(field, { target: { value: 'vidal' } });
    expect(await screen.findByText('Ana Vidal')).toBeTruthy();
    expect(screen.queryByText('Searching...')).toBeNull();
    answerCalendar([{ id: 'a1', patient_id: 'p-ana', appointment_type: 'checkup', status: 'scheduled', date: '2026-03-02', start_time: '09:00' }]);
    expect(await screen.findByText('Ana Vidal - Checkup')).toBeTruthy();
    // The patient stays first: rows keep their sources' order as they arrive.
    expect(screen.getAllByRole('option')[0].textContent).toContain('Ana Vidal');
  });

  it('while the patient search is being prepared, says how far it is instead of failing, and searches again once ready', async () => {
    let prepared = false;
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'search_patients') {
        if (!prepared) throw new CommandError({ code: 'PATIENT_SEARCH_BEING_PREPARED', text: 'The patient search is being prepared and will be ready in a moment. The patient list can be used meanwhile.' });
        return [{ id: 'p1', first_name: 'Eva', last_name: 'Soto' }];
      }
      return [];
    });
    const field = mount();
    fireEvent.change(field, { target: { value: 'soto' } });
    // Refused before any progress was heard: the line without a share, no failure.
    expect(await screen.findByText('Preparing the patient search...')).toBeTruthy();
    await waitFor(() => expect(screen.queryByText('Searching...')).toBeNull());
    expect(screen.queryByText('Search failed. Please try again.')).toBeNull();
    expect(screen.queryByText('No results found for "soto"')).toBeNull();

    await act(async () => raise('db://search-index-progress', { done: 40, total: 100, ready: false }));
    expect(screen.getByText('Preparing the patient search: 40%')).toBeTruthy();
    await act(async () => raise('db://search-index-progress', { done: 2, total: 3, ready: false }));
    expect(screen.getByText('Preparing the patient search: 66%')).toBeTruthy();

    prepared = true;
    await act(async () => raise('db://search-index-progress', { done: 3, total: 3, ready: true }));
    expect(await screen.findByText('Eva Soto')).toBeTruthy();
    expect(screen.queryByText(/Preparing the patient search/)).toBeNull();
  });

  it('says so in Spanish on a Spanish page', async () => {
    setActiveLanguage('es');
    localStorage.setItem('language', 'es');
    invokeMock.mockImplementation(async () => []);
    mount(() => {}, 'Buscar');
    await act(async () => raise('db://search-index-progress', { done: 1, total: 4, ready: false }));
    expect(await screen.findByText('Preparando la búsqueda de pacientes: 25 %')).toBeTruthy();
  });
});
