// The start-up failure screen against a real start-up failure: the database
// was written with a key that this computer's credential store no longer holds.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { invokeInPage, makeComputer } from './session.mjs';

const skip = missingPrerequisite();

describe('a database whose key is gone', { skip: skip ?? false }, () => {
  let computer;
  let core;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    computer = makeComputer();
    const keyring = join(computer.root, 'keyring');
    // A credential store kept in files, so that it outlives the program.
    const env = computer.env({ TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring });
    const first = await startCore({ env });
    await first.stop();
    const entries = readdirSync(keyring);
    assert.ok(entries.length > 0, 'the first start stored no key');
    for (const entry of entries) rmSync(join(keyring, entry), { recursive: true, force: true });

    core = await startCore({ env });
    context = await startBrowser(computer.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.reload();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    computer?.remove();
  });

  it('shows the failure with the core text, and nothing else of the application', async () => {
    await page.getByRole('heading', { name: 'Talvenora failed to start' }).waitFor({ timeout: 20_000 });
    const failure = (await invokeInPage(page, 'get_startup_error')).ok;
    assert.match(failure, /is encrypted with a key this device does not have/);
    assert.equal(await page.getByRole('alert').filter({ hasText: failure }).count(), 1);
    assert.equal(await page.getByRole('complementary', { name: 'Main navigation' }).count(), 0);
    assert.equal(await page.getByRole('heading', { name: 'Welcome' }).count(), 0);
    await page.goto(`${core.origin}/patients`);
    await page.getByRole('heading', { name: 'Talvenora failed to start' }).waitFor({ timeout: 20_000 });
  });

  it('gives the missing-key advice, and offers no unlock this computer cannot do', async () => {
    await page.getByText('This computer holds no recovery data for that key, so it cannot be unlocked here.', { exact: false }).waitFor();
    await page.getByText('Retry and restarting will not help', { exact: false }).waitFor();
    // No recovery file and no plaintext backup here: nothing to unlock or restore with.
    assert.equal(await invokeInPage(page, 'has_database_recovery').then((a) => a.ok), false);
    assert.equal(await invokeInPage(page, 'find_database_backup').then((a) => a.ok), null);
    assert.equal(await page.getByText('cannot unlock or restore the database from this screen yet', { exact: false }).count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Sign in and unlock' }).count(), 0);
    for (const name of ['Retry', 'Open log folder', 'Copy error']) {
      assert.equal(await page.getByRole('button', { name }).count(), 1, `missing ${name}`);
    }
    await page.screenshot({ path: screenshotPath('recovery-en'), fullPage: true });
  });

  it('opens the log folder through the desktop', async () => {
    await page.getByRole('button', { name: 'Open log folder' }).click();
    for (let i = 0; i < 50 && computer.openedAddresses().length === 0; i += 1) await page.waitForTimeout(100);
    assert.equal(computer.openedAddresses().length, 1);
    assert.equal(await page.getByRole('alert').filter({ hasText: 'log' }).count(), 0);
  });

  it('speaks Spanish too', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Talvenora no pudo iniciar' }).waitFor({ timeout: 20_000 });
    await page.getByRole('heading', { name: 'Qué intentar:' }).waitFor();
    await page.screenshot({ path: screenshotPath('recovery-es'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
