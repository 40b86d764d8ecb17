// The treatment plan and prescription template pages against the real core
// after sample data: templates with materials and milestones, the
// whole-number rule, the capacity badges, archiving a template in use, and
// medication lines linked to stock or filled by an outside pharmacy.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
// A sample template that sample appointments hold.
const ATTACHED = 'Plan de Tratamiento Integral - Diabetes';

describe('template pages against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const stock = {};
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_sample_data', {});
    const item = async (name, unit, quantity) =>
      (await invokeInPage(page, 'create_inventory_item', { input: { name, unit, quantity_in_stock: quantity } })).id;
    stock.gauze = await item('E2E Gauze pads', 'piece', 20);
    stock.rinse = await item('E2E Irrigation rinse', 'ml', 100);
    stock.amox = await item('E2E Amoxicillin caps', 'box', 30);
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true }).first();
  const confirmDialog = () => page.getByRole('alertdialog');
  const dismissNotices = async () => {
    const buttons = page.getByRole('region', { name: 'Notifications' }).getByRole('button');
    while ((await buttons.count()) > 0) await buttons.first().click();
  };
  const row = (name) => page.getByTestId('template-row').filter({ has: page.getByText(name, { exact: true }) });
  const search = async (label, text) => {
    await page.getByRole('searchbox', { name: label }).or(page.getByLabel(label)).first().fill(text);
  };

  it('creates a treatment template with materials, one added twice', async () => {
    await page.getByRole('link', { name: 'Treatment Plans' }).click();
    await page.getByRole('heading', { name: 'Treatment Plan Templates', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'New template' }).click();
    await dialog().getByRole('heading', { name: 'New template' }).waitFor();
    await dialog().getByRole('textbox', { name: /^Name/ }).fill('E2E Root canal');
    await dialog().getByLabel('Expected sessions').fill('3');

    const picker = dialog().getByLabel('Pick an inventory item');
    const quantity = dialog().getByLabel('Quantity', { exact: true });
    const add = dialog().getByRole('button', { name: 'Add', exact: true });
    await picker.selectOption(stock.gauze);
    await quantity.fill('1.5');
    await add.click();
    await toast('Whole numbers only').waitFor();
    assert.equal(await dialog().getByTestId('pending-material').count(), 0);
    await quantity.fill('2');
    await add.click();
    await picker.selectOption(stock.gauze);
    await quantity.fill('3');
    await add.click();
    await picker.selectOption(stock.rinse);
    await quantity.fill('1.5');
    await add.click();
    const listed = dialog().getByTestId('pending-material');
    assert.equal(await listed.count(), 2);
    assert.match(await listed.first().innerText(), /E2E Gauze pads[\s\S]*5 piece/);
    assert.match(await listed.nth(1).innerText(), /E2E Irrigation rinse[\s\S]*1\.5 ml/);
    await dismissNotices();
    await page.screenshot({ path: screenshotPath('templates-treatment-create') });
    await dialog().getByRole('button', { name: 'Save' }).click();
    await toast('Template created').waitFor();
    await dialog().waitFor({ state: 'detached' });

    await search('Search treatment plan templates', 'E2E Root');
    // 20 pieces at 5 a delivery cover 4; the rinse covers 66.
    const badge = row('E2E Root canal').getByTestId('capacity-badge');
    assert.match(await badge.innerText(), /4\s*available/);
    assert.match(await row('E2E Root canal').innerText(), /3 sessions/);
  });

  it('adds and edits a milestone', async () => {
    const r = row('E2E Root canal');
    await r.getByRole('button', { name: 'Details' }).click();
    await r.getByLabel('New milestone title').fill('Open access');
    await r.getByLabel('Day').fill('2');
    await r.getByRole('button', { name: 'Add', exact: true }).first().click();
    const milestone = r.getByTestId('milestone');
    await milestone.getByText('Open access').waitFor();
    await milestone.getByText('Day 2').waitFor();
    await milestone.getByRole('button', { name: 'Edit' }).click();
    await milestone.getByLabel('New milestone title').fill('Access cavity');
    await milestone.getByLabel('Day').fill('5');
    await milestone.getByRole('button', { name: 'Save' }).click();
    await milestone.getByText('Access cavity').waitFor();
    await milestone.getByText('Day 5').waitFor();
    const stored = await invokeInPage(page, 'list_treatment_plan_templates', { includeInactive: false });
    const tpl = stored.find((t) => t.name === 'E2E Root canal');
    assert.deepEqual(
      tpl.milestones.map((m) => [m.title, m.day_offset]),
      [['Access cavity', 5]],
    );
    await dismissNotices();
    await page.screenshot({ path: screenshotPath('templates-treatment-expanded'), fullPage: true });
  });

  it('archives a sample template that appointments hold', async () => {
    await search('Search treatment plan templates', 'Diabetes');
    await row(ATTACHED).getByRole('button', { name: 'Edit' }).click();
    await dialog().getByRole('heading', { name: 'Edit template' }).waitFor();
    // The dialog's own Delete closes its footer, after the materials' buttons.
    await dialog().getByRole('button', { name: 'Delete', exact: true }).last().click();
    await confirmDialog().getByRole('button', { name: 'Delete' }).click();
    await toast('Template archived').waitFor();
    await dialog().waitFor({ state: 'detached' });
    await row(ATTACHED).waitFor({ state: 'detached' });
    await page.getByText('No results found').waitFor();
    await page.screenshot({ path: screenshotPath('templates-treatment-archived') });
    const all = await invokeInPage(page, 'list_treatment_plan_templates', { includeInactive: true });
    assert.equal(all.find((t) => t.name === ATTACHED)?.is_active, 0);
  });

  it('creates a prescription template with a linked and an unlinked line', async () => {
    await page.getByRole('link', { name: 'Prescriptions' }).click();
    await page.getByRole('heading', { name: 'Prescription Templates', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'New template' }).click();
    await dialog().getByRole('textbox', { name: /^Name/ }).fill('E2E Post-extraction');
    const fillLine = async (item, name, dosage, frequency, qty) => {
      await dialog().getByLabel('Link to inventory (optional)').selectOption(item);
      if (name) await dialog().getByLabel('Medication name').fill(name);
      await dialog().getByLabel('Dosage', { exact: true }).fill(dosage);
      await dialog().getByLabel('Frequency', { exact: true }).fill(frequency);
      await dialog().getByLabel('Qty per dispense').fill(qty);
      await dialog().getByRole('button', { name: '+ Add Medication' }).click();
    };
    // Choosing an item names the medication while the name is empty.
    await fillLine(stock.amox, null, '500mg', 'every 8 hours', '0.5');
    await toast('Whole numbers only').waitFor();
    assert.equal(await dialog().getByLabel('Medication name').inputValue(), 'E2E Amoxicillin caps');
    await dialog().getByLabel('Qty per dispense').fill('3');
    await dialog().getByRole('button', { name: '+ Add Medication' }).click();
    await fillLine('', 'Ibuprofen', '400mg', 'every 6 hours', '0.5');
    const listed = dialog().getByTestId('pending-medication');
    assert.equal(await listed.count(), 2);
    assert.match(await listed.nth(1).innerText(), /Ibuprofen[\s\S]*0\.5 per dispense · External pharmacy/);
    await dismissNotices();
    await page.screenshot({ path: screenshotPath('templates-prescription-create') });
    await dialog().getByRole('button', { name: 'Save' }).click();
    await toast('Template created').waitFor();
    await dialog().waitFor({ state: 'detached' });
    await search('Search prescription templates', 'E2E');
    const r = row('E2E Post-extraction');
    assert.match(await r.getByTestId('capacity-badge').innerText(), /10\s*fills left/);
    assert.match(await r.innerText(), /2 items/);
  });

  it('shows External pharmacy for a template of unlinked lines only', async () => {
    await page.getByRole('button', { name: 'New template' }).click();
    await dialog().getByRole('textbox', { name: /^Name/ }).fill('E2E Outside pharmacy');
    await dialog().getByLabel('Medication name').fill('Paracetamol');
    await dialog().getByLabel('Dosage', { exact: true }).fill('1g');
    await dialog().getByLabel('Frequency', { exact: true }).fill('every 8 hours');
    await dialog().getByRole('button', { name: '+ Add Medication' }).click();
    await dialog().getByRole('button', { name: 'Save' }).click();
    await dialog().waitFor({ state: 'detached' });
    const badge = row('E2E Outside pharmacy').getByTestId('capacity-badge');
    assert.equal((await badge.innerText()).trim(), 'External pharmacy');
  });

  it('edits and deletes a medication line', async () => {
    const r = row('E2E Post-extraction');
    await r.getByRole('button', { name: 'Details' }).click();
    // Lines come in the order they were added; the editor holds the name in a field.
    const ibuprofen = r.getByTestId('medication-line').nth(1);
    await ibuprofen.getByText('Ibuprofen', { exact: true }).waitFor();
    await ibuprofen.getByRole('button', { name: 'Edit' }).click();
    await ibuprofen.getByLabel('Dosage').fill('600mg');
    await ibuprofen.getByRole('button', { name: 'Save' }).click();
    await toast('Medication updated').waitFor();
    await ibuprofen.getByText('600mg · every 6 hours').waitFor();
    await dismissNotices();
    await page.screenshot({ path: screenshotPath('templates-prescription-expanded'), fullPage: true });

    await ibuprofen.getByRole('button', { name: 'Delete' }).click();
    await confirmDialog().getByRole('button', { name: 'Delete' }).click();
    await toast('Medication removed').waitFor();
    await r.getByText('Ibuprofen', { exact: true }).waitFor({ state: 'detached' });
    assert.match(await r.innerText(), /1 item\b/);
  });

  it('reads in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL('/prescriptions', page.url()).href);
    await page.getByRole('heading', { name: 'Plantillas de recetas', level: 1 }).waitFor({ timeout: 15_000 });
    await search('Buscar plantillas de recetas', 'E2E');
    const r = row('E2E Post-extraction');
    await r.getByRole('button', { name: 'Detalles' }).click();
    await r.getByText('3 cajas por dispensación · existencias: 30 cajas').waitFor();
    assert.equal((await row('E2E Outside pharmacy').getByTestId('capacity-badge').innerText()).trim(), 'Farmacia externa');
    await page.screenshot({ path: screenshotPath('templates-prescription-es'), fullPage: true });

    await page.goto(new URL('/treatment-plans', page.url()).href);
    await page.getByRole('heading', { name: 'Plantillas de planes de tratamiento', level: 1 }).waitFor({ timeout: 15_000 });
    await search('Buscar plantillas de planes de tratamiento', 'E2E');
    await row('E2E Root canal').getByRole('button', { name: 'Editar' }).click();
    await dialog().getByRole('heading', { name: 'Editar plantilla' }).waitFor();
    await dialog().getByText('Materiales previstos').waitFor();
    await page.screenshot({ path: screenshotPath('templates-treatment-es'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
