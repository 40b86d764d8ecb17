// @vitest-environment jsdom
// The audit trail panel with the core stood in: a chip filters and clears,
// a late answer for an earlier record history is dropped, and each read
// fails on its own.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));

import { invoke } from '../../lib/bridge';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { AuditTrail } from './AuditTrail';

const invokeMock = vi.mocked(invoke);

const row = (id: string, entity_type: string, entity_id: string | null, extra: object = {}) => ({
  id,
  created_at: '2026-03-02T10:00:00.000+00:00',
  action: 'mutate',
  entity_type,
  entity_id,
  ...extra,
});

const STATS = {
  total_entries: 1234,
  today_entries: 3,
  actions_breakdown: [{ action: 'mutate', count: 1200 }, { action: 'delete', count: 34 }],
  entity_breakdown: [{ entity: 'patients', count: 1000 }],
};

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function mount() {
  render(
    <LanguageProvider>
      <AuditTrail />
    </LanguageProvider>,
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  invokeMock.mockReset();
});
afterEach(cleanup);

describe('the clinical audit trail panel', () => {
  it('filters by a chip, clears it with a second click, and goes back to the first page', async () => {
    const filters: unknown[] = [];
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'get_audit_stats') return STATS;
      if (command === 'org_member_mirror_list') return [];
      if (command === 'get_audit_logs') {
        filters.push(args?.filter);
        return Array.from({ length: 100 }, (_, i) => row(`r${i}`, 'patient', `p${i}`));
      }
      return null;
    });
    mount();
    const next = await screen.findByRole('button', { name: 'Next' });
    await waitFor(() => expect((next as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(next);
    await screen.findByText('Page 2');
    await waitFor(() => expect(filters.at(-1)).toMatchObject({ offset: 100 }));

    const chip = screen.getByRole('button', { name: /^Patient · 1,000$/ });
    fireEvent.click(chip);
    await waitFor(() => expect(filters.at(-1)).toMatchObject({ entity_type: 'patients', action: null, offset: 0 }));
    expect(screen.getByText('Page 1')).toBeTruthy();
    expect(chip.getAttribute('aria-pressed')).toBe('true');
    expect((screen.getByLabelText('Record type') as HTMLInputElement).value).toBe('patients');

    fireEvent.click(chip);
    await waitFor(() => expect(filters.at(-1)).toMatchObject({ entity_type: null, offset: 0 }));
    expect(chip.getAttribute('aria-pressed')).toBe('false');
  });

  it('shows only the latest record history when an earlier answer arrives late', async () => {
    const answers = { a: deferred<unknown[]>(), b: deferred<unknown[]>() };
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'get_audit_stats') return STATS;
      if (command === 'org_member_mirror_list') return [{ qf_user_id: 'acct-ana-0001', display_name: 'Ana Ruiz' }];
      if (command === 'get_audit_logs') return [row('1', 'patient', 'A'), row('2', 'patient', 'B'), row('3', 'patient', 'B')];
      if (command === 'get_audit_logs_by_entity') return answers[args?.entityId === 'A' ? 'a' : 'b'].promise;
      return null;
    });
    mount();
    fireEvent.click(await screen.findByRole('button', { name: 'History for patient A' }));
    fireEvent.click(screen.getAllByRole('button', { name: 'History for patient B' })[0]);
    await act(async () => answers.b.resolve([row('h1', 'patient', 'B', { actor_account_id: 'acct-ana-0001' })]));
    await screen.findAllByText('1 entry');
    await act(async () => answers.a.resolve([row('h2', 'patient', 'A', { username: 'late' }), row('h3', 'patient', 'A')]));
    // One panel under each of B's two rows, none under A's.
    const panels = screen.getAllByRole('region', { name: 'History for patient B' });
    expect(panels).toHaveLength(2);
    for (const panel of panels) {
      expect(within(panel).getByText('1 entry')).toBeTruthy();
      expect(within(panel).getByText('Ana Ruiz')).toBeTruthy();
    }
    expect(screen.queryByRole('region', { name: 'History for patient A' })).toBeNull();
    expect(screen.queryByText('late')).toBeNull();
    expect(screen.getAllByRole('button', { name: 'History for patient B' })[0].textContent).toBe('Close');

    // History of the open record again closes it.
    fireEvent.click(screen.getAllByRole('button', { name: 'History for patient B' })[1]);
    expect(screen.queryByRole('region', { name: 'History for patient B' })).toBeNull();
  });

  it('keeps the list usable when the summary and the roster fail, and offers a retry when the list fails', async () => {
    let listFails = true;
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'get_audit_stats') throw new Error('stats broke');
      if (command === 'org_member_mirror_list') throw new Error('roster broke');
      if (command === 'get_audit_logs') {
        if (listFails) throw new Error('list broke');
        return [row('1', 'mystery_table', null, { actor_account_id: '5f0c2a9e-77aa-4c1e' }), row('2', 'staff', 's1')];
      }
      return null;
    });
    mount();
    expect(await screen.findByText('The summary could not be loaded.')).toBeTruthy();
    expect(await screen.findByText('Could not load everything. What you see may be incomplete.')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Next' }) as HTMLButtonElement).disabled).toBe(true);

    listFails = false;
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    const table = await screen.findByRole('table');
    expect(within(table).getByText('mystery_table')).toBeTruthy();
    expect(within(table).getByText('5f0c2a9e')).toBeTruthy();
    expect(within(table).getByText('Automatic')).toBeTruthy();
    expect(within(table).getAllByText('2026-03-02 10:00:00')).toHaveLength(2);
    // Only the row with a record id offers its history.
    expect(within(table).getAllByRole('button')).toHaveLength(1);
    expect(within(table).getByRole('button', { name: 'History for member s1' })).toBeTruthy();
  });
});
