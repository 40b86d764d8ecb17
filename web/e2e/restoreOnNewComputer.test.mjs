// A practice whose only computer is lost: its backup, taken to a new computer,
// is restored from the first-run set-up with the owner's recovery phrase.
// Without the phrase the set-up says that the key is missing (not that the
// file is bad); with it the restore is prepared, the window offers only the
// restart, and the next start holds the practice's patients. The same from the
// start-up failure screen of a computer whose credential store lost the key.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { callCore, invokeInPage, makeComputer, missingCloud, startCloud } from './session.mjs';

const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 30_000 };

describe('restoring a backup on a replacement computer', { skip: skip ?? false }, () => {
  let cloud;
  let lost;
  let lostCore;
  let fresh;
  let env;
  let core;
  let context;
  let page;
  let script;
  let phrase;
  let backupCopy;
  const pageErrors = [];

  before(async () => {
    cloud = await startCloud();
    // The computer that made the backup, before it was lost.
    lost = makeComputer();
    lostCore = await startCore({ env: lost.env() });
    const keys = await callCore(lostCore, 'crypto_bootstrap');
    assert.ok(keys.ok, JSON.stringify(keys));
    phrase = keys.ok.recoveryPhrase;
    assert.ok((await callCore(lostCore, 'create_patient', { input: { first_name: 'Rosa', last_name: 'Respaldada' } })).ok);
    const made = await callCore(lostCore, 'create_backup');
    assert.ok(made.ok, JSON.stringify(made));
    const stick = join(lost.root, 'usb stick');
    mkdirSync(stick);
    for (const suffix of ['', '.manifest.json', '.attachments']) {
      if (existsSync(made.ok.path + suffix)) copyFileSync(made.ok.path + suffix, join(stick, basename(made.ok.path) + suffix));
    }
    backupCopy = join(stick, basename(made.ok.path));
    await lostCore.stop();
    lostCore = null;

    fresh = makeComputer();
    script = join(fresh.root, 'answers.json');
    writeFileSync(script, '[]');
    // A credential store in files, so this computer's key outlives the restart.
    env = fresh.env({
      TALVENORA_KEYRING_MEMORY: '',
      TALVENORA_KEYRING_DIR: join(fresh.root, 'keyring'),
      TALVENORA_API_BASE_URL: cloud.url,
      TALVENORA_DIALOG_SCRIPT: script,
    });
    core = await startCore({ env });
    context = await startBrowser(fresh.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await lostCore?.stop();
    await cloud?.stop();
    lost?.remove();
    fresh?.remove();
  });

  const answerOpen = (path) => writeFileSync(script, JSON.stringify([{ kind: 'open', result: path }]));
  const pendingNotice = () => page.getByRole('alertdialog', { name: /Restart to complete the restore|Reinicie para completar la restauración/ });

  it('reaches the first-run set-up on the new computer', async () => {
    await page.getByRole('heading', { name: 'Welcome' }).waitFor(SLOW);
    await page.getByRole('button', { name: 'Create one' }).click();
    await page.getByRole('heading', { name: 'Create your account' }).waitFor();
    await page.getByLabel('First name', { exact: true }).fill('Olga');
    await page.getByLabel('Last name').fill('Owner');
    await page.getByLabel('Email').fill('olga@clinica-oeste.test');
    await page.getByLabel('Password', { exact: true }).fill('Oeste2024');
    await page.getByLabel('Confirm password').fill('Oeste2024');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('heading', { name: 'Welcome to Talvenora' }).waitFor(SLOW);
  });

  it('names the missing key when the phrase is not given', async () => {
    await page.getByRole('button', { name: 'Restore from a backup' }).click();
    answerOpen(backupCopy);
    await page.getByRole('button', { name: 'Choose backup file…' }).click();
    await page
      .getByRole('alert')
      .getByText('This backup was made with another database key. Enter your recovery phrase in Settings › Security › Restore from recovery phrase (12 words), then try again.')
      .waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('restore-new-computer-no-phrase-en'), fullPage: true });
    assert.equal(await pendingNotice().count(), 0);
    const listed = await invokeInPage(page, 'list_backups');
    assert.deepEqual(listed.ok, []);
  });

  it('restores with the phrase, in Spanish, and offers only the restart', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Bienvenido a Talvenora' }).waitFor(SLOW);
    await page.getByRole('button', { name: 'Restaurar desde un respaldo' }).click();
    await page.getByLabel('Frase de recuperación (12 palabras)').fill(phrase);
    await page.screenshot({ path: screenshotPath('restore-new-computer-phrase-es'), fullPage: true });
    answerOpen(backupCopy);
    await page.getByRole('button', { name: 'Elegir archivo de respaldo…' }).click();
    await pendingNotice().getByRole('button', { name: 'Reiniciar ahora' }).waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('restore-new-computer-prepared-es'), fullPage: true });
    const refused = await invokeInPage(page, 'create_patient', { input: { first_name: 'Nadie', last_name: 'Después' } });
    assert.match(refused.error ?? '', /RESTORE_PENDING: /);
  });

  it('holds the practice after the next start', async () => {
    await context.close();
    await core.stop();
    core = await startCore({ env });
    const patients = await callCore(core, 'get_patients', {});
    const names = (patients.ok ?? []).map((p) => p.last_name);
    assert.deepEqual(names, ['Respaldada'], `${JSON.stringify(patients).slice(0, 300)}\n${core.stderr?.() ?? ''}`);
    assert.deepEqual(pageErrors, []);
  });
});

