// Updates, the status bar, backup failure notices and feedback against the
// real core and the stand-in cloud (which also serves the update feed and
// its package), in English and Spanish.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { findFiles, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

/** A signed update package: a tar.gz of the two programs, padded so the
 *  download takes a few seconds at the stand-in's pace, and its minisign key. */
function signedPackage() {
  const dir = mkdtempSync(join(tmpdir(), 'talvenora-update-pkg-'));
  const src = join(dir, 'src');
  mkdirSync(src);
  writeFileSync(join(src, 'talvenora'), `#!/bin/sh\n# ${randomBytes(1_200_000).toString('base64')}\n`);
  writeFileSync(join(src, 'talvenora-window'), '#!/bin/sh\n');
  const pkg = join(dir, 'talvenora-1.0.23.tar.gz');
  execFileSync('tar', ['-czf', pkg, '-C', src, 'talvenora', 'talvenora-window']);
  execFileSync('minisign', ['-G', '-W', '-p', join(dir, 'key.pub'), '-s', join(dir, 'key.sec')], { stdio: 'ignore' });
  execFileSync('minisign', ['-S', '-s', join(dir, 'key.sec'), '-m', pkg, '-t', 'talvenora 1.0.23'], { stdio: 'ignore' });
  return {
    bytes: readFileSync(pkg),
    signature: readFileSync(`${pkg}.minisig`).toString('base64'),
    publicKey: readFileSync(join(dir, 'key.pub')).toString('base64'),
  };
}

