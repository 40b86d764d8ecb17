// @vitest-environment jsdom
// The chart's Billing tab reads the invoices of the patient shown, and only theirs.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { BillingTab } from './BillingTab';

const invokeMock = vi.mocked(invoke);

/** Each read of a patient's invoices waits until the test answers it. */
const pending: { patientId: string; answer: (numbers: string[]) => void; fail: (e: unknown) => void }[] = [];
const invoice = (number: string) => ({
  invoice: { id: number, invoice_number: number, issue_date: '2026-03-01', total: 100, amount_paid: 0, currency: 'MXN', status: 'issued' },
});

function tab(patientId: string) {
  return (
    <LanguageProvider>
      <MemoryRouter>
        <BillingTab patientId={patientId} />
      </MemoryRouter>
    </LanguageProvider>
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  pending.length = 0;
  invokeMock.mockReset();
  invokeMock.mockImplementation((command: string, args?: unknown) => {
    if (command !== 'get_invoices_by_patient') return Promise.reject(`Command ${command} not found`);
    const { patientId } = args as { patientId: string };
    return new Promise((resolve, reject) => {
      pending.push({ patientId, answer: (numbers) => resolve(numbers.map(invoice) as never), fail: reject });
    });
  });
});
afterEach(cleanup);

describe('patient billing tab', () => {
  it("never shows the previous patient's invoices when their answer comes after the current one's", async () => {
    const { rerender } = render(tab('ana'));
    rerender(tab('beto'));
    expect(pending.map((p) => p.patientId)).toEqual(['ana', 'beto']);
    await act(async () => pending[1].answer(['B-7']));
    expect(await screen.findByText('B-7')).toBeTruthy();
    await act(async () => pending[0].answer(['A-1']));
    expect(screen.queryByText('A-1')).toBeNull();
    expect(screen.getByText('B-7')).toBeTruthy();
  });

  it('says why the invoices are missing and reads them again on retry', async () => {
    render(tab('ana'));
    await act(async () => pending[0].fail('The database is locked'));
    expect(await screen.findByText('The database is locked')).toBeTruthy();
    await act(async () => screen.getByRole('button', { name: 'Retry' }).click());
    await act(async () => pending[1].answer(['A-1']));
    expect(await screen.findByText('A-1')).toBeTruthy();
    expect(screen.queryByText('The database is locked')).toBeNull();
  });
});
