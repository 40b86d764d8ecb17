// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useEffect } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke, listen, type CoreEvent } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { BrandingProvider, useBranding } from '../../state/BrandingProvider';
import { setActiveLanguage } from '../../i18n/language';
import { PatientsPage } from './PatientsPage';
import type { Patient } from '../../lib/types/patients';
import { CommandError } from '../../lib/commandError';
import { resetSearchPreparationForTests } from '../../state/searchPreparation';

const invokeMock = vi.mocked(invoke);
const listenMock = vi.mocked(listen);

function patient(fields: Partial<Patient>): Patient {
  return {
    id: 'p1',
    first_name: 'Ana',
    last_name: 'López',
    email: 'ana@example.com',
    phone: '5551234567',
    date_of_birth: null,
    gender: null,
    address: null,
    city: 'Puebla',
    postal_code: null,
    country: null,
    id_type: null,
    id_number: null,
    identifiers: '[]',
    fiscal_rfc: null,
    fiscal_name: null,
    fiscal_postal_code: null,
    fiscal_regimen: null,
    fiscal_uso_cfdi: null,
    blood_type: null,
    allergies: null,
    emergency_contact_name: null,
    emergency_contact_phone: null,
    insurance_provider: null,
    insurance_number: null,
    is_active: 1,
    notes: null,
    created_at: '2025-01-01T00:00:00Z',
    updated_at: '2025-01-01T00:00:00Z',
    ...fields,
  };
}

const WHOLE_LIST: Record<string, string> = { active: 'get_patients', all: 'get_all_patients', archived: 'get_archived_patients' };

/** One page of a whole list, as the core's page command cuts it. */
async function pageOfList(list: Patient[] | Promise<Patient[]>, args: Record<string, unknown>) {
  const rows = await list;
  const limit = args.limit as number;
  let offset = (args.offset as number | undefined) ?? 0;
  const at = rows.findIndex((p) => p.id === args.revealId);
  if (at >= 0) offset = at - (at % limit);
  if (offset >= rows.length) offset = rows.length === 0 ? 0 : rows.length - 1 - ((rows.length - 1) % limit);
  return { patients: rows.slice(offset, offset + limit), total: rows.length, offset };
}

/** The core as the page sees it: one table of answers per command. A page of
 *  a list is cut from that list's whole answer unless the table answers it. */
function core(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    const whole = command === 'get_patients_page' ? answers[WHOLE_LIST[(args.list as string) ?? 'active']] : undefined;
    if (!answers[command] && whole) return pageOfList(whole(args) as Patient[], args) as never;
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer(args) as never;
  });
}

/** Reads the branding once, as the shell does at start. */
function LoadBranding() {
  const { loadBranding } = useBranding();
  useEffect(() => {
    void loadBranding();
  }, [loadBranding]);
  return null;
}

function Address() {
  const location = useLocation();
  return <output data-testid="address">{location.pathname + location.search}</output>;
}

function renderAt(path: string) {
  return render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <MemoryRouter initialEntries={[path]}>
            <Routes>
              <Route path="/patients" element={<><PatientsPage /><Address /></>} />
            </Routes>
          </MemoryRouter>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

/** Raises a core event on the page's subscriptions. */
function raise(event: string, payload: unknown) {
  for (const [name, handler] of listenMock.mock.calls) {
    if (name === event) (handler as (e: CoreEvent) => void)({ event, payload });
  }
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  listenMock.mockImplementation(() => () => {});
  resetSearchPreparationForTests();
});
afterEach(() => cleanup());

