// The services page against the real core: the new-service link of the
// getting-started checklist, a service leading into its materials, a material
// with its cost and capacity, a category rename carried by the service, and
// the deletion.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const SERVICE = 'Prophylaxis';

describe('services against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_inventory_item', { input: { name: 'Gauze pads', quantity_in_stock: 10, cost_per_unit: 2.5 } });
    await invokeInPage(page, 'create_service_category', { input: { name: 'Cleaning' } });
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const row = () => page.getByTestId('service-row').filter({ hasText: SERVICE });

  it('opens the new-service dialog from ?action=new and drops the parameter', async () => {
    await page.goto(new URL('/services?action=new', page.url()).href);
    await dialog().getByRole('heading', { name: 'New Service' }).waitFor({ timeout: 15_000 });
    await page.waitForURL((url) => !url.searchParams.has('action'));
    assert.equal(new URL(page.url()).pathname, '/services');
  });

  it('creates a service and lands in its materials dialog', async () => {
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByTestId('services-banner').getByText('Service name is required').waitFor();
    await dialog().getByLabel('Name').fill(SERVICE);
    await dialog().getByLabel('Category').selectOption({ label: 'Cleaning' });
    await dialog().getByLabel('Base Price ($)').fill('80');
    await page.screenshot({ path: screenshotPath('services-new') });
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Service created').waitFor();
    await dialog().getByRole('heading', { name: `Materials for ${SERVICE}` }).waitFor();
    assert.equal(await page.getByTestId('services-banner').count(), 0, 'the corrected error leaves the banner');
    await dialog().getByText('No material requirements').waitFor();
  });

  it('adds a material and shows its cost and the capacity', async () => {
    await dialog().getByLabel('Item').selectOption({ label: 'Gauze pads (10 units in stock)' });
    await dialog().getByLabel('Quantity needed').fill('2');
    await dialog().getByRole('button', { name: 'Add Material' }).click();
    await toast('Material added').waitFor();
    await dialog().getByText('2 units @ $2.50 = $5.00').waitFor();
    assert.match(await dialog().getByTestId('material-totals').innerText(), /Total Material Cost: \$5\.00 \| 5 patients \(limited by Gauze pads\)/);
    // The item is no longer offered.
    assert.equal(await dialog().getByLabel('Item').locator('option', { hasText: 'Gauze pads' }).count(), 0);
    await page.screenshot({ path: screenshotPath('services-materials') });
    await dialog().getByRole('button', { name: 'Close' }).last().click();
    await dialog().waitFor({ state: 'detached' });
    assert.match(await row().innerText(), /Cleaning[\s\S]*Price: \$80\.00[\s\S]*Material Cost: \$5\.00[\s\S]*Capacity: 5 patients \(limited by Gauze pads\)/);
  });

  it('renames the category and the service carries the new name', async () => {
    await page.getByRole('button', { name: 'Manage Categories' }).click();
    await dialog().getByRole('button', { name: 'Edit: Cleaning' }).click();
    await dialog().getByRole('heading', { name: 'Edit Category' }).waitFor();
    await dialog().getByLabel('Name').fill('Hygiene');
    await dialog().getByRole('button', { name: 'Update Category' }).click();
    await toast('Category updated').waitFor();
    await dialog().getByTestId('service-categories').getByText('Hygiene', { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('services-categories') });
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
    await row().getByText('Hygiene', { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('services-list'), fullPage: true });
  });

  it('deletes the service after asking', async () => {
    await row().getByRole('button', { name: `Delete: ${SERVICE}` }).click();
    const confirm = page.getByRole('alertdialog');
    await confirm.getByText(`Are you sure you want to delete ${SERVICE}? This service has 1 material linked.`).waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await toast(`${SERVICE} deleted`).waitFor();
    await page.getByText('No services defined').waitFor();
    await page.screenshot({ path: screenshotPath('services-empty') });
    assert.deepEqual(pageErrors, []);
  });
});
