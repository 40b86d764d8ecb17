// The clinical audit trail in the Settings page's Logs tab against the real
// core: patients written through the write path and entries made through
// create_audit_log fill more than one page; a summary chip filters the list,
// the pages turn, and the history of one record opened after another's shows
// only the second record.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('the clinical audit trail against the core', { skip: skip ?? false }, () => {
  let session;
  let page;
  let ana;
  let ben;
  const pageErrors = [];

  before(async () => {
    session = await startSignedIn();
    page = session.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    ana = await call(page, 'create_patient', { input: { first_name: 'Ana', last_name: 'Serrano' } });
    ben = await call(page, 'create_patient', { input: { first_name: 'Benito', last_name: 'Quiroga' } });
    await call(page, 'update_patient', { id: ben.id, input: { last_name: 'Quiroga Ruiz' } });
    // 104 entries of one action fill a page and spill four onto the next; one of a type the trail does not name.
    for (let i = 0; i < 104; i += 1) {
      await call(page, 'create_audit_log', { input: { action: 'reserve_material', entity_type: 'inventory_items' } });
    }
    await call(page, 'create_audit_log', { input: { action: 'archive', entity_type: 'x_ray_order', entity_id: 'xr-1' } });
  });

  after(async () => {
    await session?.stop();
  });

  const trail = () => page.getByRole('region', { name: /^(Clinical audit trail|Bitácora de auditoría clínica)$/ });
  const table = () => trail().getByRole('table');
  const pageLabel = (n) => trail().getByText(new RegExp(`^(Page|Página) ${n}$`));

  async function openLogs(tabName) {
    await page.goto(`${session.core.origin}/settings`);
    await page.getByRole('heading', { name: /^(Settings|Configuración)$/, level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('navigation', { name: /Settings sections|Secciones de configuración/ }).getByRole('button', { name: tabName }).click();
    await trail().waitFor({ timeout: 15_000 });
  }

  it('filters by a chip, turns the pages, and shows only the last record history opened', async () => {
    await openLogs('Application Logs');
    const summary = trail().getByRole('group', { name: 'Audit summary' });
    const reserved = summary.getByRole('button', { name: 'Material reserved · 104' });
    await reserved.waitFor({ timeout: 15_000 });
    await summary.getByText('Entries recorded').waitFor();

    // The whole list is more than a page: Next leads to a second, shorter one.
    const next = trail().getByRole('button', { name: 'Next' });
    const previous = trail().getByRole('button', { name: 'Previous' });
    await table().getByRole('row').nth(100).waitFor();
    assert.equal(await table().getByRole('row').count(), 101); // header and 100 rows
    assert.equal(await previous.isDisabled(), true);
    await next.click();
    await pageLabel(2).waitFor();

    // The chip filters to its action from the first page; exactly 100 left still allows Next.
    await reserved.click();
    await pageLabel(1).waitFor();
    assert.equal(await reserved.getAttribute('aria-pressed'), 'true');
    assert.equal(await trail().getByRole('textbox', { name: 'Action' }).inputValue(), 'reserve_material');
    await table().getByRole('row').nth(100).waitFor();
    assert.deepEqual(new Set(await table().locator('tbody tr td:nth-child(2)').allTextContents()), new Set(['Material reserved']));
    assert.equal(await next.isEnabled(), true);
    await next.click();
    await pageLabel(2).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('table tbody tr').length === 4);
    assert.equal(await next.isDisabled(), true);
    assert.equal(await previous.isEnabled(), true);
    await page.screenshot({ path: screenshotPath('audit-trail-page2'), fullPage: true });

    // The same chip again clears the filter; the record type chip of patients narrows to them.
    await reserved.click();
    await pageLabel(1).waitFor();
    assert.equal(await trail().getByRole('textbox', { name: 'Action' }).inputValue(), '');
    const patients = summary.getByRole('button', { name: /^Patient · 3$/ });
    await patients.click();
    await page.waitForFunction(() => document.querySelectorAll('table tbody tr').length === 3);
    assert.equal(await next.isDisabled(), true);
    const byColumn = await table().locator('tbody tr td:nth-child(4)').allTextContents();
    assert.equal(byColumn.length, 3);
    for (const by of byColumn) assert.notEqual(by, 'Automatic', 'a change through the write path names the member');

    // A's history, then B's straight after: only B's panel, under both of B's rows.
    const historyOf = (patient) => table().getByRole('button', { name: `History for patient ${patient.id}` });
    await historyOf(ana).click();
    await historyOf(ben).first().click();
    const benPanels = table().getByRole('region', { name: `History for patient ${ben.id}` });
    await benPanels.first().getByText('2 entries').waitFor({ timeout: 15_000 });
    assert.equal(await benPanels.count(), 2);
    assert.equal(await table().getByRole('region', { name: `History for patient ${ana.id}` }).count(), 0);
    assert.deepEqual(await historyOf(ben).allTextContents(), ['Close', 'Close']);
    assert.equal(await historyOf(ana).textContent(), 'History');
    await page.screenshot({ path: screenshotPath('audit-trail-history'), fullPage: true });

    // A From day after today leaves nothing.
    const tomorrow = new Date(Date.now() + 86_400_000);
    const day = `${tomorrow.getFullYear()}-${String(tomorrow.getMonth() + 1).padStart(2, '0')}-${String(tomorrow.getDate()).padStart(2, '0')}`;
    await trail().getByLabel('From', { exact: true }).fill(day);
    await trail().getByText('No entries.', { exact: true }).last().waitFor();
    assert.equal(await benPanels.count(), 0);
    await trail().getByLabel('From', { exact: true }).fill('');
    await table().getByRole('row').nth(3).waitFor();

    assert.deepEqual(pageErrors, []);
  });

  it('reads in Spanish, with unnamed types shown as stored', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await openLogs('Registros de la aplicación');
    const summary = trail().getByRole('group', { name: 'Resumen de la auditoría' });
    await summary.getByRole('button', { name: 'Material reservado · 104' }).waitFor({ timeout: 15_000 });
    await summary.getByRole('button', { name: 'x_ray_order · 1' }).click();
    await page.waitForFunction(() => document.querySelectorAll('table tbody tr').length === 1);
    const cells = await table().locator('tbody tr td').allTextContents();
    assert.deepEqual(cells.slice(1, 4), ['archive', 'x_ray_order', 'Automático']);
    await summary.getByRole('button', { name: 'x_ray_order · 1' }).click();
    await summary.getByRole('button', { name: /^Paciente · 3$/ }).click();
    await table().getByRole('button', { name: `Historial de paciente ${ben.id}` }).first().click();
    await table().getByRole('region', { name: `Historial de paciente ${ben.id}` }).first().getByText('2 entradas').waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('audit-trail-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    assert.deepEqual(pageErrors, []);
  });
});
