// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryRouter } from 'react-router';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { BrandingProvider } from '../../state/BrandingProvider';
import { BillingPage } from './BillingPage';
import type { LedgerAnswer } from './ledger';
import type { LedgerRow } from '../../lib/types/billing';

const invokeMock = vi.mocked(invoke);

function row(n: number): LedgerRow {
  const number = `INV-${String(n).padStart(4, '0')}`;
  return {
    invoice: {
      id: number,
      invoice_number: number,
      patient_id: 'p1',
      appointment_id: null,
      status: 'sent',
      issue_date: '2025-03-14',
      due_date: null,
      subtotal: 40,
      tax_rate: 0,
      tax_amount: 0,
      discount_amount: 0,
      total: 40,
      amount_paid: 0,
      notes: null,
      tax_base: null,
      currency: 'MXN',
      tax_rounding: 'nearest',
      created_at: '',
      updated_at: '',
    },
    patient_name: 'Ana Ruiz',
    items: [],
    payments: [],
    balance_due: 40,
    materials_diverged: false,
    collected: 0,
    held_cash: 0,
  };
}

const totals = (amount: number) => [{ currency: 'MXN', amount }];

/** A ledger of 5,000 invoices that the core pages and filters; "ruiz" keeps 30. */
function ledger(args: Record<string, unknown>): LedgerAnswer {
  const matching = args.search === 'ruiz' ? 30 : 5000;
  const offset = Number(args.offset ?? 0);
  const count = Math.max(0, Math.min(Number(args.limit), matching - offset));
  const summary = (n: number) => ({ billed: totals(40 * n), collected: totals(0), outstanding: totals(40 * n), credit: totals(0), live_collected: totals(0) });
  return {
    rows: Array.from({ length: count }, (_, i) => row(offset + i + 1)),
    matching,
    counts: { total: 5000, drafts: 0, pending: 5000, paid: 0, cancelled: 0 },
    all: summary(5000),
    shown: summary(matching),
    duplicates: [['INV-0007', 'INV-0008']],
    cancelled_with_money: [],
    removed_cancelled_with_money: [],
    methods: [],
  };
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (command === 'get_invoice_ledger') return ledger(args) as never;
    if (command === 'get_services') return [] as never;
    throw `Command ${command} not found`;
  });
});
afterEach(() => cleanup());

function page() {
  return render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <BrandingProvider>
            <MemoryRouter initialEntries={['/billing']}>
              <BillingPage />
            </MemoryRouter>
          </BrandingProvider>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

const asks = () => invokeMock.mock.calls.filter((c) => c[0] === 'get_invoice_ledger').map((c) => c[1] as Record<string, unknown>);

describe('billing page', () => {
  it('reads one page of the ledger with the counts of all of it, and the next page when asked', async () => {
    page();
    await screen.findByText('INV-0001');
    expect(screen.getAllByRole('row')).toHaveLength(26);
    expect(screen.getByText(/Showing\s+5000 \/ 5000/)).toBeTruthy();
    expect(screen.getByText(/INV-0007 \/ INV-0008/)).toBeTruthy();
    expect(asks()).toEqual([expect.objectContaining({ limit: 25, offset: 0, search: '', status: 'all' })]);
    expect(invokeMock.mock.calls.some((c) => c[0] === 'get_invoices' || c[0] === 'get_patients')).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: /next/i }));
    await screen.findByText('INV-0026');
    expect(asks().at(-1)).toEqual(expect.objectContaining({ limit: 25, offset: 25 }));
  });

  it('asks the core with the search once typing pauses, from the first page', async () => {
    page();
    await screen.findByText('INV-0001');
    fireEvent.click(screen.getByRole('button', { name: /next/i }));
    await screen.findByText('INV-0026');
    const search = screen.getByRole('searchbox', { name: 'Search by invoice number or patient' });
    for (const text of ['r', 'ru', 'rui', 'ruiz']) fireEvent.change(search, { target: { value: text } });
    await waitFor(() => expect(screen.getByText(/Showing\s+30 \/ 5000/)).toBeTruthy());
    const searched = asks().filter((a) => a.search !== '');
    expect(searched).toEqual([expect.objectContaining({ search: 'ruiz', offset: 0 })]);
    expect(screen.getByText('INV-0001')).toBeTruthy();
  });
});
