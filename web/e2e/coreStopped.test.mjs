// The core ends with a page open (killed, as a crash would end it): one
// notice says so over the whole page and nothing under it can be pressed;
// when the core is started again on the same folders and port, the notice
// goes by itself, the page carries on and what was typed is still there. In
// English and in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startCore } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('the core stopping under an open page', { skip: skip ?? false }, () => {
  let run;
  let page;
  let core;
  let keyring;
  // The first core's folders: every core started again works in them.
  let folders;
  // Every core's temporary root: a killed core leaves its folders behind.
  const firstRoot = [];
  const pageErrors = [];

  before(async () => {
    // Keys in files, so that the core started again opens the same database.
    keyring = mkdtempSync(join(tmpdir(), 'talvenora-e2e-keys-'));
    run = await startSignedIn({ env: { TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring } });
    page = run.page;
    core = run.core;
    folders = core.folders;
    firstRoot.push(core.root);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await call(page, 'create_patient', { input: { first_name: 'Ana', last_name: 'Serrano' } });
  });

  after(async () => {
    await run?.context.close().catch(() => {});
    await core?.stop();
    await run?.cloud.stop();
    for (const root of firstRoot) rmSync(root, { recursive: true, force: true });
    if (keyring) rmSync(keyring, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  /** Starts the core again on the stopped one's folders and port; the new
   *  launch URL, opened beside the window as the desktop window would open
   *  its address, leaves the new token in the origin's storage. */
  async function startAgain() {
    const port = Number(new URL(core.origin).port);
    const env = { ...folders, TALVENORA_API_BASE_URL: run.cloud.url, TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring };
    core = await startCore({ env, port });
    firstRoot.push(core.root);
    assert.equal(core.origin, new URL(page.url()).origin, 'the core came back on another address');
    const launcher = await run.context.newPage();
    await launcher.goto(core.url);
    await launcher.close();
  }

  const cases = [
    { language: 'en', stopped: 'Talvenora stopped. Starting again…', add: 'Add Patient', first: /^First Name/, nav: 'Main navigation' },
    { language: 'es', stopped: 'Talvenora se detuvo. Iniciando de nuevo…', add: 'Agregar paciente', first: /^Nombre\(s\)/, nav: 'Navegación principal' },
  ];
  for (const c of cases) {
    it(`says once that it stopped, holds the page, and gives it back with what was typed (${c.language})`, async () => {
      if (c.language === 'es') {
        await page.evaluate(() => localStorage.setItem('language', 'es'));
        await page.reload();
        await page.getByRole('complementary', { name: c.nav }).waitFor({ timeout: 20_000 });
      }
      await page.evaluate(() => {
        window.history.pushState({}, '', '/patients');
        window.dispatchEvent(new PopStateEvent('popstate'));
      });
      await page.getByRole('button', { name: c.add }).first().click();
      const form = page.getByRole('dialog');
      await form.getByLabel(c.first).fill('Typed Before');

      await core.kill();
      const notice = page.getByRole('alertdialog', { name: c.stopped });
      await notice.waitFor({ timeout: 5_000 });
      assert.equal(await page.getByRole('alertdialog').count(), 1, 'more than one notice');
      assert.equal(await page.evaluate(() => document.getElementById('root').inert), true, 'the page can still be used');
      assert.equal(await page.getByText(/Network error|Error de red|Failed to fetch/).count(), 0);
      await page.screenshot({ path: screenshotPath(`core-stopped-${c.language}`) });
      if (c.language === 'es') assert.deepEqual(await englishOnlyTexts(page), []);

      await startAgain();
      await notice.waitFor({ state: 'detached', timeout: 20_000 });
      assert.equal(await page.evaluate(() => document.getElementById('root').inert), false);
      assert.equal(await form.getByLabel(c.first).inputValue(), 'Typed Before');
      await page.keyboard.press('Escape');
      await form.waitFor({ state: 'detached' });
      // The page answers again from the core: the list shows its patient.
      await page.getByRole('link', { name: /Ana Serrano/ }).first().waitFor({ timeout: 15_000 });
      assert.equal(await page.getByText(/Network error|Error de red|Failed to fetch/).count(), 0);
    });
  }
});
