// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), commandNames: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { invoicePdfFileName, printUnderTitle } from './invoicePrint';
import { InvoiceDetailsDialog } from './InvoiceDetailsDialog';
import { InvoicePrintView, PRINTING_CLASS } from './InvoicePrintView';

const invokeMock = vi.mocked(invoke);

describe('PDF file name', () => {
  const invoice = { invoice_number: 'INV-0007', issue_date: '2026-03-15T10:00:00Z' };
  it.each([
    ['parts joined, blanks in names become one underscore', invoice, { first_name: 'Ana  María', last_name: 'de la Cruz' }, 'Invoice_INV-0007_Ana_María_de_la_Cruz_2026-03-15'],
    ['characters no file name may hold are removed', { invoice_number: 'A/B:C*?', issue_date: '2026-03-15' }, { first_name: 'J<o>e', last_name: '"Q|\\"' }, 'Invoice_ABC_Joe_Q_2026-03-15'],
    ['empty parts are left out', { invoice_number: '', issue_date: '' }, { first_name: '', last_name: 'Ruiz' }, 'Invoice_Ruiz'],
    ['no patient', invoice, null, 'invoice'],
    ['no invoice', null, { first_name: 'Ana', last_name: 'Ruiz' }, 'invoice'],
  ])('%s', (_case, inv, patient, expected) => {
    expect(invoicePdfFileName(inv, patient)).toBe(expected);
  });
});

describe('printing under the file name', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.title = 'Talvenora';
  });
  afterEach(() => vi.useRealTimers());

  it('titles the window while the dialog is open and restores the title after printing', () => {
    const seen: string[] = [];
    vi.spyOn(window, 'print').mockImplementation(() => void seen.push(document.title));
    printUnderTitle('Invoice_7');
    expect(seen).toEqual(['Invoice_7']);
    window.dispatchEvent(new Event('afterprint'));
    expect(document.title).toBe('Talvenora');
  });

  it('restores the title after 30 seconds when printing never reports its end, and only once', () => {
    vi.spyOn(window, 'print').mockImplementation(() => {});
    printUnderTitle('Invoice_8');
    vi.advanceTimersByTime(29_999);
    expect(document.title).toBe('Invoice_8');
    vi.advanceTimersByTime(1);
    expect(document.title).toBe('Talvenora');
    document.title = 'Changed later';
    window.dispatchEvent(new Event('afterprint'));
    expect(document.title).toBe('Changed later');
  });
});

const ROW = {
  invoice: {
    id: 'inv-1',
    invoice_number: 'INV-0001',
    patient_id: 'p1',
    appointment_id: null,
    status: 'partial',
    issue_date: '2026-03-15',
    due_date: null,
    subtotal: 100,
    tax_rate: 0,
    tax_amount: 16,
    discount_amount: 0,
    total: 116,
    amount_paid: 50,
    notes: null,
    tax_base: 'pre_discount',
    currency: 'USD',
    tax_rounding: 'nearest',
    created_at: '',
    updated_at: '',
  },
  patient_name: 'Ana Ruiz',
  items: [{ id: 'it1', invoice_id: 'inv-1', description: 'Cleaning', quantity: 1, unit_price: 100, total: 100, item_type: null, reference_id: null, created_at: '' }],
  payments: [{ id: 'pay1', invoice_id: 'inv-1', amount: 50, payment_method: 'card', payment_date: '2026-03-16', reference_number: 'R-9', notes: null, idempotency_key: null, created_at: '' }],
  balance_due: 66,
  materials_diverged: false,
};
const PATIENT = { id: 'p1', first_name: 'Ana', last_name: 'Ruiz', address: 'Calle 1', city: 'Puebla', postal_code: '72000', email: null, phone: null, id_type: null, id_number: 'RUAA800101' };

function core(branding: Record<string, unknown>, failing?: string) {
  invokeMock.mockImplementation(async (command: string) => {
    if (failing === command) throw 'Database is locked';
    if (command === 'get_invoice') return ROW;
    if (command === 'get_branding') return { practice_name: 'sonrisa', primary_color: '#2563eb', ...branding };
    if (command === 'get_patient') return PATIENT;
    throw `Command ${command} not found`;
  });
}

function view() {
  return render(
    <LanguageProvider>
      <InvoicePrintView invoiceId="inv-1" onClose={() => {}} />
    </LanguageProvider>,
  );
}

describe('InvoicePrintView', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('language', 'en');
    setActiveLanguage('en');
    invokeMock.mockReset();
  });
  afterEach(cleanup);

  it('prints the letterhead, the bill-to block, the derived tax rate, payments and the balance band', async () => {
    core({ invoice_thank_you: '', default_tax_name: '  IVA ', tax_id: 'SON010101AAA' });
    view();
    const printed = await screen.findByTestId('printed-invoice');
    expect(document.body.classList.contains(PRINTING_CLASS)).toBe(true);
    expect(printed.querySelector('[aria-hidden="true"]')?.textContent).toBe('S'); // the logo square holds the initial
    expect(screen.getByText('Tax ID: SON010101AAA')).toBeTruthy();
    expect(screen.getByText('Calle 1, Puebla, 72000')).toBeTruthy();
    expect(screen.getByText('Tax ID: RUAA800101')).toBeTruthy();
    expect(screen.getByText('IVA (16%)')).toBeTruthy();
    expect(screen.getByText('PARTIAL')).toBeTruthy();
    expect(screen.getByText('Balance Due')).toBeTruthy();
    expect(screen.getByText(/March 16, 2026 via/)).toBeTruthy();
    expect(screen.getByText('Thank you for your business!')).toBeTruthy();
  });

  it('prints no thank-you line when the branding holds none', async () => {
    core({ invoice_thank_you: null });
    view();
    await screen.findByTestId('printed-invoice');
    expect(screen.queryByText('Thank you for your business!')).toBeNull();
  });

  it('says the invoice could not be loaded, with the reason, when a read fails', async () => {
    core({}, 'get_patient');
    view();
    expect(await screen.findByText('Failed to load invoice')).toBeTruthy();
    expect(screen.getByText('Database is locked')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Export PDF' })).toHaveProperty('disabled', true);
  });
});

describe('printing from the details dialog', () => {
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem('language', 'en');
    setActiveLanguage('en');
    invokeMock.mockReset();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(cleanup);

  const draft = { ...ROW, invoice: { ...ROW.invoice, status: 'draft', amount_paid: 0 }, payments: [] };

  function details(finalizeWorks: boolean) {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'finalize_invoice') {
        if (!finalizeWorks) throw 'Only a draft invoice can be finalized';
        return null;
      }
      if (command === 'get_invoice') return finalizeWorks ? { ...draft, invoice: { ...draft.invoice, status: 'sent' } } : draft;
      throw `Command ${command} not found`;
    });
    const actions = { fail: vi.fn(), reload: vi.fn(), changed: vi.fn(), removed: vi.fn(), pay: vi.fn(), print: vi.fn(), close: vi.fn() };
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <InvoiceDetailsDialog row={draft} canEdit actions={actions} escape />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Print' }));
    return actions;
  }

  it('marks a draft as sent, then opens the print view', async () => {
    const actions = details(true);
    await waitFor(() => expect(actions.print).toHaveBeenCalledWith('inv-1'));
    expect(invokeMock.mock.calls.map((c) => c[0])).toContain('finalize_invoice');
  });

  it('opens no print view when the draft could not be marked as sent', async () => {
    const actions = details(false);
    await waitFor(() => expect(actions.fail).toHaveBeenCalledWith('Only a draft invoice can be finalized'));
    expect(actions.print).not.toHaveBeenCalled();
  });
});