describe('updates, status bar, notices and feedback', { skip: skip ?? false }, () => {
  const running = [];
  after(async () => {
    for (const r of running) await r.stop();
  });

  it('offers the feed\'s update, shows its progress and refuses to install outside the versions layout', async () => {
    const pkg = signedPackage();
    const app = await startSignedIn({ env: { TALVENORA_UPDATE_PUBKEY: pkg.publicKey } });
    running.push(app);
    const { cloud, page, core } = app;
    const arch = execFileSync('uname', ['-m']).toString().trim();
    const feed = `/downloads/updates/linux-${arch}/1.0.22`;
    const offer = { version: '1.0.23', notes: 'Faster search.\nFixes in billing.', pub_date: '2026-12-01T10:00:00Z', url: `${cloud.url}/files/talvenora-1.0.23.tar.gz`, signature: pkg.signature };
    await cloud.control('script', { method: 'GET', path: feed, status: 200, body: JSON.stringify(offer), always: true });
    await cloud.control('downloads', { path: '/files/talvenora-1.0.23.tar.gz', base64: pkg.bytes.toString('base64'), chunkDelayMs: 120 });
    await page.reload();

    const dialog = page.getByRole('dialog', { name: 'Update Available' });
    await dialog.waitFor({ timeout: 20_000 });
    assert.match(await dialog.textContent(), /Version 1\.0\.23/);
    await page.screenshot({ path: screenshotPath('update-dialog-en') });
    const checks = (await cloud.requests()).filter((r) => r.target.startsWith(feed));
    assert.ok(checks.length >= 1);
    assert.equal(checks[0].target, `${feed}?app=talvenora`);
    assert.match(checks[0].headers.authorization ?? '', /^Bearer \S+/);

    await dialog.getByRole('button', { name: 'Update Now' }).click();
    const bar = dialog.getByRole('progressbar');
    await page.waitForFunction(() => Number(document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')) > 0, null, { timeout: 20_000 });
    assert.ok(Number(await bar.getAttribute('aria-valuenow')) <= 99);
    assert.equal(await dialog.getByRole('button', { name: 'Installing...' }).isDisabled(), true);
    await page.screenshot({ path: screenshotPath('update-progress-en') });
    await dialog.getByText('The update could not be installed.', { exact: false }).waitFor({ timeout: 30_000 });
    await page.screenshot({ path: screenshotPath('update-refused-en') });
    // Verified but not installed: the package is kept for a manual install.
    const kept = findFiles(core.root, 'talvenora-1.0.23.tar.gz');
    assert.equal(kept.length, 1, kept.join(', '));
    assert.deepEqual(readFileSync(kept[0]), pkg.bytes);

    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    const dialogEs = page.getByRole('dialog', { name: 'Actualización disponible' });
    await dialogEs.waitFor({ timeout: 20_000 });
    assert.match(await dialogEs.textContent(), /Versión 1\.0\.23.*Novedades:/s);
    await page.screenshot({ path: screenshotPath('update-dialog-es') });
  });

  it('shows backup activity, notices a failed backup once, and sends feedback', async () => {
    const script = join(mkdtempSync(join(tmpdir(), 'talvenora-update-dialogs-')), 'answers.json');
    writeFileSync(script, '[]');
    const app = await startSignedIn({ env: { TALVENORA_DIALOG_SCRIPT: script } });
    running.push(app);
    const { cloud, page, core } = app;
    const schedule = (destination) => ({
      input: { enabled: false, destination_path: destination, schedule_kind: 'daily', schedule_hour: 2, schedule_minute: 0, retention_count: 3 },
    });
    const pick = async (path) => {
      writeFileSync(script, JSON.stringify([{ kind: 'open', result: path }]));
      await call(page, 'plugin:dialog|open', { options: { directory: true } });
      await call(page, 'set_backup_settings', schedule(path));
    };
    const status = page.getByRole('contentinfo', { name: 'App status' });
    assert.match(await status.textContent(), /v1\.0\.22/);
    // A backup's phases show in the status bar while it runs (watched as the
    // bar changes: a small practice's backup is over in a moment), and the
    // bar clears once it ends.
    const runShowsItsPhases = async (words) => {
      await page.evaluate((w) => {
        const bar = document.querySelector('footer');
        window.phaseSeen = false;
        new MutationObserver(() => {
          if (bar.textContent.includes(w)) window.phaseSeen = true;
        }).observe(bar, { subtree: true, childList: true, characterData: true });
      }, words);
      await call(page, 'run_backup_now');
      await page.waitForFunction(() => window.phaseSeen, null, { timeout: 10_000 });
      await page.getByRole('contentinfo').getByText(words, { exact: false }).waitFor({ state: 'hidden', timeout: 10_000 });
    };

    const folder = join(core.root, 'backups');
    mkdirSync(folder);
    await pick(folder);
    await runShowsItsPhases('Backing up:');
    await page.screenshot({ path: screenshotPath('status-bar-backup-en') });

    // A failed run: one toast, one notification, however often the layout starts again.
    const notAFolder = join(core.root, 'a-file.db');
    writeFileSync(notAFolder, 'x');
    writeFileSync(script, JSON.stringify([{ kind: 'open', result: notAFolder }]));
    await call(page, 'plugin:dialog|open', { options: {} });
    await call(page, 'set_backup_settings', schedule(notAFolder));
    await call(page, 'run_backup_now').catch(() => {});
    const userId = cloud.accountId;
    const failures = async () =>
      (await call(page, 'get_notification_history', { userId, limit: 1000 })).filter((n) => n.notification_type === 'backup_failed');
    for (let round = 0; round < 3; round += 1) {
      await page.reload();
      await page.getByText('Backup failed').first().waitFor({ timeout: 15_000 });
      if (round === 0) await page.screenshot({ path: screenshotPath('backup-failed-toast-en') });
      await page.waitForTimeout(1000); // a pause for a second failure notice, which must not come
      assert.equal((await failures()).length, 1, `round ${round}`);
    }

    // Feedback reaches the stand-in cloud (the failure's toast closed first).
    await page.getByRole('button', { name: 'Dismiss notification' }).first().click();
    await page.getByRole('button', { name: /Olga/ }).click();
    await page.getByRole('menuitem', { name: 'Send feedback' }).click();
    const form = page.getByRole('dialog', { name: 'Send feedback' });
    await form.getByLabel('Type').selectOption('bug');
    await form.getByLabel('Message').fill('  The calendar froze when I dragged an appointment.  ');
    assert.match(await form.textContent(), /53 \/ 5000/);
    await page.screenshot({ path: screenshotPath('feedback-en') });
    await form.getByRole('button', { name: 'Send' }).click();
    await page.getByText('Thanks, your feedback was sent').waitFor({ timeout: 10_000 });
    const sent = (await cloud.requests()).filter((r) => r.target === '/feedback');
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].body), {
      app: 'talvenora',
      type: 'bug',
      message: 'The calendar froze when I dragged an appointment.',
      email: 'owner@example.com',
      appVersion: '1.0.22',
    });

    // The same in Spanish.
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByText('La copia de seguridad falló').first().waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('backup-failed-toast-es') });
    await page.getByRole('button', { name: 'Descartar notificación' }).first().click();
    await pick(folder);
    await runShowsItsPhases('Haciendo copia de seguridad:');
    await page.screenshot({ path: screenshotPath('status-bar-backup-es') });
    await page.getByRole('button', { name: /Olga/ }).click();
    await page.getByRole('menuitem', { name: 'Enviar comentarios' }).click();
    await page.getByRole('dialog', { name: 'Enviar comentarios' }).waitFor();
    await page.screenshot({ path: screenshotPath('feedback-es') });
    assert.equal((await failures()).length, 1);
  });
});
