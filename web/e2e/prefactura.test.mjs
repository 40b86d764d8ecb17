// Saving a sample invoice's fiscal pre-invoice from the invoice details
// dialog, through the save dialog, against the real core; the file must hold
// the core's document unchanged, indented by two spaces.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('pre-invoice export against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let folder;
  let dialogScript;
  let invoice;
  const pageErrors = [];
  const answerSave = (path) => writeFileSync(dialogScript, JSON.stringify([{ kind: 'save', result: path }]));
  const notices = (region = 'Notifications') => page.getByRole('region', { name: region });
  const toast = (text, region) => notices(region).getByText(text, { exact: true }).first();
  const dismissNotices = async () => {
    const buttons = notices().getByRole('button');
    while ((await buttons.count()) > 0) await buttons.first().click();
  };
  const openDetails = async (search, view) => {
    await page.getByLabel(search).fill(invoice.invoice_number);
    // The list answers the search after a pause; until then the invoice's
    // row sits among the others and moves when the answer arrives, so the
    // click waits for the list to hold only the rows the search found.
    const rows = page.getByRole('row').filter({ has: page.getByRole('button', { name: view }) });
    for (let i = 0; i < 300; i += 1) {
      const shown = await rows.count();
      if (shown > 0 && shown === (await rows.filter({ hasText: invoice.invoice_number }).count())) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    await rows.filter({ hasText: invoice.invoice_number }).getByRole('button', { name: view }).click();
    const details = page.getByRole('dialog').filter({ hasText: invoice.invoice_number });
    await details.waitFor();
    return details;
  };

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvenora-prefactura-'));
    dialogScript = join(folder, 'answers.json');
    writeFileSync(dialogScript, '[]');
    run = await startSignedIn({ env: { TALVENORA_DIALOG_SCRIPT: dialogScript } });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_sample_data', {});
    const ledger = await invokeInPage(page, 'get_invoices', {});
    invoice = ledger.map((r) => r.invoice).find((i) => i.invoice_number && i.status !== 'cancelled');
    assert.ok(invoice, 'sample data holds an invoice');
  });

  after(async () => {
    await run?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('saves the pre-invoice under the chosen path with the core document unchanged', async () => {
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Billing' }).click();
    await page.getByRole('heading', { name: 'Billing & Invoices', level: 1 }).waitFor({ timeout: 15_000 });
    const details = await openDetails('Search by invoice number or patient', 'View');
    const target = join(folder, `prefactura_${invoice.invoice_number}.json`);
    answerSave(target);
    await details.getByRole('button', { name: 'Export CFDI pre-factura' }).click();
    await toast('Pre-factura exported').waitFor({ timeout: 15_000 });
    await notices().getByText(`prefactura_${invoice.invoice_number}.json`).waitFor();
    await page.screenshot({ path: screenshotPath('billing-prefactura-exported'), fullPage: true });

    const expected = await invokeInPage(page, 'export_invoice_prefactura', { invoiceId: invoice.id });
    assert.equal(expected.tipo, 'prefactura-cfdi-4.0');
    assert.equal(readFileSync(target, 'utf8'), JSON.stringify(expected, null, 2));
  });

  it('writes nothing when the save dialog is cancelled', async () => {
    await dismissNotices();
    const details = page.getByRole('dialog').filter({ hasText: invoice.invoice_number });
    const target = join(folder, 'never-written.json');
    writeFileSync(dialogScript, JSON.stringify([{ kind: 'save', result: null }]));
    await details.getByRole('button', { name: 'Export CFDI pre-factura' }).click();
    // The scripted answer is used up once the dialog is asked; nothing may follow.
    for (let i = 0; i < 50 && readFileSync(dialogScript, 'utf8').trim() !== '[]'; i += 1) await new Promise((r) => setTimeout(r, 100));
    assert.equal(readFileSync(dialogScript, 'utf8').trim(), '[]');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await toast('Pre-factura exported').count(), 0);
    assert.equal(existsSync(target), false);
    await details.getByRole('button', { name: 'Close' }).click();
  });

  it('offers the export in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL('/billing', page.url()).href);
    await page.getByRole('heading', { name: 'Facturación', level: 1 }).waitFor({ timeout: 15_000 });
    const details = await openDetails('Buscar por número de factura o paciente', 'Ver');
    const target = join(folder, 'es.json');
    answerSave(target);
    await details.getByRole('button', { name: 'Exportar prefactura CFDI' }).click();
    await toast('Prefactura exportada', 'Notificaciones').waitFor({ timeout: 15_000 });
    assert.ok(existsSync(target));
    await page.screenshot({ path: screenshotPath('billing-prefactura-es'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
