// Locations, stock by location, batches and the recall lookup against the
// real core: a location, a placement that the item's total later falls below,
// a batch whose quantity edit moves the stock, its deletion refused while it
// holds stock, and the batch found again by its number typed differently.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const ITEM = 'Lidocaine 2%';

describe('inventory locations and batches against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_inventory_item', { input: { name: ITEM, quantity_in_stock: 10, cost_per_unit: 1 } });
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Inventory' }).click();
    await page.getByRole('heading', { name: 'Inventory', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: /^All items/ }).click();
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true }).first();
  const row = () => page.getByRole('row').filter({ hasText: ITEM });
  const lots = () => dialog().getByTestId('lot');

  it('creates a location', async () => {
    await page.getByRole('button', { name: 'Manage locations' }).click();
    await dialog().getByRole('heading', { name: 'Add a location' }).waitFor();
    await dialog().getByText('No locations yet').waitFor();
    assert.equal(await dialog().getByRole('button', { name: 'Add location' }).isDisabled(), true);
    await dialog().getByLabel('Name').fill('Cart 1');
    await dialog().getByLabel('Type').selectOption({ label: 'Cart' });
    await dialog().getByRole('button', { name: 'Add location' }).click();
    await toast('Location created').waitFor();
    await dialog().getByRole('listitem').filter({ hasText: 'Cart 1' }).getByText('Cart', { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('inventory-locations') });
    await dialog().getByRole('button', { name: 'Close' }).click();
    await dialog().waitFor({ state: 'detached' });
  });

  it('places stock at the location', async () => {
    await row().getByRole('button', { name: `Edit ${ITEM}` }).click();
    await dialog().getByRole('heading', { name: 'Stock by location' }).waitFor();
    const placed = dialog().getByLabel('Placed at Cart 1');
    await placed.fill('8');
    await dialog().getByTestId('stock-by-location').getByRole('button', { name: 'Save' }).click();
    await toast('Saved').waitFor();
    await dialog().getByText('Total: 10 units · Unassigned: 2 units').waitFor();
    assert.equal(await dialog().getByText(/Placed exceeds total/).count(), 0);
  });

  it('adds a batch and lowers its quantity: the stock, the history and the placement warning follow', async () => {
    await dialog().getByLabel('Lot #').fill('ABC-1234 ');
    await dialog().getByLabel('Expiry').fill('2030-06-30');
    await dialog().getByLabel('Quantity', { exact: true }).fill('6');
    await dialog().getByRole('button', { name: 'Add lot' }).click();
    await toast('Batch added').waitFor();
    await lots().first().waitFor();
    assert.match(await lots().first().innerText(), /ABC-1234[\s\S]*2030-06-30[\s\S]*6 units/);
    const items = await invokeInPage(page, 'get_inventory_items', {});
    assert.equal(items.find((i) => i.name === ITEM).quantity_in_stock, 10);

    await lots().first().getByRole('button', { name: 'Edit' }).click();
    await dialog().getByLabel('Quantity', { exact: true }).fill('2');
    await dialog().getByRole('button', { name: 'Save', exact: true }).last().click();
    await toast('Batch updated').waitFor();
    await dialog().getByText('Placed exceeds total - recount the item, or lower a placement below').waitFor();
    await dialog().getByText('Total: 6 units · Unassigned: 0 units').waitFor();
    const movements = dialog().getByTestId('movement');
    await movements.nth(1).waitFor();
    assert.match(await movements.nth(0).innerText(), /Remove Stock \(Use\)[\s\S]*4 units/);
    await page.screenshot({ path: screenshotPath('inventory-lots-over-assigned'), fullPage: true });
  });

  it('refuses to delete the batch while it holds stock, then deletes it once emptied', async () => {
    await lots().first().getByRole('button', { name: 'Delete' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText(/^Delete batch ABC-1234\? Only a batch that holds no stock can be deleted/).waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await toast('This batch still holds 2 units. Record it as waste or expired stock so the movement is on file, then it can be removed.').waitFor();
    await page.screenshot({ path: screenshotPath('inventory-lot-delete-refused') });
    assert.equal(await lots().count(), 1);

    await lots().first().getByRole('button', { name: 'Edit' }).click();
    await dialog().getByLabel('Quantity', { exact: true }).fill('0');
    await dialog().getByRole('button', { name: 'Save', exact: true }).last().click();
    await toast('Batch updated').waitFor();
    await dialog().getByText('Total: 4 units · Unassigned: 0 units').waitFor();
    await lots().first().getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete' }).click();
    await toast('Batch ABC-1234 deleted').waitFor();
    await dialog().getByText('No lots recorded').waitFor();
    await dialog().getByRole('button', { name: 'Close' }).first().click();
    await dialog().waitFor({ state: 'detached' });
    assert.match(await row().innerText(), /4 units/);
  });

  it('finds the batch movements by the number in lower case with blanks', async () => {
    // The earlier notices are read; closed, they no longer cover the page's buttons in the screenshots.
    const notices = page.getByRole('region', { name: 'Notifications' }).getByRole('button');
    while ((await notices.count()) > 0) await notices.first().click();
    await page.getByRole('button', { name: 'Recall lookup' }).click();
    const panel = page.getByRole('region', { name: 'Recall lookup' });
    await panel.getByText('Enter the batch number from the recall notice to see which patients received it.').waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Search' }).isDisabled(), true);
    await panel.getByLabel('Lot #').fill('  abc-1234 ');
    await panel.getByLabel('Lot #').press('Enter');
    const rows = panel.getByTestId('exposure');
    await rows.nth(1).waitFor();
    assert.equal(await rows.count(), 2);
    await panel.getByText('0 patient records affected').waitFor();
    assert.match(await rows.nth(0).innerText(), new RegExp(`Not linked to a patient[\\s\\S]*${ITEM}[\\s\\S]*2`));
    assert.match(await rows.nth(1).innerText(), /4/);
    await page.screenshot({ path: screenshotPath('inventory-recall'), fullPage: true });

    await panel.getByLabel('Lot #').fill('NO-SUCH-BATCH');
    await panel.getByRole('button', { name: 'Search' }).click();
    await panel.getByText(/^No recorded use of this batch\./).waitFor();

    // By product: a batch edit is no visit, so nobody is listed, and switching clears the batch answer.
    await panel.getByRole('button', { name: 'By product and dates' }).click();
    assert.equal(await panel.getByText(/^No recorded use of this batch\./).count(), 0);
    const search = panel.getByRole('button', { name: 'Search' });
    await panel.getByLabel('Item').selectOption({ label: ITEM });
    await panel.getByLabel('From').fill('2020-01-01');
    assert.equal(await search.isDisabled(), true);
    await panel.getByLabel('To').fill('2035-12-31');
    await search.click();
    await panel.getByText('No recorded use of this product between these dates. Only stock recorded against a visit appears here.').waitFor();
    await page.screenshot({ path: screenshotPath('inventory-recall-product') });
    assert.deepEqual(pageErrors, []);
  });
});
