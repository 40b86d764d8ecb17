// The billing page against the real core after sample data: create an
// invoice from a patient's pending visits, mark it sent, take two payments,
// void one, cancel, delete, see it on the chart, and read the page in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('billing against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let patientId;
  let invoice;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_sample_data', {});
    // A patient with a completed, unbilled visit that carries a fee.
    const patients = await invokeInPage(page, 'get_patients', {});
    for (const p of patients) {
      const pending = await invokeInPage(page, 'get_pending_billing_for_patient', { patientId: p.id });
      if (pending.some((v) => v.service_fee > 0)) {
        patientId = p.id;
        break;
      }
    }
    assert.ok(patientId, 'sample data has a visit waiting for an invoice');
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = (name) => page.getByRole('dialog').filter({ has: page.getByRole('heading', { name }) });
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true }).first();
  const confirmDialog = () => page.getByRole('alertdialog');
  // Notices stack over the dialog's corner; clear them before a screenshot.
  const dismissNotices = async () => {
    const buttons = page.getByRole('region', { name: 'Notifications' }).getByRole('button');
    while ((await buttons.count()) > 0) await buttons.first().click();
  };
  const reread = async () => (await invokeInPage(page, 'get_invoice', { id: invoice.id })).invoice;
  /** Whether the element lies wholly inside the window. */
  const inView = async (locator) => {
    const box = await locator.boundingBox();
    const size = page.viewportSize();
    return !!box && box.y >= 0 && box.x >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
  };
  // Medium dates: numeric year, short month, numeric day.
  const MEDIUM_EN = /^[A-Z][a-z]{2} \d{1,2}, \d{4}$/;
  const MEDIUM_ES = /^\d{1,2} [a-z]{3}\.? \d{4}$/;

  it('shows the ledger of the sample invoices', async () => {
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Billing' }).click();
    await page.getByRole('heading', { name: 'Billing & Invoices', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Billing & Invoices' }).first().waitFor();
    assert.ok((await page.getByRole('row').count()) > 1);
    await page.screenshot({ path: screenshotPath('billing-ledger'), fullPage: true });
  });

  it('creates an invoice from the pending visits of a patient', async () => {
    await page.goto(new URL(`/billing?patient=${patientId}&action=new`, page.url()).href);
    const create = dialog('Create Invoice');
    await create.waitFor({ timeout: 15_000 });
    await create.getByRole('button', { name: 'Fill pending services' }).click();
    await toast('Pending services added').waitFor();
    const descriptions = await create.getByLabel('Description').evaluateAll((inputs) => inputs.map((i) => i.value));
    assert.ok(descriptions.length >= 1 && descriptions.every((d) => d.length > 0));
    await dismissNotices();
    await page.screenshot({ path: screenshotPath('billing-create') });
    // The totals and the actions stay in view at 1280x800 and at 200 % zoom
    // (the same layout as a 640x400 window); the lines scroll instead.
    for (const size of [{ width: 1280, height: 800 }, { width: 640, height: 400 }]) {
      await page.setViewportSize(size);
      for (const part of [create.getByTestId('create-total'), create.getByRole('button', { name: 'Create Invoice' }), create.getByRole('button', { name: 'Cancel' })]) {
        assert.ok(await inView(part), `${await part.textContent()} is out of view at ${size.width}x${size.height}`);
      }
    }
    await page.screenshot({ path: screenshotPath('billing-create-zoom200') });
    // The backdrop covers the whole window, the page's top bar included.
    assert.equal(await page.evaluate(() => !!document.elementFromPoint(320, 4)?.closest('header')), false);
    await page.setViewportSize({ width: 1280, height: 800 });
    await create.getByRole('button', { name: 'Create Invoice' }).click();
    await toast('Invoice Created').waitFor();
    await create.waitFor({ state: 'detached' });
    const mine = await invokeInPage(page, 'get_invoices_by_patient', { patientId });
    invoice = mine.map((r) => r.invoice).sort((a, b) => b.created_at.localeCompare(a.created_at))[0];
    assert.equal(invoice.status, 'draft');
    assert.ok(invoice.total > 0);
  });

  it('marks it sent, takes two payments and voids one', async () => {
    await page.getByLabel('Search by invoice number or patient').fill(invoice.invoice_number);
    await page.getByRole('row').filter({ hasText: invoice.invoice_number }).getByRole('button', { name: 'View' }).click();
    const details = page.getByRole('dialog').filter({ hasText: invoice.invoice_number });
    await details.getByRole('button', { name: 'Mark as Sent' }).click();
    await toast('Invoice Finalized').waitFor();
    assert.equal((await reread()).status, 'sent');

    const half = Math.floor(invoice.total * 50) / 100;
    for (const amount of [half, Math.round((invoice.total - half) * 100) / 100]) {
      await details.getByRole('button', { name: 'Record Payment' }).click();
      const pay = dialog('Record Payment');
      await pay.getByLabel('Amount').fill(String(amount));
      await pay.getByLabel('Payment Method').selectOption('card');
      await pay.getByRole('button', { name: 'Pay' }).click();
      await pay.waitFor({ state: 'detached' });
    }
    assert.equal((await reread()).status, 'paid');
    await details.getByText('Payment History').waitFor();
    const dates = await details.evaluate((root) => root.innerText);
    assert.doesNotMatch(dates, /\d{4}-\d{2}-\d{2}/, 'a raw date is shown');
    assert.match(dates, /Issue Date: [A-Z][a-z]{2} \d{1,2}, \d{4}/);
    assert.match(dates, /- [A-Z][a-z]{2} \d{1,2}, \d{4}/, 'the payment history shows medium dates');
    for (const button of [details.getByRole('button', { name: 'Close' }), details.getByRole('button', { name: 'Print' })]) {
      assert.ok(await inView(button));
    }
    const ledgerDate = (await page.getByRole('row').filter({ hasText: invoice.invoice_number }).getByRole('cell').nth(2).innerText()).trim();
    assert.match(ledgerDate, MEDIUM_EN);
    await dismissNotices();
    await page.screenshot({ path: screenshotPath('billing-paid'), fullPage: true });

    await details.getByRole('button', { name: 'Void' }).first().click();
    await confirmDialog().getByRole('button', { name: 'Void' }).click();
    await toast('Payment Voided').waitFor();
    assert.equal((await reread()).status, 'partial');
  });

  it('refuses to cancel while paid, then cancels once the payments are voided', async () => {
    const details = page.getByRole('dialog').filter({ hasText: invoice.invoice_number });
    await details.getByRole('button', { name: 'Cancel invoice' }).click();
    await toast('This invoice has payments').waitFor();
    await details.getByRole('button', { name: 'Void' }).first().click();
    await confirmDialog().getByRole('button', { name: 'Void' }).click();
    await toast('Payment Voided').waitFor();
    await details.getByRole('button', { name: 'Cancel invoice' }).click();
    await confirmDialog().getByRole('button', { name: 'Cancel invoice' }).click();
    await toast('Invoice cancelled').waitFor();
    assert.equal((await reread()).status, 'cancelled');
    await details.getByRole('button', { name: 'Close' }).click();
  });

  it('deletes a draft invoice', async () => {
    const made = await invokeInPage(page, 'create_invoice', {
      input: { patient_id: patientId, items: [{ description: 'Radiografía', quantity: 1, unit_price: 12.5 }], tax_rate: 0 },
    });
    await page.reload();
    await page.getByLabel('Search by invoice number or patient').fill(made.invoice_number);
    await page.getByRole('row').filter({ hasText: made.invoice_number }).getByRole('button', { name: 'View' }).click();
    const details = page.getByRole('dialog').filter({ hasText: made.invoice_number });
    await details.getByRole('button', { name: 'Delete' }).click();
    await confirmDialog().getByRole('button', { name: 'Delete' }).click();
    await toast('Invoice Deleted').waitFor();
    await assert.rejects(invokeInPage(page, 'get_invoice', { id: made.id }));
  });

  it('lists the invoice on the chart Billing tab', async () => {
    await page.goto(new URL(`/patients/${patientId}?tab=billing`, page.url()).href);
    await page.getByRole('link', { name: invoice.invoice_number }).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('billing-chart-tab'), fullPage: true });
  });

  it('reads in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL('/billing', page.url()).href);
    await page.getByRole('heading', { name: 'Facturación', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByText('Total de facturas').waitFor();
    await page.screenshot({ path: screenshotPath('billing-ledger-es'), fullPage: true });
    await page.getByRole('button', { name: 'Nueva factura' }).first().click();
    await page.getByRole('dialog').getByRole('button', { name: 'Llenar servicios pendientes' }).waitFor();
    await page.screenshot({ path: screenshotPath('billing-create-es'), fullPage: true });
    await page.keyboard.press('Escape');
    await page.getByRole('row').filter({ hasText: invoice.invoice_number }).first().waitFor();
    await page.getByLabel('Buscar por número de factura o paciente').fill(invoice.invoice_number);
    await page.getByRole('row').filter({ hasText: invoice.invoice_number }).getByRole('button', { name: 'Ver' }).click();
    await page.getByRole('dialog').getByText('Fecha de emisión', { exact: false }).waitFor();
    const ledgerDate = (await page.getByRole('row').filter({ hasText: invoice.invoice_number }).getByRole('cell').nth(2).innerText()).trim();
    assert.match(ledgerDate, MEDIUM_ES);
    assert.match(await page.getByRole('dialog').innerText(), /Fecha de emisión: \d{1,2} [a-z]{3}\.? \d{4}/);
    await page.screenshot({ path: screenshotPath('billing-details-es'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