describe('patients page', () => {
  it('folds another workstation’s change into the open edit form', async () => {
    let stored = patient({});
    core({ get_patients: () => [stored], get_patient: () => stored });
    renderAt('/patients');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Ana López' }));
    const dialog = await screen.findByRole('dialog', { name: 'Edit Patient' });
    fireEvent.change(screen.getByLabelText('Phone'), { target: { value: '5550000001' } });

    stored = patient({ city: 'Oaxaca', phone: '5559999999' });
    await act(async () => raise('sync://data-updated', { entityType: 'patient', entityId: 'p1', operation: 'update' }));

    await waitFor(() => expect((screen.getByLabelText('City') as HTMLInputElement).value).toBe('Oaxaca'));
    expect((screen.getByLabelText('Phone') as HTMLInputElement).value).toBe('5550000001');
    expect(dialog.textContent).toContain('Another workstation updated this patient while you were editing.');
    expect(dialog.textContent).toContain('Some fields you edited were also changed there.');

    // Saving sends the member's phone against the fresh baseline; the city is not re-sent.
    core({ get_patients: () => [stored], get_patient: () => stored, update_patient: (args) => ({ ...stored, ...(args.input as object) }) });
    fireEvent.click(screen.getByRole('button', { name: 'Update' }));
    await screen.findByText('Patient updated');
    const update = invokeMock.mock.calls.find(([command]) => command === 'update_patient');
    expect(update?.[1]).toEqual({ id: 'p1', input: { phone: '5550000001' } });
  });

  it('ignores remote changes of other entity types and other patients', async () => {
    core({ get_patients: () => [patient({})], get_patient: () => patient({ city: 'Oaxaca' }) });
    renderAt('/patients');
    fireEvent.click(await screen.findByRole('button', { name: 'Edit Ana López' }));
    await act(async () => {
      raise('sync://data-updated', { entityType: 'appointment', entityId: 'p1', operation: 'update' });
      raise('sync://data-updated', { entityType: 'patient', entityId: 'p2', operation: 'update' });
    });
    expect(invokeMock.mock.calls.filter(([c]) => c === 'get_patient')).toHaveLength(0);
    expect((screen.getByLabelText('City') as HTMLInputElement).value).toBe('Puebla');
  });

  it('opens ?edit for a patient outside the list, and drops the parameter', async () => {
    core({ get_patients: () => [], get_patient: () => patient({ id: 'p9', first_name: 'Iris', is_active: 0 }) });
    renderAt('/patients?edit=p9&tab=x');
    await screen.findByRole('dialog', { name: 'Edit Patient' });
    expect((screen.getByLabelText(/^First Name/) as HTMLInputElement).value).toBe('Iris');
    expect((screen.getByRole('checkbox', { name: 'Active patient' }) as HTMLInputElement).checked).toBe(false);
    await waitFor(() => expect(screen.getByTestId('address').textContent).toBe('/patients?tab=x'));
  });

  it('says so when the ?edit patient cannot be opened', async () => {
    core({ get_patients: () => [], get_patient: () => null });
    renderAt('/patients?edit=gone');
    await screen.findByText('That patient could not be opened for editing.');
    expect(screen.queryByRole('dialog')).toBeNull();
    await waitFor(() => expect(screen.getByTestId('address').textContent).toBe('/patients'));
  });

  it('warns and reloads when the patient was already restored elsewhere', async () => {
    core({ get_patients: () => [], get_archived_patients: () => [patient({})], restore_patient: () => false });
    renderAt('/patients');
    await screen.findByText('No patients yet');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Removed patients' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Restore Ana López' }));
    const archivedReads = () => invokeMock.mock.calls.filter(([c, a]) => c === 'get_patients_page' && (a as { list: string }).list === 'archived').length;
    const loadsBefore = archivedReads();
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await screen.findByText('That patient is no longer in the removed list.');
    await waitFor(() => expect(archivedReads()).toBe(loadsBefore + 1));
  });

  it('shows the removed list as it is now after a restore confirmed while a search was cleared', async () => {
    let removed = [patient({})];
    core({
      get_patients: () => [],
      get_archived_patients: () => removed,
      restore_patient: () => {
        removed = [];
        return true;
      },
    });
    renderAt('/patients');
    await screen.findByText('No patients yet');
    fireEvent.click(screen.getByRole('checkbox', { name: 'Removed patients' }));
    const search = screen.getByRole('searchbox', { name: 'Search patients' });
    fireEvent.change(search, { target: { value: 'ana' } });
    await waitFor(() => expect(invokeMock.mock.calls.at(-1)?.[0]).toBe('get_archived_patients'));
    fireEvent.click(await screen.findByRole('button', { name: 'Restore Ana López' }));
    // The search is cleared while the question is open, and the list is read again.
    fireEvent.change(search, { target: { value: '' } });
    await waitFor(() => expect(invokeMock).toHaveBeenLastCalledWith('get_patients_page', { list: 'archived', limit: 25, offset: 0 }));
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await screen.findByText('No removed patients.');
  });

  it('refuses an identifier without a type and keeps the form open', async () => {
    core({ get_patients: () => [] });
    renderAt('/patients?action=new');
    await screen.findByRole('dialog', { name: 'New Patient' });
    fireEvent.change(screen.getByLabelText(/^First Name/), { target: { value: 'Ana' } });
    fireEvent.change(screen.getByLabelText(/^Last Name/), { target: { value: 'López' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add ID' }));
    fireEvent.change(screen.getByLabelText('ID number 1'), { target: { value: 'ABC123' } });
    fireEvent.submit((screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement).form!);
    await screen.findByText('Choose an ID type for each identifier you fill in.');
    expect(invokeMock.mock.calls.some(([c]) => c === 'create_patient')).toBe(false);
    expect(screen.getByRole('dialog', { name: 'New Patient' })).toBeTruthy();
    for (let i = 1; i < 10; i += 1) fireEvent.click(screen.getByRole('button', { name: 'Add ID' }));
    expect(screen.queryByRole('button', { name: 'Add ID' })).toBeNull();
    expect(screen.getByText('(10/10)')).toBeTruthy();
    // Ten rows of identifier selects make each role query slow on a busy machine.
  }, 20_000);

  it('starts an added identifier on the practice’s own identifier type', async () => {
    core({ get_patients: () => [], get_branding: () => ({ practice_name: 'Clínica', primary_color: '#2563eb', default_patient_id_type: ' rfc ' }) });
    render(
      <BrandingProvider>
        <LoadBranding />
        <LanguageProvider>
          <ToastProvider>
            <ConfirmDialogProvider>
              <MemoryRouter initialEntries={['/patients?action=new']}>
                <PatientsPage />
              </MemoryRouter>
            </ConfirmDialogProvider>
          </ToastProvider>
        </LanguageProvider>
      </BrandingProvider>,
    );
    await screen.findByRole('dialog', { name: 'New Patient' });
    await waitFor(() => expect(invokeMock.mock.calls.some(([c]) => c === 'get_branding')).toBe(true));
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: 'Add ID' }));
    expect((screen.getByLabelText('ID type 1') as HTMLSelectElement).value).toBe('RFC');
    // A second identifier is of another type: it starts unchosen.
    fireEvent.click(screen.getByRole('button', { name: 'Add ID' }));
    expect((screen.getByLabelText('ID type 2') as HTMLSelectElement).value).toBe('');
  });

  it.each([
    ['while the list shows page 2', 'page'],
    ['while the removed patients are shown', 'removed'],
  ])('shows a patient added %s', async (_, where) => {
    // The practice's list, by last name: the new patient sorts onto page 1.
    const others = Array.from({ length: 30 }, (_, i) => patient({ id: `p${i}`, first_name: `Luis${i}`, last_name: `Zapata${String(i).padStart(2, '0')}` }));
    let list = others;
    core({
      get_patients: () => list,
      get_archived_patients: () => [patient({ id: 'old', first_name: 'Olga', last_name: 'Vieja' })],
      create_patient: (args) => {
        const made = patient({ id: 'new', first_name: 'Ana', last_name: 'Abad', ...(args.input as object), email: null, phone: null });
        list = [made, ...others];
        return made;
      },
    });
    renderAt('/patients');
    await screen.findByRole('link', { name: 'Luis0 Zapata00' });
    if (where === 'page') {
      fireEvent.click(screen.getByRole('button', { name: 'Next' }));
      await screen.findByRole('link', { name: 'Luis29 Zapata29' });
    } else {
      fireEvent.click(screen.getByRole('checkbox', { name: 'Removed patients' }));
      await screen.findByRole('link', { name: 'Olga Vieja' });
    }
    fireEvent.click(screen.getByRole('button', { name: 'Add Patient' }));
    await screen.findByRole('dialog', { name: 'New Patient' });
    fireEvent.change(screen.getByLabelText(/^First Name/), { target: { value: 'Ana' } });
    fireEvent.change(screen.getByLabelText(/^Last Name/), { target: { value: 'Abad' } });
    fireEvent.submit((screen.getByRole('button', { name: 'Create' }) as HTMLButtonElement).form!);
    await screen.findByRole('link', { name: 'Ana Abad' });
    expect(screen.queryByRole('link', { name: 'Olga Vieja' })).toBeNull();
    expect((screen.getByRole('checkbox', { name: 'Removed patients' }) as HTMLInputElement).checked).toBe(false);
  });

  it('after a search that found nothing is cleared, never claims the practice has no patients', async () => {
    core({ get_patients: () => [patient({})], search_patients_page: () => ({ patients: [], total: 0 }) });
    renderAt('/patients');
    await screen.findByRole('link', { name: 'Ana López' });
    const search = screen.getByRole('searchbox', { name: 'Search patients' });
    fireEvent.change(search, { target: { value: 'nobody' } });
    await screen.findByText('No results found');
    expect(screen.getByText(/No matches found for "nobody"/)).toBeTruthy();
    fireEvent.change(search, { target: { value: '' } });
    expect(screen.queryByText('No patients yet')).toBeNull();
    await screen.findByRole('link', { name: 'Ana López' });
    expect(screen.queryByText('No patients yet')).toBeNull();
  });

  it('offers each row the actions of the list it came from while the next list loads', async () => {
    let answerRemoved: (list: Patient[]) => void = () => {};
    core({
      get_patients: () => [patient({})],
      get_archived_patients: () => new Promise<Patient[]>((resolve) => (answerRemoved = resolve)),
    });
    renderAt('/patients');
    await screen.findByRole('button', { name: 'Delete Ana López' });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Removed patients' }));
    await waitFor(() => expect(invokeMock).toHaveBeenLastCalledWith('get_patients_page', { list: 'archived', limit: 25, offset: 0 }));
    expect(screen.queryByRole('button', { name: 'Restore Ana López' })).toBeNull();
    await act(async () => answerRemoved([patient({ id: 'p2', first_name: 'Bruno', last_name: 'Díaz' })]));
    await screen.findByRole('button', { name: 'Restore Bruno Díaz' });
    expect(screen.queryByRole('button', { name: 'Delete Bruno Díaz' })).toBeNull();
  });
  it('draws the first matches of a search with the count of all in one answer, and shows all on request', async () => {
    const many = (n: number) => Array.from({ length: n }, (_, i) => patient({ id: `p${i}`, first_name: `Ana${i}` }));
    core({
      get_patients: () => [],
      search_patients_page: (args) => {
        const all = args.query === 'ana' ? many(250) : many(3);
        return { patients: all.slice(0, args.limit as number), total: all.length };
      },
      search_patients: () => many(250),
    });
    renderAt('/patients');
    const search = await screen.findByRole('searchbox', { name: 'Search patients' });
    fireEvent.change(search, { target: { value: 'ana' } });
    await screen.findByRole('link', { name: 'Ana0 López' });
    expect(invokeMock).toHaveBeenCalledWith('search_patients_page', { query: 'ana', limit: 100 });
    expect(screen.getByText('Showing the first 100 of 250 matches.')).toBeTruthy();
    expect(invokeMock.mock.calls.some(([c]) => c === 'search_patients' || c === 'search_patients_count')).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Show all' }));
    await waitFor(() => expect(invokeMock).toHaveBeenCalledWith('search_patients', { query: 'ana' }));
    await waitFor(() => expect(screen.queryByText(/Showing the first/)).toBeNull());
    expect(screen.queryByRole('button', { name: 'Show all' })).toBeNull();

    // A search with fewer matches than the limit is whole: no note.
    invokeMock.mockClear();
    fireEvent.change(search, { target: { value: 'bo' } });
    await waitFor(() => expect(screen.queryByRole('link', { name: 'Ana3 López' })).toBeNull());
    expect(screen.getByRole('link', { name: 'Ana2 López' })).toBeTruthy();
    expect(invokeMock).toHaveBeenCalledWith('search_patients_page', { query: 'bo', limit: 100 });
    expect(screen.queryByText(/Showing the first/)).toBeNull();
  });

  it('reads the list a page at a time with its length, never the whole list', async () => {
    const practice = Array.from({ length: 60 }, (_, i) => patient({ id: `p${i}`, first_name: `Eva${i}`, last_name: `Ruiz${String(i).padStart(2, '0')}` }));
    core({ get_patients_page: (args) => pageOfList(practice, args) });
    renderAt('/patients');
    await screen.findByRole('link', { name: 'Eva0 Ruiz00' });
    expect(screen.getByText('Page 1 of 3')).toBeTruthy();
    expect(screen.queryByRole('link', { name: 'Eva25 Ruiz25' })).toBeNull();
    expect(invokeMock).toHaveBeenCalledWith('get_patients_page', { list: 'active', limit: 25, offset: 0 });

    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await screen.findByRole('link', { name: 'Eva25 Ruiz25' });
    expect(invokeMock).toHaveBeenLastCalledWith('get_patients_page', { list: 'active', limit: 25, offset: 25 });
    fireEvent.click(screen.getByRole('button', { name: 'Next' }));
    await screen.findByRole('link', { name: 'Eva59 Ruiz59' });
    expect(screen.getByText('Page 3 of 3')).toBeTruthy();
    expect(screen.getAllByRole('link')).toHaveLength(10);

    // Inactive patients too: the whole live list, from its first page.
    fireEvent.click(screen.getByRole('checkbox', { name: 'Show inactive' }));
    await waitFor(() => expect(invokeMock).toHaveBeenLastCalledWith('get_patients_page', { list: 'all', limit: 25, offset: 0 }));
    await screen.findByRole('link', { name: 'Eva0 Ruiz00' });
    expect(invokeMock.mock.calls.some(([c]) => c === 'get_patients' || c === 'get_all_patients')).toBe(false);
  });

  it('while the patient search is being prepared, shows its progress under the search instead of an error, then searches', async () => {
    let prepared = false;
    core({
      get_patients: () => [patient({})],
      search_patients_page: () => {
        if (!prepared) throw new CommandError({ code: 'PATIENT_SEARCH_BEING_PREPARED', text: 'The patient search is being prepared and will be ready in a moment. The patient list can be used meanwhile.' });
        return { patients: [patient({ id: 'p2', first_name: 'Eva', last_name: 'Soto' })], total: 1 };
      },
    });
    renderAt('/patients');
    await screen.findByRole('link', { name: 'Ana López' });
    await act(async () => raise('db://search-index-progress', { done: 30, total: 120, ready: false }));
    expect(screen.getByText('Preparing the patient search: 25%')).toBeTruthy();
    fireEvent.change(screen.getByRole('searchbox', { name: 'Search patients' }), { target: { value: 'soto' } });
    await waitFor(() => expect(invokeMock.mock.calls.some(([c]) => c === 'search_patients_page')).toBe(true));
    expect(screen.getByText('Preparing the patient search: 25%')).toBeTruthy();
    expect(screen.queryByText('Search failed')).toBeNull();

    prepared = true;
    await act(async () => raise('db://search-index-progress', { done: 120, total: 120, ready: true }));
    expect(await screen.findByRole('link', { name: 'Eva Soto' })).toBeTruthy();
    expect(screen.queryByText(/Preparing the patient search/)).toBeNull();
  });
});
