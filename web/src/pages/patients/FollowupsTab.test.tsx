// @vitest-environment jsdom
// Assigning a new follow-up to oneself when one has no roster row yet.
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));
vi.mock('../../state/AuthProvider', () => ({
  useOptionalAuth: () => ({ user: { id: 'acct-1', email: 'lucia@example.com', firstName: 'Lucía', lastName: 'Mora' } }),
}));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { FollowupsTab } from './FollowupsTab';

const invokeMock = vi.mocked(invoke);
const calls = (command: string) => invokeMock.mock.calls.filter(([c]) => c === command);

/** The roster answers its first read (the tab's list) and fails the next ones. */
function core(rosterReadsThatAnswer: number) {
  let reads = 0;
  invokeMock.mockImplementation(async (command: string) => {
    if (command === 'get_staff_members') {
      reads += 1;
      if (reads > rosterReadsThatAnswer) throw 'The database is locked';
      return [] as never;
    }
    if (command === 'create_staff_member') return { id: 'staff-9', first_name: 'Lucía', last_name: 'Mora', email: 'lucia@example.com', is_active: 1 } as never;
    if (command === 'create_patient_followup') return { id: 'f1' } as never;
    throw `Command ${command} not found`;
  });
}

async function scheduleForSelf() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <FollowupsTab patientId="p1" followups={[]} onChanged={() => {}} />
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
  fireEvent.click(screen.getByRole('button', { name: 'New follow-up' }));
  fireEvent.change(screen.getByLabelText(/^Reason/), { target: { value: 'Check the healing' } });
  fireEvent.change(screen.getByLabelText(/^Due/), { target: { value: '2026-12-28T10:00' } });
  const assignee = screen.getByLabelText('Assign to') as HTMLSelectElement;
  await waitFor(() => expect(assignee.options.length).toBeGreaterThan(1));
  fireEvent.change(assignee, { target: { value: assignee.options[1].value } });
  await act(async () => fireEvent.submit(screen.getByRole('form', { name: 'New follow-up' })));
}

beforeEach(() => {
  setActiveLanguage('en');
  invokeMock.mockReset();
});
afterEach(cleanup);

describe('follow-up assigned to oneself', () => {
  it('makes the roster row once and assigns the follow-up to it', async () => {
    core(Infinity);
    await scheduleForSelf();
    await waitFor(() => expect(calls('create_patient_followup')).toHaveLength(1));
    expect(calls('create_staff_member')).toHaveLength(1);
    expect((calls('create_patient_followup')[0][1] as { input: { assigned_to_staff_id: string } }).input.assigned_to_staff_id).toBe('staff-9');
  });

  it('makes no roster row when the roster cannot be read, and says the follow-up was not created', async () => {
    core(1);
    await scheduleForSelf();
    expect(await screen.findByText('Could not create follow-up')).toBeTruthy();
    expect(calls('create_staff_member')).toHaveLength(0);
    expect(calls('create_patient_followup')).toHaveLength(0);
  });
});
