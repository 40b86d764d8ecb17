// A backup of a practice of about 200 MiB from the Backup tab: the
// overlay's phase line reads what runs (the copy, then the check of what it
// wrote), the check's line counts the backup's pages as they are checked,
// never back and never past the total, and both lines change at most about
// four times a second, in English and in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { createKeyAtGate } from './encryptionGate.mjs';
import { invokeInPage, makeComputer } from './session.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const OWNER = { email: 'lidia@example.com', password: 'Owner-pass-1', firstName: 'Lidia', lastName: 'Larga' };

describe('the Backup tab during a large backup', { skip: skip ?? false }, () => {
  let cloud;
  let computer;
  let core;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Grande' });
    computer = makeComputer();
    const script = join(computer.root, 'answers.json');
    writeFileSync(script, '[]');
    const env = computer.env({
      TALVENORA_KEYRING_MEMORY: '',
      TALVENORA_KEYRING_DIR: join(computer.root, 'keyring'),
      TALVENORA_API_BASE_URL: cloud.url,
      TALVENORA_DIALOG_SCRIPT: script,
    });
    core = await startCore({ env });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    assert.deepEqual(await invokeInPage(page, 'save_branding', { branding: { practice_name: 'Clínica Grande' } }), { ok: null });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
      localStorage.setItem('theme', 'light');
    });
    await page.reload();
    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    await page.getByLabel('Email').fill(OWNER.email);
    await page.getByLabel('Password').fill(OWNER.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await createKeyAtGate(page, nav);
    await nav.waitFor({ timeout: 20_000 });
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    if (await prompt.waitFor({ timeout: 3000 }).then(() => true, () => false)) {
      await prompt.getByRole('button', { name: 'Continue' }).click();
      await prompt.waitFor({ state: 'detached' });
    }
    // 120 patients with about 0.9 MiB of notes each (a call's body stays
    // under the bridge's 1 MiB): a database of about 200 MiB.
    for (let i = 0; i < 120; i++) {
      const notes = randomBytes(700_000).toString('base64');
      const made = await invokeInPage(page, 'create_patient', { input: { first_name: `Paciente${i}`, last_name: 'Grande', notes } });
      assert.ok(made.ok, JSON.stringify(made).slice(0, 300));
    }
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  for (const [language, heading, create, created, phases, checkLine, shot] of [
    ['en', 'Automatic backup', 'Create Backup', 'Backup created: ', ['Copying', 'Checking'], /^Checking: ([\d,]+) of ([\d,]+) pages$/, 'large-backup-en'],
    ['es', 'Respaldo automático', 'Crear respaldo', 'Respaldo creado: ', ['Copiando', 'Revisando'], /^Revisando: ([\d.,\s]+) de ([\d.,\s]+) páginas$/, 'large-backup-es'],
  ]) {
    it(`shows the copy, then the check's pages, at a reader's pace (${language})`, async () => {
      await page.evaluate((l) => localStorage.setItem('language', l), language);
      await page.goto(`${core.origin}/settings?tab=backup`);
      await page.getByRole('heading', { name: heading }).waitFor({ timeout: 15_000 });
      // Every change of the overlay's lines, with when it came.
      await page.evaluate(() => {
        window.__seen = [];
        const lines = ['backup-phase', 'backup-check'];
        new MutationObserver(() => {
          for (const id of lines) {
            const text = document.querySelector(`[data-testid="${id}"]`)?.textContent;
            const last = window.__seen.findLast((s) => s.id === id);
            if (text && last?.text !== text) window.__seen.push({ id, text, at: performance.now() });
          }
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
      });
      await page.getByRole('button', { name: create }).click();
      // Seen as the staff would, while the check goes on.
      const middle = page.getByTestId('backup-check').filter({ hasNotText: /^\D*0 / });
      await middle.waitFor({ timeout: 60_000 });
      await page.screenshot({ path: screenshotPath(shot) });
      await page.getByRole('region', { name: /Notifications|Notificaciones/ }).getByText(created).waitFor({ timeout: 120_000 });

      const seen = await page.evaluate(() => window.__seen);
      const shownPhases = seen.filter((s) => s.id === 'backup-phase').map((s) => s.text);
      const copying = shownPhases.indexOf(phases[0]);
      assert.ok(copying >= 0 && shownPhases.indexOf(phases[1]) > copying, shownPhases.join(' | '));

      const checks = seen.filter((s) => s.id === 'backup-check');
      const figures = checks.map((s) => {
        const m = checkLine.exec(s.text);
        assert.ok(m, s.text);
        return [Number(m[1].replace(/\D/g, '')), Number(m[2].replace(/\D/g, ''))];
      });
      const total = figures[0][1];
      assert.ok(total > 25_000, `only ${total} pages`);
      for (const [i, [done, of]] of figures.entries()) {
        assert.equal(of, total);
        assert.ok(done <= total);
        if (i > 0) assert.ok(done >= figures[i - 1][0], checks.map((s) => s.text).join(' | '));
      }
      // Figures in between: the line shows the check going on.
      assert.ok(figures.filter(([done]) => done > 0 && done < total).length >= 2, checks.map((s) => s.text).join(' | '));
      // At most four figures a second (and one more for the last).
      const span = (checks.at(-1).at - checks[0].at) / 1000;
      assert.ok(checks.length <= 4 * span + 2, `${checks.length} figures in ${span.toFixed(2)} s`);
      assert.deepEqual(pageErrors, []);
    });
  }
});
