// Billing a treatment plan against the real core, as a Spanish-speaking
// dentist does it: findings charted on the odontogram, a plan item made from
// each, three approved and one left planned, one press of "Crear factura",
// and the invoice opened from the notice with the plan's lines. The same
// items are never billed twice, a refusal from the core reaches the page in
// Spanish, and the Dental report counts what the plan billed. The same in
// English at the end, for the screenshots of both languages.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { controlsUnderNotices, dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('billing a treatment plan', { skip: skip ?? false }, () => {
  let run;
  let page;
  let patientId;
  let invoiceNumber;
  const pageErrors = [];
  const billRequests = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/bill_treatment_items')) billRequests.push(JSON.parse(request.postData() ?? '{}'));
    });
    await call(page, 'save_practice_profile', { specialties: ['dental'], toothNumbering: 'fdi' });
    await call(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['dental'] });
    await call(page, 'save_branding', { branding: { default_currency: 'MXN', default_tax_rate: 16 } });
    const created = await call(page, 'create_patient', { input: { first_name: 'Lucía', last_name: 'Fernández', date_of_birth: '1985-07-12' } });
    patientId = created.id;
    for (const [name, cost] of [
      ['Resina compuesta', 850],
      ['Endodoncia', 3200],
      ['Corona de zirconio', 5400],
      ['Limpieza dental', 600],
    ]) {
      await call(page, 'upsert_dental_procedure', { input: { name, default_cost: cost } });
    }
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL(`/odontogram?patient=${patientId}`, page.url()).href);
    await page.getByRole('heading', { name: 'Odontograma', level: 1 }).waitFor({ timeout: 15_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const notices = () => page.getByRole('region', { name: /^(Notificaciones|Notifications)$/ });
  const chart = () => page.getByRole('region', { name: 'Odontograma' });
  const plan = () => page.getByRole('region', { name: /^(Plan de tratamiento|Treatment plan)$/ });
  const tooth = (n) => chart().locator(`button[data-tooth="${n}"]`);
  const panel = (n) => chart().getByRole('region', { name: `Diente ${n}` });
  const billButton = () => plan().getByRole('button', { name: /^(Crear factura|Create invoice)/ });
  const items = () => call(page, 'get_treatment_items', { patientId });
  /** Waits until the button reads `text` (the count is drawn after the reload a change causes). */
  const billButtonReads = (text) =>
    page.waitForFunction(
      (want) => [...document.querySelectorAll('button')].some((b) => b.textContent?.trim() === want),
      text,
      { timeout: 10_000 },
    );
  /** Waits for a notice to have slid in, so that a screenshot shows it as people see it. */
  const settled = (locator) => locator.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
  const approve = async (label) => {
    await plan().getByLabel(`Estado: ${label}`).selectOption('approved');
    await page.waitForFunction(
      (select) => select.value === 'approved',
      await plan().getByLabel(`Estado: ${label}`).elementHandle(),
      { timeout: 10_000 },
    );
  };

  it('charts three findings and plans an item from each', async () => {
    const planned = [
      [16, ['O'], 'Caries', 'Resina compuesta'],
      [36, [], 'Caries', 'Endodoncia'],
      [46, ['M', 'O'], 'Obturación', 'Corona de zirconio'],
    ];
    for (const [n, surfaces, condition, procedure] of planned) {
      await dismissNotices(page);
      await tooth(n).click();
      for (const letter of surfaces) await panel(n).getByRole('button', { name: letter, exact: true }).click();
      await panel(n).getByRole('button', { name: condition, exact: true }).click();
      await notices().getByText(`Se registró ${condition} en el diente ${n}`).waitFor();
      // Charting closes the tooth; opening it again shows the finding.
      await tooth(n).click();
      await panel(n).getByRole('button', { name: 'Crear elemento del plan' }).click();
      await plan().getByText(`Prellenado a partir del hallazgo registrado en el diente ${n}.`, { exact: false }).waitFor();
      await plan().getByLabel('Procedimiento', { exact: true }).selectOption({ label: procedure });
      await plan().getByRole('button', { name: 'Agregar al plan' }).click();
      await notices().getByText('Agregado al plan de tratamiento').last().waitFor();
      await plan().getByText(`del diente ${n}`).waitFor();
    }
    // One more item, not from a finding, stays planned and is not billed.
    await plan().getByLabel('Procedimiento', { exact: true }).selectOption({ label: 'Limpieza dental' });
    await plan().getByLabel('Diente', { exact: true }).selectOption('0');
    await plan().getByRole('button', { name: 'Agregar al plan' }).click();
    await plan().getByLabel('Estado: Limpieza dental').waitFor();
    const rows = await items();
    assert.equal(rows.length, 4);
    const findings = await call(page, 'get_dental_conditions', { patientId });
    for (const n of [16, 36, 46]) {
      const item = rows.find((r) => r.tooth_fdi === n);
      assert.ok(item, `an item on tooth ${n}`);
      assert.equal(findings.find((f) => f.tooth_fdi === n && f.resolved_at === null)?.treatment_item_id, item.id);
    }
    // Nothing approved yet: the button shows no count and cannot be pressed.
    await billButtonReads('Crear factura');
    assert.equal(await billButton().isDisabled(), true);
    assert.equal(await billButton().getAttribute('title'), 'Factura los elementos aprobados y completados que aún no se han facturado.');
  });

  it('counts the approved items in the button', async () => {
    await dismissNotices(page);
    await approve('Resina compuesta');
    await billButtonReads('Crear factura (1)');
    await approve('Endodoncia');
    await approve('Corona de zirconio');
    await billButtonReads('Crear factura (3)');
    assert.equal(await billButton().isEnabled(), true);
    await billButton().scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('plan-billing-es-button'), fullPage: true });
  });

  it('bills the three approved items once however often the button is pressed', async () => {
    // Two presses in a row: the second meets a busy section and sends nothing.
    await billButton().dblclick();
    const toast = notices().getByRole('status').filter({ hasText: 'Factura creada' });
    await toast.waitFor({ timeout: 15_000 });
    invoiceNumber = (await toast.innerText()).match(/Factura (\S+) creada\./)?.[1];
    assert.ok(invoiceNumber, 'the notice names the invoice number');
    await toast.getByRole('button', { name: 'Ver factura' }).waitFor();
    await plan().getByText(`Factura ${invoiceNumber} creada.`, { exact: true }).waitFor();
    await billButtonReads('Crear factura');
    assert.equal(await billButton().isDisabled(), true);
    assert.equal(await plan().getByText('Facturado', { exact: true }).count(), 3);
    assert.equal(billRequests.length, 1);

    // The defaults went with the request: the practice's tax and currency.
    const sent = billRequests[0].input;
    const rows = await items();
    const approved = rows.filter((r) => r.status === 'approved').map((r) => r.id);
    assert.deepEqual(sent, {
      patient_id: patientId,
      item_ids: approved,
      tax_base: 'pre_discount',
      tax_rate: 16,
      currency: 'MXN',
      tax_rounding: 'nearest',
    });
    assert.equal(rows.find((r) => r.status === 'planned').invoice_item_id, null);
    assert.deepEqual(await englishOnlyTexts(page), []);
    await settled(toast);
    await page.screenshot({ path: screenshotPath('plan-billing-es-toast'), fullPage: false });
    // The notice leaves the scrolled page's selects and buttons free.
    assert.ok(await page.evaluate(() => document.querySelector('main').scrollTop > 0), 'the page is not scrolled');
    assert.deepEqual(await controlsUnderNotices(notices()), []);
  });

  it('opens the invoice with the plan\u2019s lines from the notice', async () => {
    const toast = notices().getByRole('status').filter({ hasText: 'Factura creada' });
    await toast.getByRole('button', { name: 'Ver factura' }).click();
    await page.waitForURL(/\/billing/);
    const dialog = page.getByRole('dialog');
    await dialog.getByText(invoiceNumber, { exact: false }).first().waitFor({ timeout: 15_000 });
    const lines = dialog.getByRole('table').filter({ has: page.getByText('Conceptos', { exact: true }) });
    for (const text of ['Resina compuesta (diente 16)', 'Endodoncia (diente 36)', 'Corona de zirconio (diente 46)']) {
      await lines.getByRole('cell', { name: text, exact: true }).waitFor();
    }
    assert.equal(await lines.getByText('Limpieza dental', { exact: false }).count(), 0);
    // Subtotal 9 450.00 and 16 % tax: 10 962.00.
    const invoices = await call(page, 'get_invoices_by_patient', { patientId });
    assert.equal(invoices.length, 1);
    const invoice = invoices[0].invoice ?? invoices[0];
    assert.equal(invoice.invoice_number, invoiceNumber);
    assert.equal(invoice.status, 'draft');
    assert.equal(invoice.subtotal, 9450);
    assert.equal(invoice.total, 10962);
    assert.equal(invoice.currency, 'MXN');
    // The lines are stored in the core's own words; the page shows them in Spanish.
    const detail = await call(page, 'get_invoice', { id: invoice.id });
    assert.deepEqual(detail.items.map((i) => i.description).sort(), ['Corona de zirconio (tooth 46)', 'Endodoncia (tooth 36)', 'Resina compuesta (tooth 16)']);
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.screenshot({ path: screenshotPath('plan-billing-es-invoice'), fullPage: false });
  });

  it('refuses, in Spanish, items billed meanwhile elsewhere and leaves the list as it was', async () => {
    await page.keyboard.press('Escape');
    await page.goto(new URL(`/odontogram?patient=${patientId}`, page.url()).href);
    await page.getByRole('heading', { name: 'Odontograma', level: 1 }).waitFor({ timeout: 15_000 });
    await approve('Limpieza dental');
    await billButtonReads('Crear factura (1)');
    // Another computer bills the same item before this page hears of it.
    const cleaning = (await items()).find((r) => r.status === 'approved' && r.invoice_item_id === null);
    await call(page, 'bill_treatment_items', { input: { patient_id: patientId, item_ids: [cleaning.id], currency: 'MXN', tax_rate: 16 } });
    await billButton().click();
    await notices()
      .getByRole('alert')
      .getByText('Los conceptos de tratamiento seleccionados ya están facturados o no se encontraron.')
      .waitFor({ timeout: 15_000 });
    assert.equal(await billButton().innerText(), 'Crear factura (1)');
    assert.equal(await plan().getByText('Facturado', { exact: true }).count(), 3);
    // The core refuses a second billing of the plan's first items as well, by its code.
    const again = await page.evaluate(
      async (input) => {
        const response = await fetch('/ipc/bill_treatment_items', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Talvenora-Token': localStorage.getItem('talvenora_bridge_token') },
          body: JSON.stringify({ input }),
        });
        return response.json();
      },
      { patient_id: patientId, item_ids: (await items()).filter((r) => r.status === 'approved').map((r) => r.id) },
    );
    assert.equal(again.code, 'SELECTED_TREATMENT_ITEMS_ALREADY_BILLED');
    assert.equal((await call(page, 'get_invoices_by_patient', { patientId })).length, 2);
  });

  it('counts what the plan billed in the Dental report', async () => {
    await page.goto(new URL('/reports', page.url()).href);
    await page.getByRole('heading', { name: 'Reportes y análisis' }).waitFor({ timeout: 15_000 });
    await page.getByRole('tab', { name: 'Dental', exact: true }).click();
    const report = await call(page, 'get_dental_report', {});
    // Both invoices' plan lines: 9 450.00 and 600.00, before tax.
    assert.deepEqual(report.billed_totals, [{ currency: 'MXN', amount: 10050 }]);
    const card = page.getByText('Facturado a la fecha', { exact: true }).locator('..');
    await card.getByText(/10[\s,.\u00a0\u202f]?050/).waitFor({ timeout: 10_000 });
    await page.screenshot({ path: screenshotPath('plan-billing-es-report'), fullPage: true });
  });

  it('bills a plan in English too', async () => {
    await call(page, 'upsert_dental_procedure', { input: { name: 'Sealant', default_cost: 300 } });
    await call(page, 'add_treatment_item', {
      input: { patient_id: patientId, procedure_id: (await call(page, 'list_dental_procedures', {})).find((p) => p.name === 'Sealant').id, tooth_fdi: 26, cost: 300 },
    });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.goto(new URL(`/odontogram?patient=${patientId}`, page.url()).href);
    await page.getByRole('heading', { name: 'Odontogram', level: 1 }).waitFor({ timeout: 15_000 });
    await plan().getByLabel('Status: Sealant').selectOption('completed');
    await billButtonReads('Create invoice (1)');
    await billButton().scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('plan-billing-en-button'), fullPage: true });
    await billButton().click();
    const toast = notices().getByRole('status').filter({ hasText: 'Invoice Created' });
    await toast.waitFor({ timeout: 15_000 });
    const number = (await toast.innerText()).match(/Invoice (\S+) created\./)?.[1];
    assert.ok(number);
    await settled(toast);
    await page.screenshot({ path: screenshotPath('plan-billing-en-toast'), fullPage: false });
    assert.deepEqual(await controlsUnderNotices(notices()), []);
    await toast.getByRole('button', { name: 'View invoice' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('cell', { name: 'Sealant (tooth 26)', exact: true }).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('plan-billing-en-invoice'), fullPage: false });
  });

  it('raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