describe('restoring a backup over a database whose key was lost', { skip: skip ?? false }, () => {
  let computer;
  let env;
  let core;
  let context;
  let page;
  let script;
  let phrase;
  let backupCopy;

  before(async () => {
    computer = makeComputer();
    const keyring = join(computer.root, 'keyring');
    script = join(computer.root, 'answers.json');
    writeFileSync(script, '[]');
    env = computer.env({ TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring, TALVENORA_DIALOG_SCRIPT: script });
    const first = await startCore({ env });
    const keys = await callCore(first, 'crypto_bootstrap');
    assert.ok(keys.ok, JSON.stringify(keys));
    phrase = keys.ok.recoveryPhrase;
    assert.ok((await callCore(first, 'create_patient', { input: { first_name: 'Lucas', last_name: 'Llave' } })).ok);
    const made = await callCore(first, 'create_backup');
    assert.ok(made.ok, JSON.stringify(made));
    backupCopy = join(computer.root, basename(made.ok.path));
    for (const suffix of ['', '.manifest.json', '.attachments']) {
      if (existsSync(made.ok.path + suffix)) copyFileSync(made.ok.path + suffix, backupCopy + suffix);
    }
    await first.stop();
    // The credential store loses the database key and the master key (a reinstall).
    for (const account of ['db-encryption-key', 'sync-master-key-v1']) {
      const service = 'com.quill-fen.talvenora';
      rmSync(join(keyring, `${createHash('sha256').update(`${service.length}:${service}${account}`).digest('hex')}.entry`));
    }
    core = await startCore({ env });
    context = await startBrowser(computer.root);
    page = context.pages()[0] ?? (await context.newPage());
    await page.goto(core.url);
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.reload();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    computer?.remove();
  });

  it('restores from the start-up failure screen with the phrase', async () => {
    await page.getByRole('heading', { name: 'Talvenora failed to start' }).waitFor(SLOW);
    await page.getByRole('button', { name: 'Restore from a backup' }).click();
    await page.getByLabel('Recovery phrase (12 words)').fill(phrase);
    await page.screenshot({ path: screenshotPath('restore-over-lost-key-en'), fullPage: true });
    writeFileSync(script, JSON.stringify([{ kind: 'open', result: backupCopy }]));
    await page.getByRole('button', { name: 'Choose backup file…' }).click();
    await page.getByRole('alertdialog', { name: 'Restart to complete the restore' }).getByRole('button', { name: 'Restart now' }).waitFor(SLOW);
    await context.close();
    await core.stop();
    core = await startCore({ env });
    assert.deepEqual(await callCore(core, 'get_startup_error'), { ok: null });
    const patients = await callCore(core, 'get_patients', {});
    assert.deepEqual((patients.ok ?? []).map((p) => p.last_name), ['Llave'], JSON.stringify(patients).slice(0, 300));
  });
});
