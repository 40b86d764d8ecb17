// A practice's owner who set this computer up first, and then needs a backup
// made on another computer of the practice: the Backup tab says what is
// missing (the manifest beside a lone file, the recovery phrase) in the
// reader's language, the phrase is entered in Settings › Security, and the
// backup then restores here. A damaged backup is refused in one sentence.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, openSync, readFileSync, writeSync, closeSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { createKeyAtGate } from './encryptionGate.mjs';
import { callCore, invokeInPage, makeComputer } from './session.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const SLOW = { timeout: 30_000 };
const OWNER = { email: 'nora@example.com', password: 'Owner-pass-1', firstName: 'Nora', lastName: 'Norte' };

describe('restoring another computer’s backup after set-up', { skip: skip ?? false }, () => {
  let cloud;
  let other;
  let computer;
  let env;
  let core;
  let context;
  let page;
  let script;
  let phrase;
  let withManifest;
  let lone;
  const pageErrors = [];

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Norte' });
    // The practice's other computer, which made the backup.
    other = makeComputer();
    const otherCore = await startCore({ env: other.env() });
    const keys = await callCore(otherCore, 'crypto_bootstrap');
    assert.ok(keys.ok, JSON.stringify(keys));
    // Its backups are of the practice's database, the one this computer
    // opens once its owner signs in.
    assert.ok('ok' in (await callCore(otherCore, 'switch_organization_database', { organizationId: cloud.organizationId })));
    phrase = keys.ok.recoveryPhrase;
    assert.ok((await callCore(otherCore, 'create_patient', { input: { first_name: 'Rosa', last_name: 'Respaldada' } })).ok);
    const made = await callCore(otherCore, 'create_backup');
    assert.ok(made.ok, JSON.stringify(made));
    await otherCore.stop();
    const stick = join(other.root, 'usb stick');
    const loose = join(other.root, 'mailed');
    mkdirSync(stick);
    mkdirSync(loose);
    withManifest = join(stick, basename(made.ok.path));
    copyFileSync(made.ok.path, withManifest);
    copyFileSync(`${made.ok.path}.manifest.json`, `${withManifest}.manifest.json`);
    // The obvious thing to copy: the backup file alone.
    lone = join(loose, basename(made.ok.path));
    copyFileSync(made.ok.path, lone);

    computer = makeComputer();
    script = join(computer.root, 'answers.json');
    writeFileSync(script, '[]');
    env = computer.env({
      TALVENORA_KEYRING_MEMORY: '',
      TALVENORA_KEYRING_DIR: join(computer.root, 'keyring'),
      TALVENORA_API_BASE_URL: cloud.url,
      TALVENORA_DIALOG_SCRIPT: script,
    });
    await launch(true);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    other?.remove();
    computer?.remove();
  });

  // This computer's set-up is done: the owner signs in and makes a master key
  // of its own, as a new practice's first computer does.
  async function launch(first) {
    core = await startCore({ env });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    if (first) assert.deepEqual(await invokeInPage(page, 'save_branding', { branding: { practice_name: 'Clínica Norte' } }), { ok: null });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
      localStorage.setItem('theme', 'light');
    });
    await page.reload();
    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    const signInButton = page.getByRole('button', { name: 'Sign In' });
    await nav.or(signInButton).first().waitFor({ timeout: 20_000 });
    if (await signInButton.isVisible()) {
      await page.getByLabel('Email').fill(OWNER.email);
      await page.getByLabel('Password').fill(OWNER.password);
      await signInButton.click();
      if (first) await createKeyAtGate(page, nav);
      await nav.waitFor({ timeout: 20_000 });
    }
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    if (await prompt.waitFor({ timeout: 3000 }).then(() => true, () => false)) {
      await prompt.getByRole('button', { name: 'Continue' }).click();
      await prompt.waitFor({ state: 'detached' });
    }
  }

  const invoke = (command, args) => invokeInPage(page, command, args);
  const answerOpen = (path) => writeFileSync(script, JSON.stringify([{ kind: 'open', result: path }]));
  const toast = (text) => page.getByRole('region', { name: /Notifications|Notificaciones/ }).getByText(text, { exact: false });
  async function openTab(tab, language, heading) {
    await page.evaluate((l) => localStorage.setItem('language', l), language);
    await page.goto(`${core.origin}/settings?tab=${tab}`);
    await page.getByRole('heading', { name: heading }).waitFor({ timeout: 15_000 });
  }

  it('says that a lone backup file needs its manifest beside it, in English and Spanish', async () => {
    const manifest = `${basename(lone)}.manifest.json`;
    await openTab('backup', 'en', 'Automatic backup');
    answerOpen(lone);
    await page.getByRole('button', { name: 'Import from File' }).click();
    await toast(`This backup's manifest (${manifest}) is not beside it; copy it next to the backup and try again.`).waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('restore-lone-file-en'), fullPage: true });

    await openTab('backup', 'es', 'Respaldo automático');
    answerOpen(lone);
    await page.getByRole('button', { name: 'Importar desde archivo' }).click();
    await toast(`El manifiesto de este respaldo (${manifest}) no está junto a él; cópielo junto al respaldo y vuelva a intentarlo.`).waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('restore-lone-file-es'), fullPage: true });
    assert.deepEqual((await invoke('list_backups')).ok, []);
  });

  it('names Settings › Security for the phrase, where it is entered, and the backup then restores', async () => {
    await openTab('backup', 'en', 'Automatic backup');
    answerOpen(withManifest);
    await page.getByRole('button', { name: 'Import from File' }).click();
    await toast(
      'This backup was made with another database key. Enter your recovery phrase in Settings › Security › Restore from recovery phrase (12 words), then try again.',
    ).waitFor(SLOW);

    await openTab('security', 'es', 'Restaurar con la frase de recuperación');
    await page.getByLabel('Frase de recuperación (12 palabras)').fill(phrase);
    await page.screenshot({ path: screenshotPath('security-phrase-es'), fullPage: true });
    await page.getByRole('button', { name: 'Restaurar con la frase de recuperación' }).click();
    await page.getByRole('status').getByText('La frase de recuperación se restauró en esta computadora.', { exact: false }).waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('security-phrase-restored-es'), fullPage: true });

    await openTab('backup', 'en', 'Automatic backup');
    answerOpen(withManifest);
    await page.getByRole('button', { name: 'Import from File' }).click();
    await toast('Backup imported: ').waitFor(SLOW);
    const row = page.getByTestId('manual-backups').getByRole('listitem').first();
    await row.getByRole('button', { name: 'Restore' }).click();
    await page.getByRole('alertdialog', { name: 'Restore backup' }).getByRole('button', { name: 'Confirm Restore' }).click();
    await toast('Restore prepared from ').waitFor(SLOW);

    await context.close();
    await core.stop();
    await launch(false);
    const patients = await invoke('get_patients', {});
    assert.deepEqual((patients.ok ?? []).map((p) => p.last_name), ['Respaldada'], JSON.stringify(patients).slice(0, 300));
  });

  it('refuses a damaged backup in one sentence of the reader’s language', async () => {
    const folder = (await invoke('get_backup_directory')).ok;
    const name = (await invoke('create_backup')).ok.filename;
    // Bytes of a page in the middle are overwritten; the manifest is made to
    // vouch for the damaged file, so only the check of its pages can tell.
    const file = join(folder, name);
    const fd = openSync(file, 'r+');
    writeSync(fd, Buffer.alloc(512, 0x5a), 0, 512, 4096 * 2 + 64);
    closeSync(fd);
    const manifestPath = `${file}.manifest.json`;
    const manifest = JSON.parse(readFileSync(manifestPath, 'utf8'));
    manifest.sha256 = createHash('sha256').update(readFileSync(file)).digest('hex');
    writeFileSync(manifestPath, JSON.stringify(manifest, null, 2));

    for (const [language, heading, restore, confirm, sentence] of [
      ['en', 'Automatic backup', 'Restore', 'Confirm Restore', /^This backup is damaged \(\d+ problems? found\); it was not restored\.$/],
      ['es', 'Respaldo automático', 'Restaurar', 'Confirmar restauración', /^Este respaldo está dañado \(se encontr(ó|aron) \d+ problemas?\); no se restauró\.$/],
    ]) {
      await openTab('backup', language, heading);
      const row = page.getByTestId('manual-backups').getByRole('listitem').filter({ hasText: name });
      await row.getByRole('button', { name: restore, exact: true }).click();
      await page.getByRole('alertdialog').getByRole('button', { name: confirm }).click();
      await toast(sentence).waitFor(SLOW);
      await page.screenshot({ path: screenshotPath(`restore-damaged-${language}`), fullPage: true });
    }
    assert.deepEqual(pageErrors, []);
  });
});
