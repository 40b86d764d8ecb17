// The purchase orders dialog against the real core: an order of two lines is
// created, edited and received (stock rises, its lines lock), a receipt that
// meets a deleted item warns with that item's name, and an order is deleted.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const VENDOR = 'Dental Depot';

describe('purchase orders against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];
  const ids = {};

  const item = async (name, stock, cost) =>
    (await invokeInPage(page, 'create_inventory_item', { input: { name, quantity_in_stock: stock, cost_per_unit: cost } })).id;
  const stockOf = async (id) => (await invokeInPage(page, 'get_inventory_item', { id })).quantity_in_stock;

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    ids.gauze = await item('Gauze pads', 2, 1.5);
    ids.gloves = await item('Nitrile gloves', 10, 4);
    ids.sutures = await item('Suture kit', 0, 9);
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Inventory' }).click();
    await page.getByRole('heading', { name: 'Inventory', level: 1 }).waitFor({ timeout: 15_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const confirmDialog = () => page.getByRole('alertdialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const order = (vendor) => dialog().getByTestId('purchase-order').filter({ has: page.getByText(vendor, { exact: true }) });
  // Toasts stack over the top of the dialog; screenshots are taken without them.
  const dismissToasts = async () => {
    const region = page.getByRole('region', { name: 'Notifications' });
    while ((await region.getByRole('button', { name: 'Dismiss' }).count()) > 0)
      await region.getByRole('button', { name: 'Dismiss' }).first().click();
  };
  const openDialog = async () => {
    await page.getByRole('button', { name: 'Purchase orders' }).click();
    await dialog().getByRole('heading', { name: 'New purchase order' }).waitFor();
  };
  const closeDialog = async () => {
    await dialog().getByRole('button', { name: 'Close' }).last().click();
    await dialog().waitFor({ state: 'detached' });
  };

  it('creates an order of two lines, refusing a line without quantity first', async () => {
    await openDialog();
    await dialog().getByText('No purchase orders yet').waitFor();
    assert.equal(await dialog().getByRole('button', { name: 'Create' }).isDisabled(), true);
    await dialog().getByLabel('Vendor').fill(VENDOR);
    await dialog().getByRole('button', { name: '+ Add item' }).click();
    await dialog().getByRole('button', { name: '+ Add item' }).click();
    await dialog().getByLabel('Item').nth(1).selectOption({ label: 'Nitrile gloves' });
    assert.equal(await dialog().getByLabel('Unit Cost').nth(1).inputValue(), '4');
    await dialog().getByLabel('Quantity').nth(0).fill('');
    await dialog().getByRole('button', { name: 'Create' }).click();
    await toast('These items have no quantity: Gauze pads. Enter a quantity or remove them.').waitFor();

    await dialog().getByLabel('Quantity').nth(0).fill('4');
    await dialog().getByLabel('Quantity').nth(1).fill('10');
    await dismissToasts();
    await page.screenshot({ path: screenshotPath('purchase-orders-form') });
    await dialog().getByRole('button', { name: 'Create' }).click();
    await toast('Purchase order created').waitFor();
    await order(VENDOR).waitFor();
    assert.match(await order(VENDOR).innerText(), /2 items · \$46\.00[\s\S]*Ordered/);
  });

  it('edits the order: notes and a quantity', async () => {
    await order(VENDOR).getByRole('button', { name: `Edit: ${VENDOR}` }).click();
    await dialog().getByRole('heading', { name: 'Edit purchase order' }).waitFor();
    await dialog().getByLabel('Notes').fill('Leave at the front desk');
    await dialog().getByLabel('Quantity').nth(0).fill('6');
    await dialog().getByRole('button', { name: 'Save' }).click();
    await toast('Purchase order updated').waitFor();
    await dialog().getByRole('heading', { name: 'New purchase order' }).waitFor();
    await order(VENDOR).getByText(/2 items · \$49\.00/).waitFor();
    const [stored] = await invokeInPage(page, 'get_purchase_orders', {});
    assert.equal(stored.notes, 'Leave at the front desk');
    assert.equal(stored.status, 'ordered');
  });

  it('receives the order: stock rises, Receive and Delete go, the lines lock', async () => {
    await order(VENDOR).getByRole('button', { name: `Receive: ${VENDOR}` }).click();
    await confirmDialog().getByText('Receive this order?').waitFor();
    await confirmDialog().getByText(`${VENDOR} · 2 items · $49.00`).waitFor();
    await page.screenshot({ path: screenshotPath('purchase-orders-receive-confirm') });
    await confirmDialog().getByRole('button', { name: 'Receive', exact: true }).click();
    await toast('Received - stock updated').waitFor();
    await order(VENDOR).getByText('Received', { exact: true }).waitFor();
    assert.equal(await order(VENDOR).getByRole('button', { name: `Receive: ${VENDOR}` }).count(), 0);
    assert.equal(await order(VENDOR).getByRole('button', { name: `Delete: ${VENDOR}` }).count(), 0);
    assert.equal(await stockOf(ids.gauze), 8);
    assert.equal(await stockOf(ids.gloves), 20);

    await order(VENDOR).getByRole('button', { name: `Edit: ${VENDOR}` }).click();
    await dialog().getByText(/This order was already received/).waitFor();
    assert.equal(await dialog().getByLabel('Item').count(), 0);
    assert.equal(await dialog().getByLabel('Status').count(), 0);
    await dialog().getByText('Gauze pads · 6 · $1.50').waitFor();
    await dismissToasts();
    await page.screenshot({ path: screenshotPath('purchase-orders-received') });
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await closeDialog();
  });

  it('warns with the name of a deleted item when receiving', async () => {
    await invokeInPage(page, 'create_purchase_order', {
      input: {
        vendor: 'Sutures Inc',
        status: 'ordered',
        lines: [
          { item_id: ids.sutures, name: 'Suture kit', quantity: 3, unit_cost: 9 },
          { item_id: ids.gauze, name: 'Gauze pads', quantity: 2, unit_cost: 1.5 },
        ],
      },
    });
    await invokeInPage(page, 'delete_inventory_item', { id: ids.sutures });
    await openDialog();
    await order('Sutures Inc').getByRole('button', { name: 'Receive: Sutures Inc' }).click();
    await confirmDialog().getByRole('button', { name: 'Receive', exact: true }).click();
    await toast('Some items were not received').waitFor();
    await page.getByRole('region', { name: 'Notifications' }).getByText(/Suture kit \(x3\)/).waitFor();
    await page.screenshot({ path: screenshotPath('purchase-orders-skipped') });
    assert.equal(await stockOf(ids.gauze), 10);
  });

  it('offers a cancelled order only as a copy into a new order', async () => {
    await invokeInPage(page, 'create_purchase_order', {
      input: { vendor: 'Old Vendor', status: 'cancelled', lines: [{ item_id: ids.gloves, name: 'Nitrile gloves', quantity: 7, unit_cost: 4 }] },
    });
    await closeDialog();
    await openDialog();
    assert.equal(await order('Old Vendor').getByRole('button', { name: 'Receive: Old Vendor' }).count(), 0);
    await order('Old Vendor').getByRole('button', { name: 'Edit: Old Vendor' }).click();
    await dialog().getByText(/This order was cancelled and cannot be reopened/).waitFor();
    assert.equal(await dialog().getByLabel('Status').count(), 0);
    await dialog().getByRole('button', { name: 'Copy into a new order' }).click();
    await dialog().getByRole('heading', { name: 'New purchase order' }).waitFor();
    assert.equal(await dialog().getByLabel('Vendor', { exact: true }).inputValue(), 'Old Vendor');
    assert.equal(await dialog().getByLabel('Quantity', { exact: true }).inputValue(), '7');
    await dialog().getByRole('button', { name: 'Create' }).click();
    await toast('Purchase order created').waitFor();
    const copies = (await invokeInPage(page, 'get_purchase_orders', {})).filter((o) => o.vendor === 'Old Vendor');
    assert.deepEqual(copies.map((o) => o.status).sort(), ['cancelled', 'ordered']);
  });

  it('deletes an order that was never delivered', async () => {
    await invokeInPage(page, 'create_purchase_order', { input: { vendor: 'Wrong Vendor', lines: [] } });
    await closeDialog();
    await openDialog();
    await order('Wrong Vendor').getByRole('button', { name: 'Delete: Wrong Vendor' }).click();
    await confirmDialog().getByText('Delete this purchase order? No delivery was recorded for it, so no stock changes.').waitFor();
    await confirmDialog().getByRole('button', { name: 'Delete', exact: true }).click();
    await order('Wrong Vendor').waitFor({ state: 'detached' });
    const left = await invokeInPage(page, 'get_purchase_orders', {});
    assert.deepEqual(left.map((o) => o.vendor).sort(), [VENDOR, 'Old Vendor', 'Old Vendor', 'Sutures Inc']);
    await dismissToasts();
    await page.screenshot({ path: screenshotPath('purchase-orders-list'), fullPage: true });
  });

  it('shows the dialog in Spanish with no English text left', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('complementary', { name: 'Navegación principal' }).waitFor({ timeout: 20_000 });
    await page.getByRole('link', { name: 'Inventario' }).click();
    await page.getByRole('button', { name: 'Órdenes de compra' }).click();
    await dialog().getByRole('heading', { name: 'Nueva orden de compra' }).waitFor();
    await dialog().getByRole('button', { name: '+ Agregar artículo' }).click();
    await order('Sutures Inc').getByText('Recibida', { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('es-purchase-orders') });
    assert.deepEqual(await englishOnlyTexts(page), []);
    assert.deepEqual(pageErrors, []);
  });
});
