// The inventory page against the real core: a category and an item with
// opening stock, an addition, a refused removal, the history, a void and the
// deletion, all through the interface.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const ITEM = 'Composite A2';

describe('inventory against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Inventory' }).click();
    await page.getByRole('heading', { name: 'Inventory', level: 1 }).waitFor({ timeout: 15_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const row = () => page.getByRole('row').filter({ hasText: ITEM });

  it('adds a category through the categories dialog', async () => {
    await page.getByRole('button', { name: 'Manage categories' }).click();
    await dialog().getByRole('heading', { name: 'Add New Category' }).waitFor();
    assert.equal(await dialog().getByRole('button', { name: 'Add Category' }).isDisabled(), true);
    await dialog().getByLabel('Category name').fill('Restorative');
    await dialog().getByLabel('Description').fill('Composites and bonding');
    await dialog().getByRole('button', { name: 'Add Category' }).click();
    await toast('Category Created').waitFor();
    await dialog().getByText('Composites and bonding').waitFor();
    await page.screenshot({ path: screenshotPath('inventory-categories') });
    await dialog().getByRole('button', { name: 'Close' }).click();
    await dialog().waitFor({ state: 'detached' });
  });

  it('creates an item with an opening stock of 5', async () => {
    await page.getByRole('button', { name: 'Add Item' }).first().click();
    await dialog().getByRole('heading', { name: 'New Inventory Item' }).waitFor();
    await dialog().getByLabel('Name').fill(ITEM);
    await dialog().getByLabel('Category').selectOption({ label: 'Restorative' });
    await dialog().getByLabel('SKU').fill('CMP-A2');
    await dialog().getByLabel('Quantity in Stock').fill('5');
    await dialog().getByLabel('Cost per Unit ($)').fill('12.5');
    await page.screenshot({ path: screenshotPath('inventory-item-form') });
    await dialog().getByRole('button', { name: 'Create' }).click();
    await toast('Item Created').waitFor();
    await dialog().waitFor({ state: 'detached' });

    await page.getByRole('button', { name: /^Restorative/ }).click();
    await row().waitFor();
    assert.match(await row().innerText(), /Restorative[\s\S]*CMP-A2[\s\S]*5 unit[\s\S]*0 unit[\s\S]*5 unit[\s\S]*Low/);
    await page.screenshot({ path: screenshotPath('inventory-items'), fullPage: true });
  });

  it('adds 3 and refuses a removal of 20 with the core\'s reason', async () => {
    await row().getByRole('button', { name: `Adjust stock of ${ITEM}` }).click();
    await dialog().getByRole('heading', { name: 'Adjust Stock' }).waitFor();
    await dialog().getByLabel('Quantity', { exact: true }).fill('3');
    await dialog().getByText('New total: 8 unit').waitFor();
    await dialog().getByRole('button', { name: 'Apply' }).click();
    await toast('Stock Adjusted').waitFor();
    await dialog().waitFor({ state: 'detached' });
    await row().getByText('8 unit').first().waitFor();

    await row().getByRole('button', { name: `Adjust stock of ${ITEM}` }).click();
    await dialog().getByLabel('Transaction Type').selectOption({ label: 'Remove Stock (Use)' });
    await dialog().getByLabel('Quantity', { exact: true }).fill('20');
    await dialog().getByText('New total: 0 unit').waitFor();
    await dialog().getByRole('button', { name: 'Apply' }).click();
    await toast(`Cannot remove 20 units of ${ITEM}. Total: 8, Reserved for upcoming appointments: 0, Available to remove: 8`).waitFor();
    await page.screenshot({ path: screenshotPath('inventory-removal-refused') });
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await dialog().waitFor({ state: 'detached' });
    assert.match(await row().innerText(), /8 unit/);
  });

  it('shows both movements in the history and voids the addition', async () => {
    await row().getByRole('button', { name: `Stock history of ${ITEM}` }).click();
    await dialog().getByRole('heading', { name: 'Stock history' }).waitFor();
    const movements = dialog().getByTestId('movement');
    await movements.nth(1).waitFor();
    assert.equal(await movements.count(), 2);
    assert.match(await movements.nth(0).innerText(), /Add Stock \(Restock\)[\s\S]*\+3 unit/);
    assert.match(await movements.nth(1).innerText(), /Opening stock[\s\S]*Initial stock[\s\S]*\+5 units/);
    await page.screenshot({ path: screenshotPath('inventory-history') });

    await movements.nth(0).getByRole('button', { name: 'Void' }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText('Void this movement?').waitFor();
    await confirm.getByText('Add Stock (Restock) · 3 unit').waitFor();
    await confirm.getByRole('button', { name: 'Void movement' }).click();
    await confirm.waitFor({ state: 'detached' });
    await dialog().getByText('Current stock: 5 unit').waitFor();
    assert.equal(await movements.count(), 1);
    await dialog().getByRole('button', { name: 'Close' }).last().click();
    await dialog().waitFor({ state: 'detached' });
    assert.match(await row().innerText(), /5 unit/);
  });

  it('deletes the item', async () => {
    await row().getByRole('button', { name: `Delete ${ITEM}` }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText(`Are you sure you want to delete ${ITEM}? 5 units in stock.`).waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await toast('Item Deleted').waitFor();
    await row().waitFor({ state: 'detached' });
    await page.getByText('No items found').waitFor();
    await page.screenshot({ path: screenshotPath('inventory-after-delete'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
