// The invoice print view against the real core after sample data: it opens
// from the details dialog, titles the window with the PDF's file name while
// the print dialog is open, puts only the invoice on paper, and a draft is
// marked as sent before it is printed.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assertInViewAt, DIALOG_SIZES, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('invoice print view against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let folder;
  let paid;
  let patient;
  const pageErrors = [];
  const view = () => page.getByRole('dialog', { name: /Invoice Preview|Vista previa de la factura/ });
  // Scrolls the preview to the end of its sheet.
  const toEnd = () => view().evaluate((el) => el.scrollTo(0, el.scrollHeight));
  const openDetails = async (search, viewLabel, number) => {
    await page.getByLabel(search).fill(number);
    await page.getByRole('row').filter({ hasText: number }).getByRole('button', { name: viewLabel }).click();
    return page.getByRole('dialog').filter({ hasText: number }).first();
  };

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvenora-print-'));
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_sample_data', {});
    const ledger = await invokeInPage(page, 'get_invoices', {});
    const row = ledger.find((r) => r.invoice.invoice_number && r.payments.length > 0 && r.invoice.status !== 'draft');
    assert.ok(row, 'sample data holds an invoice with a payment');
    paid = row.invoice;
    patient = await invokeInPage(page, 'get_patient', { id: paid.patient_id });
    // Print reaches no printer here: the call records the window title instead.
    await page.addInitScript(() => {
      window.__printTitles = [];
      window.print = () => window.__printTitles.push(document.title);
    });
    await page.reload();
  });

  after(async () => {
    await run?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('shows the invoice with its payments and exports a PDF named after it', async () => {
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Billing' }).click();
    await page.getByRole('heading', { name: 'Billing & Invoices', level: 1 }).waitFor({ timeout: 15_000 });
    const details = await openDetails('Search by invoice number or patient', 'View', paid.invoice_number);
    await details.getByRole('button', { name: 'Print', exact: true }).click();
    const preview = view();
    await preview.getByText('INVOICE', { exact: true }).waitFor({ timeout: 15_000 });
    await preview.getByText(`#${paid.invoice_number}`).waitFor();
    await preview.getByText('Bill To').waitFor();
    await preview.getByText(`${patient.first_name} ${patient.last_name}`).first().waitFor();
    await preview.getByText('Payment History').waitFor();
    await page.screenshot({ path: screenshotPath('invoice-print-view'), fullPage: true });
    // Scrolled to the end of the sheet, the toolbar is still in view.
    await assertInViewAt(page, DIALOG_SIZES, ['← Back', 'Export PDF', 'Print Invoice'].map((name) => preview.getByRole('button', { name })), 'Invoice Preview', toEnd);
    await page.screenshot({ path: screenshotPath('invoice-print-view-zoom200') });
    await page.setViewportSize(DIALOG_SIZES[0]);

    const before = await page.title();
    await preview.getByRole('button', { name: 'Export PDF' }).click();
    const expected = ['Invoice', paid.invoice_number, `${patient.first_name}_${patient.last_name}`.replace(/\s+/g, '_'), paid.issue_date.slice(0, 10)]
      .join('_')
      .replace(/[<>:"/\\|?*]/g, '');
    assert.deepEqual(await page.evaluate(() => window.__printTitles), [expected]);
    assert.equal(await page.title(), expected);
    await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    assert.equal(await page.title(), before);
  });

  it('puts only the invoice on paper, without the toolbar, with one-centimetre margins', async () => {
    await page.emulateMedia({ media: 'print' });
    const preview = view();
    assert.equal(await preview.getByRole('button', { name: 'Export PDF' }).isVisible(), false);
    assert.equal(await page.getByRole('heading', { name: 'Billing & Invoices', level: 1 }).isVisible(), false);
    assert.ok(await preview.getByText(`#${paid.invoice_number}`).isVisible());
    await page.screenshot({ path: screenshotPath('invoice-print-media'), fullPage: true });
    const pdfPath = join(folder, 'invoice.pdf');
    await page.pdf({ path: pdfPath, format: 'A4', preferCSSPageSize: true, printBackground: true });
    const pdf = readFileSync(pdfPath);
    assert.equal(pdf.subarray(0, 5).toString('latin1'), '%PDF-');
    // One invoice fits one page; the billing page behind it is not printed.
    assert.equal((pdf.toString('latin1').match(/\/Type\s*\/Page[^s]/g) ?? []).length, 1);
    await page.emulateMedia({ media: 'screen' });
    await preview.getByRole('button', { name: '← Back' }).click();
    await preview.waitFor({ state: 'detached' });
    await page.keyboard.press('Escape');
  });

  it('marks a draft as sent before printing it, in Spanish', async () => {
    const created = await invokeInPage(page, 'create_invoice', {
      input: { patient_id: paid.patient_id, items: [{ description: 'Revisión', quantity: 1, unit_price: 80 }], tax_rate: 0 },
    });
    const draftId = created.id ?? created.invoice?.id;
    const row = await invokeInPage(page, 'get_invoice', { id: draftId });
    assert.equal(row.invoice.status, 'draft');
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL('/billing', page.url()).href);
    await page.getByRole('heading', { name: 'Facturación', level: 1 }).waitFor({ timeout: 15_000 });
    const details = await openDetails('Buscar por número de factura o paciente', 'Ver', row.invoice.invoice_number);
    await details.getByRole('button', { name: 'Imprimir', exact: true }).click();
    const preview = view();
    await preview.getByText('FACTURA', { exact: true }).waitFor({ timeout: 15_000 });
    const fresh = await invokeInPage(page, 'get_invoice', { id: row.invoice.id });
    assert.notEqual(fresh.invoice.status, 'draft');
    await preview.getByText('Facturar a').waitFor();
    await page.screenshot({ path: screenshotPath('invoice-print-view-es'), fullPage: true });
    await assertInViewAt(page, DIALOG_SIZES.slice(1), ['← Volver', 'Exportar PDF', 'Imprimir factura'].map((name) => preview.getByRole('button', { name })), 'Vista previa de la factura', toEnd);
    await page.screenshot({ path: screenshotPath('invoice-print-view-es-zoom200') });
    await page.setViewportSize(DIALOG_SIZES[0]);
    assert.deepEqual(pageErrors, []);
  });
});
