// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useEffect, type ReactNode } from 'react';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../lib/bridge';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { ConfirmDialogProvider, useConfirmDialog, type ConfirmRequest } from './ConfirmDialog';
import { ToastProvider, useToast } from './Toast';
import { PatientSelect } from './PatientSelect';
import { resetPatientNamesForTests } from '../state/patientNames';
import { SearchInput } from './SearchInput';
import { Pager } from './pagination';
import { useLatestOnly } from './useLatestOnly';
import { ErrorBoundary } from './ErrorBoundary';

const invokeMock = vi.mocked(invoke);

function wrap(children: ReactNode) {
  return (
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>{children}</ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>
  );
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Opener({ request }: { request: ConfirmRequest }) {
  const { confirm } = useConfirmDialog();
  return (
    <button type="button" onClick={() => confirm(request)}>
      open
    </button>
  );
}

describe('confirmation dialog', () => {
  it('starts on Cancel for a danger request, so the opening Enter does not confirm', () => {
    const onConfirm = vi.fn();
    render(wrap(<Opener request={{ title: 'Delete patient?', message: 'This cannot be undone.', variant: 'danger', onConfirm }} />));
    fireEvent.click(screen.getByText('open'));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('starts on Confirm otherwise, and Escape cancels', () => {
    const onCancel = vi.fn();
    render(wrap(<Opener request={{ title: 'Archive?', message: 'm', onConfirm: vi.fn(), onCancel }} />));
    screen.getByText('open').focus();
    fireEvent.click(screen.getByText('open'));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Confirm' }));
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(document.activeElement).toBe(screen.getByText('open'));
  });

  it('waits for an awaited confirmation with both buttons disabled', async () => {
    let finish: () => void = () => {};
    const onConfirm = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    render(wrap(<Opener request={{ title: 'Send?', message: 'm', onConfirm, awaitConfirm: true, busyText: 'Sending...' }} />));
    fireEvent.click(screen.getByText('open'));
    fireEvent.click(screen.getByRole('button', { name: 'Confirm' }));
    expect(screen.getByRole('button', { name: 'Sending...' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Cancel' })).toHaveProperty('disabled', true);
    await act(async () => finish());
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

function Toaster({ onReady }: { onReady: (api: ReturnType<typeof useToast>) => void }) {
  const api = useToast();
  useEffect(() => {
    onReady(api);
  });
  return null;
}

describe('toasts', () => {
  it('removes a toast after its duration, keeps one of duration 0, and errors last longer', () => {
    vi.useFakeTimers();
    let api: ReturnType<typeof useToast> | null = null;
    render(wrap(<Toaster onReady={(a) => (api = a)} />));
    act(() => {
      api!.success('Saved');
      api!.info('Sticky', undefined, 0);
      api!.error('Failed', 'disk full');
    });
    expect(screen.getByRole('alert').textContent).toContain('disk full');
    act(() => vi.advanceTimersByTime(5000));
    expect(screen.queryByText('Saved')).toBeNull();
    expect(screen.getByText('Failed')).toBeTruthy();
    act(() => vi.advanceTimersByTime(3000));
    expect(screen.queryByText('Failed')).toBeNull();
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByText('Sticky')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss notification' }));
    expect(screen.queryByText('Sticky')).toBeNull();
  });

  it('runs an action and closes its toast', () => {
    let api: ReturnType<typeof useToast> | null = null;
    const undo = vi.fn();
    render(wrap(<Toaster onReady={(a) => (api = a)} />));
    act(() => {
      api!.warning('Removed', undefined, undefined, { label: 'Undo', onClick: undo });
    });
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(undo).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('Removed')).toBeNull();
  });
  it('shows at most three notices, the newest, however many are raised', () => {
    vi.useFakeTimers();
    let api: ReturnType<typeof useToast> | null = null;
    render(wrap(<Toaster onReady={(a) => (api = a)} />));
    act(() => {
      for (const n of [1, 2, 3, 4, 5]) api!.info(`Saved ${n}`, undefined, 0);
    });
    const region = screen.getByRole('region', { name: 'Notifications' });
    expect(Array.from(region.querySelectorAll('[role="status"] p')).map((p) => p.textContent)).toEqual([
      'Saved 3',
      'Saved 4',
      'Saved 5',
    ]);
    // The same notice again replaces its twin rather than stacking.
    act(() => api!.info('Saved 4', undefined, 0));
    expect(Array.from(region.querySelectorAll('[role="status"] p')).map((p) => p.textContent)).toEqual([
      'Saved 3',
      'Saved 5',
      'Saved 4',
    ]);
    // A retired notice's timer cannot remove a later one.
    act(() => api!.success('Short'));
    act(() => vi.advanceTimersByTime(5000));
    expect(screen.queryByText('Short')).toBeNull();
    expect(screen.getByText('Saved 5')).toBeTruthy();
    vi.useRealTimers();
  });
});

describe('patient selector', () => {
  const patients = [
    { id: 'p1', first_name: 'Ana', last_name: 'López' },
    { id: 'p2', first_name: 'Bruno', last_name: 'Díaz' },
    { id: 'p3', first_name: 'Carla', last_name: 'Ruiz' },
  ];

  it('filters, moves with the arrow keys and chooses with Enter', () => {
    const onChange = vi.fn();
    render(wrap(<PatientSelect patients={patients} value={null} onChange={onChange} label="Patient" />));
    fireEvent.click(screen.getByRole('button', { name: 'Patient' }));
    const search = screen.getByPlaceholderText('Search patients...');
    fireEvent.change(search, { target: { value: 'r' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['Bruno Díaz', 'Carla Ruiz']);
    fireEvent.keyDown(search, { key: 'ArrowDown' });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('p3');
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('tells namesakes apart by birth date and phone, and Enter picks a single match over the empty choice', () => {
    const onChange = vi.fn();
    const namesakes = [
      { id: 'm1', first_name: 'María', last_name: 'González', date_of_birth: '1980-03-04', phone: '55 1111-2222' },
      { id: 'm2', first_name: 'María', last_name: 'González', date_of_birth: '1991-12-30', phone: null },
      { id: 'm3', first_name: 'Mario', last_name: 'Gómez' },
    ];
    render(wrap(<PatientSelect patients={namesakes} value="" onChange={onChange} label="Patient" emptyOptionLabel="Select a patient..." />));
    fireEvent.click(screen.getByRole('button', { name: 'Patient' }));
    const search = screen.getByPlaceholderText('Search patients...');
    fireEvent.change(search, { target: { value: 'gonzalez maria' } });
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Select a patient...',
      'María González03/04/1980 · 55 1111-2222',
      'María González12/30/1991',
    ]);
    fireEvent.change(search, { target: { value: 'GÓMEZ' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('m3');
  });

  it('says when nothing matches, and Escape closes and returns focus', () => {
    render(wrap(<PatientSelect patients={patients} value="p1" onChange={vi.fn()} />));
    const button = screen.getByRole('button', { name: 'Ana López' });
    fireEvent.click(button);
    const search = screen.getByPlaceholderText('Search patients...');
    fireEvent.change(search, { target: { value: 'zzz' } });
    expect(screen.getByText('No patients match')).toBeTruthy();
    fireEvent.keyDown(search, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(button);
  });
});

describe('patient selector that searches the core', () => {
  const ROWS: Record<string, { id: string; first_name: string; last_name: string; date_of_birth?: string; phone?: string }[]> = {
    '': [
      { id: 'm1', first_name: 'María', last_name: 'González', date_of_birth: '1980-03-04', phone: '55 6953-5953' },
      { id: 'm2', first_name: 'María', last_name: 'González', date_of_birth: '1991-12-30' },
      { id: 'r1', first_name: 'Pilar', last_name: 'Romero' },
    ],
    romero: [{ id: 'r1', first_name: 'Pilar', last_name: 'Romero' }],
    zzz: [],
  };
  beforeEach(() => {
    resetPatientNamesForTests();
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'search_patients_page') {
        const rows = ROWS[String(args?.query)] ?? [];
        return { patients: rows, total: args?.query === '' ? 20000 : rows.length } as never;
      }
      if (command === 'get_patient_names') return [{ id: 'r1', first_name: 'Pilar', last_name: 'Romero' }] as never;
      throw `Command ${command} not found`;
    });
  });

  it('asks for a small page as staff type, tells namesakes apart, and an Enter typed before the answer picks the single match', async () => {
    const onChange = vi.fn();
    render(wrap(<PatientSelect value="" onChange={onChange} label="Patient" emptyOptionLabel="Select a patient..." />));
    fireEvent.click(screen.getByRole('button', { name: 'Patient' }));
    await screen.findByText('Showing 3 of 20000. Keep typing to narrow the list.');
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual([
      'Select a patient...',
      'María González03/04/1980 · 55 6953-5953',
      'María González12/30/1991',
      'Pilar Romero',
    ]);
    const search = screen.getByPlaceholderText('Search patients...');
    fireEvent.change(search, { target: { value: 'romero' } });
    fireEvent.keyDown(search, { key: 'Enter' });
    expect(onChange).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(onChange).toHaveBeenCalledWith('r1'));
    const asks = invokeMock.mock.calls.filter((c) => c[0] === 'search_patients_page').map((c) => c[1]);
    expect(asks).toEqual([{ query: '', limit: 50 }, { query: 'romero', limit: 50 }]);
  });

  it('names the chosen patient by id and says when nothing matches', async () => {
    render(wrap(<PatientSelect value="r1" onChange={vi.fn()} label="Patient" />));
    await screen.findByText('Pilar Romero');
    fireEvent.click(screen.getByRole('button', { name: /Patient/ }));
    fireEvent.change(screen.getByPlaceholderText('Search patients...'), { target: { value: 'zzz' } });
    await screen.findByText('No patients match');
  });
});

describe('search field and pager', () => {
  it('clears the value and returns focus to the field', () => {
    const onChange = vi.fn();
    render(wrap(<SearchInput value="ana" onChange={onChange} label="Search patients" resultCount={2} totalCount={9} />));
    expect(screen.getByText('Showing 2 of 9')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(onChange).toHaveBeenCalledWith('');
    expect(document.activeElement).toBe(screen.getByLabelText('Search patients'));
    // One clear button only: the field is no native search field, which
    // would draw the browser's own beside it.
    const field = screen.getByRole('searchbox', { name: 'Search patients' }) as HTMLInputElement;
    expect(field.type).toBe('text');
    expect(screen.getAllByRole('button')).toHaveLength(1);
  });

  it('is hidden for one page and disables the ends', () => {
    const { rerender } = render(wrap(<Pager page={0} pageCount={1} onPageChange={vi.fn()} />));
    expect(screen.queryByRole('navigation')).toBeNull();
    rerender(wrap(<Pager page={0} pageCount={3} onPageChange={vi.fn()} />));
    expect(screen.getByText('Page 1 of 3')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Previous' })).toHaveProperty('disabled', true);
    expect(screen.getByRole('button', { name: 'Next' })).toHaveProperty('disabled', false);
  });
});

describe('useLatestOnly', () => {
  it('keeps only the newest request current and none after unmount', () => {
    let begin: (() => () => boolean) | null = null;
    function Probe() {
      begin = useLatestOnly();
      return null;
    }
    const { unmount } = render(<Probe />);
    const first = begin!();
    const second = begin!();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
    unmount();
    expect(second()).toBe(false);
  });
});

describe('error boundary', () => {
  function Broken({ error }: { error: Error }): ReactNode {
    throw error;
  }

  it.each([
    [new TypeError('Failed to fetch dynamically imported module: /assets/X.js'), 'Application files appear corrupted'],
    [new Error('boom'), 'Something went wrong'],
  ])('shows the fallback screen for %s', (error, title) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Broken error={error} />
      </ErrorBoundary>,
    );
    expect(screen.getByRole('heading').textContent).toBe(title);
    expect(screen.getByRole('button', { name: 'Refresh Page' })).toBeTruthy();
  });
});

describe('invoke mock', () => {
  it('is not reached by the components above', () => {
    expect(invokeMock).not.toHaveBeenCalled();
  });
});
