// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SyncedDataContext, type SyncedDataService } from '../../state/SyncedData';
import type { LabCase } from './dental.service';
import { LabRecallSection } from './LabRecallSection';

const invokeMock = vi.mocked(invoke);
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command).map(([, a]) => a);

const CASE: LabCase = {
  id: 'c1', patient_id: 'p1', appointment_id: null, case_type: 'crown', lab_vendor: 'Acme Lab', sent_at: '2030-01-02',
  due_at: '2030-01-20', received_at: null, status: 'sent', cost: 300, note: 'shade A2',
};

let cases: LabCase[];
let sync: SyncedDataService;

function mount() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <SyncedDataContext.Provider value={sync}>
            <LabRecallSection patientId="p1" />
          </SyncedDataContext.Provider>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date(2030, 7, 31, 10, 0, 0));
  cases = [CASE];
  sync = { onRemoteChange: () => () => {}, isSyncEnabled: () => false, localPeerCount: () => 0, isLocalLeader: () => false };
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (command === 'get_lab_cases') return cases as never;
    if (command === 'get_patient_recare') return [] as never;
    if (command === 'upsert_lab_case') {
      const input = args!.input as Partial<LabCase>;
      // The core replaces every field of the case with what it is sent.
      const row = { ...CASE, appointment_id: null, sent_at: null, due_at: null, received_at: null, cost: null, note: null, ...input } as LabCase;
      cases = [row];
      return row as never;
    }
    if (command === 'upsert_recare') return { id: 'r1', ...(args!.input as object) } as never;
    throw `Command ${command} not found`;
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('lab cases and recall section', () => {
  it('changes a status without losing the cost, dates or note of the case', async () => {
    mount();
    const status = await screen.findByRole('combobox', { name: 'Status: Crown · Acme Lab' });
    fireEvent.change(status, { target: { value: 'received' } });
    await waitFor(() => expect(calls('upsert_lab_case')).toHaveLength(1));
    expect(calls('upsert_lab_case')[0]).toEqual({ input: { ...CASE, status: 'received' } });
    await waitFor(() => expect(cases[0]).toMatchObject({ status: 'received', cost: 300, note: 'shade A2', due_at: '2030-01-20' }));
  });

  it('keeps an edited due date across interval changes until the recall is added', async () => {
    mount();
    const due = (await screen.findByLabelText('Next due')) as HTMLInputElement;
    expect(due.value).toBe('02/28/2031');
    fireEvent.change(screen.getByLabelText('Interval (months)'), { target: { value: '3' } });
    expect(due.value).toBe('11/30/2030');
    fireEvent.change(due, { target: { value: '12/15/2030' } });
    fireEvent.change(screen.getByLabelText('Interval (months)'), { target: { value: '12' } });
    expect(due.value).toBe('12/15/2030');
    const recall = within(screen.getByRole('region', { name: 'Recall' }));
    fireEvent.click(recall.getByRole('button', { name: 'Add' }));
    await screen.findByText('Recall scheduled');
    expect(calls('upsert_recare')).toEqual([
      { input: { patient_id: 'p1', recare_type: 'hygiene', interval_months: 12, next_due_at: '2030-12-15', is_active: true } },
    ]);
    expect(due.value).toBe('08/31/2031');
  });
});
