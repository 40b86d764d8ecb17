// The Settings page's Backup tab against the real core: a backup made with its
// phases shown, "Back up now" into a folder picked in the (scripted) folder
// dialog, refused while the schedule has unsaved edits, and a restore that
// the next start of the program applies: the earlier data is back, the
// change made after the backup is gone.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { createKeyAtGate } from './encryptionGate.mjs';
import { invokeInPage, makeComputer } from './session.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const OWNER = { email: 'berta@example.com', password: 'Owner-pass-1', firstName: 'Berta', lastName: 'Bravo' };

describe('the Backup tab against the core', { skip: skip ?? false }, () => {
  let cloud;
  let computer;
  let env;
  let core;
  let context;
  let page;
  let script;
  const pageErrors = [];

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Sur' });
    computer = makeComputer();
    script = join(computer.root, 'answers.json');
    writeFileSync(script, '[]');
    // A credential store in files, so the database key outlives the program.
    // The scheduler waits an hour between passes: once the schedule is saved
    // enabled, with no backup made yet, its next pass would write one into the
    // destination at a moment of its own (5 s after a start), which these
    // tests count; its own passes are tested in backupSchedule.test.mjs.
    env = computer.env({
      TALVENORA_KEYRING_MEMORY: '',
      TALVENORA_KEYRING_DIR: join(computer.root, 'keyring'),
      TALVENORA_API_BASE_URL: cloud.url,
      TALVENORA_DIALOG_SCRIPT: script,
      TALVENORA_BACKUP_SCHEDULER_MS: String(60 * 60 * 1000),
    });
    await launch(true);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  async function launch(first) {
    core = await startCore({ env });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    // The practice was set up earlier on this computer: the wizard is not part of these tests.
    if (first) assert.deepEqual(await invokeInPage(page, 'save_branding', { branding: { practice_name: 'Clínica Sur' } }), { ok: null });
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
  // The next start of the program, as "Restart now" brings it.
  async function restartCore() {
    await context.close();
    await core.stop();
    await launch(false);
  }
  const pendingNotice = () => page.getByRole('alertdialog', { name: /Restart to complete the restore|Reinicie para completar la restauración/ });
  const answerDialogs = (answers) => writeFileSync(script, JSON.stringify(answers));
  const toast = (text) => page.getByRole('region', { name: /Notifications|Notificaciones/ }).getByText(text, { exact: false });
  const panelMessage = () => page.getByTestId('auto-backup-message');

  async function openBackupTab() {
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.goto(`${core.origin}/settings?tab=backup`);
    await page.getByRole('heading', { name: 'Automatic backup' }).waitFor({ timeout: 15_000 });
  }

  it('creates a backup showing its phases, and restores it at the next start', async () => {
    assert.ok((await invoke('create_patient', { input: { first_name: 'Amparo', last_name: 'Antes' } })).ok);
    await openBackupTab();
    await page.getByText('No backups available. Create your first backup above.').waitFor();

    // Watch the overlay's phase line: every phase shown is one the core sent;
    // and its line of the integrity check's pages.
    await page.evaluate(() => {
      window.__phases = [];
      window.__checks = [];
      new MutationObserver(() => {
        const el = document.querySelector('[data-testid="backup-phase"]');
        if (el && window.__phases.at(-1) !== el.textContent) window.__phases.push(el.textContent);
        const check = document.querySelector('[data-testid="backup-check"]');
        if (check && window.__checks.at(-1) !== check.textContent) window.__checks.push(check.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.getByRole('button', { name: 'Create Backup' }).click();
    await toast('Backup created: talvenora_backup_').waitFor({ timeout: 30_000 });
    const phases = await page.evaluate(() => window.__phases);
    assert.ok(phases.includes('Preparing') || phases.includes('Writing manifest'), phases.join(' | '));
    // The check's pages went by, never going back, of one page count: its
    // last figure was shown, however quickly the check ran.
    const checks = await page
      .waitForFunction(() => window.__checks.some((text) => /^Checking: ([\d,]+) of \1 pages?$/.test(text)) && window.__checks, null, {
        timeout: 10_000,
      })
      .then((handle) => handle.jsonValue())
      .catch(() => assert.fail(`no integrity check line was shown: ${JSON.stringify(phases)}`));
    const figures = checks.map((text) => {
      const m = /^Checking: ([\d,]+) of ([\d,]+) pages?$/.exec(text);
      assert.ok(m, text);
      return [Number(m[1].replaceAll(',', '')), Number(m[2].replaceAll(',', ''))];
    });
    for (let i = 1; i < figures.length; i++) {
      assert.ok(figures[i][0] >= figures[i - 1][0], checks.join(' | '));
      assert.equal(figures[i][1], figures[0][1], checks.join(' | '));
    }
    assert.equal(await page.getByRole('dialog', { name: /Creating backup/ }).count(), 0);
    const row = page.getByTestId('manual-backups').getByRole('listitem');
    await row.first().waitFor();
    assert.equal(await row.count(), 1);
    const backupName = (await row.first().locator('p').first().textContent()).trim();
    assert.match(backupName, /^talvenora_backup_\d{8}_\d{6}\.db$/);
    await page.screenshot({ path: screenshotPath('backup-tab'), fullPage: true });

    // The change after the backup, which the restore must undo.
    assert.ok((await invoke('create_patient', { input: { first_name: 'Diego', last_name: 'Después' } })).ok);

    await row.first().getByRole('button', { name: 'Restore' }).click();
    const confirm = page.getByRole('alertdialog', { name: 'Restore backup' });
    await confirm.getByText(`Restore the backup ${backupName}?`, { exact: false }).waitFor();
    await confirm.getByRole('button', { name: 'Confirm Restore' }).click();
    await toast(`Restore prepared from ${backupName}. Restart the application to complete the restore.`).waitFor({ timeout: 30_000 });
    // From here the window offers nothing but the restart, and the core
    // refuses every write with a sentence until it restarts.
    await pendingNotice().getByRole('button', { name: 'Restart now' }).waitFor();
    await page.screenshot({ path: screenshotPath('backup-restore-prepared') });
    const refused = await invoke('create_patient', { input: { first_name: 'Elena', last_name: 'Esperando' } });
    assert.match(refused.error ?? '', /RESTORE_PENDING: A restore is waiting for Talvenora to restart/);
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Respaldo automático' }).waitFor({ timeout: 15_000 });
    // The first write the reloaded window tries is refused (the pages write
    // as they load), and the notice is back.
    await pendingNotice().waitFor({ timeout: 5000 }).catch(() => page.getByRole('button', { name: 'Crear respaldo' }).click());
    await pendingNotice().getByRole('button', { name: 'Reiniciar ahora' }).waitFor({ timeout: 15_000 });
    // The notice alone: the refused start-up switch is no failure to open.
    assert.equal(await toast('No se pudo abrir la organización').count(), 0);
    // A second preparation is refused with the waiting restore's sentence, once.
    const again = await invoke('restore_backup', { filename: backupName });
    assert.equal(again.error, 'RESTORE_PENDING: A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to complete the restore.');
    assert.equal(await page.getByRole('region', { name: /Notifications|Notificaciones/ }).getByText('Una restauración espera', { exact: false }).count(), 0);
    await page.screenshot({ path: screenshotPath('backup-restore-prepared-es') });
    await page.evaluate(() => localStorage.setItem('language', 'en'));

    await restartCore();
    const patients = await invoke('get_patients', {});
    const names = (patients.ok ?? []).map((p) => p.last_name).sort();
    assert.deepEqual(names, ['Antes'], `${JSON.stringify(patients).slice(0, 300)}\n${core.stderr()}`);
    assert.equal(await pendingNotice().count(), 0);
  });

  it('backs up now into the picked folder, and refuses while the schedule has unsaved edits', async () => {
    await openBackupTab();
    const destination = join(computer.root, 'usb-drive');
    mkdirSync(destination);
    await page.getByText('Pick a destination folder to see your backups here.').waitFor();

    answerDialogs([{ kind: 'open', result: destination }]);
    await page.getByRole('button', { name: 'Choose folder…' }).click();
    await page.getByLabel('Destination folder').and(page.locator(`[value="${destination}"]`)).waitFor();
    await page.getByLabel('Enabled').check();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await panelMessage().getByText('Backup settings saved.').waitFor();

    // An edit not yet saved: the button reads as unavailable, and a click on
    // it answers and starts nothing.
    await page.getByLabel('Frequency').selectOption('weekly');
    await page.getByText('Every Monday at 02:00. If your PC is off at the scheduled time, the backup runs at the next launch.').waitFor();
    const runNow = page.getByRole('button', { name: 'Back up now' });
    assert.equal(await runNow.getAttribute('aria-disabled'), 'true');
    await runNow.click({ force: true });
    await panelMessage().getByText('Save your settings first.').waitFor();
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(readdirSync(destination), []);

    await page.getByRole('button', { name: 'Save settings' }).click();
    await panelMessage().getByText('Backup settings saved.').waitFor();
    const saved = (await invoke('get_backup_settings')).ok;
    assert.equal(saved.schedule_kind, 'weekly');
    assert.equal(saved.schedule_day_of_week, 1);
    assert.equal(saved.schedule_day_of_month, null);
    assert.equal(saved.destination_path, destination);

    await page.getByRole('button', { name: 'Back up now' }).click();
    await panelMessage().getByText(/^Backup complete: talvenora_backup_\d{8}_\d{6}\.db$/).waitFor({ timeout: 30_000 });
    const written = readdirSync(destination).filter((f) => f.endsWith('.db'));
    assert.equal(written.length, 1, readdirSync(destination).join(', '));
    await page.getByText('Backups in this folder (1)').waitFor();
    await page.getByText('manifest OK', { exact: false }).waitFor();
    await page.getByTestId('last-backup-badge').getByText('Success').waitFor();

    await page.getByRole('button', { name: 'Verify', exact: true }).click();
    await panelMessage().getByText(`${written[0]}: integrity verified.`).waitFor({ timeout: 15_000 });
    await page.getByTestId('verify-details').getByText(`${written[0]}: OK`, { exact: false }).waitFor();
    await page.getByRole('button', { name: 'Check database' }).click();
    await panelMessage().getByText(`${written[0]}: database inside this backup is sound.`).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('backup-auto-panel'), fullPage: true });

    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Respaldo automático' }).waitFor({ timeout: 15_000 });
    await page.getByText('Respaldos en esta carpeta (1)').waitFor();
    await page.getByRole('button', { name: 'Verificar', exact: true }).click();
    await panelMessage().getByText(`${written[0]}: integridad verificada.`).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('backup-tab-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    assert.deepEqual(pageErrors, []);
  });

  it('restores from a row of the destination folder after its confirmation', async () => {
    const destination = join(computer.root, 'usb-drive');
    const [file] = readdirSync(destination).filter((f) => f.endsWith('.db'));
    assert.ok(file, 'the previous run left a backup in the destination');
    const marker = join(computer.folders.XDG_DATA_HOME, 'com.quill-fen.talvenora', 'pending_restore.txt');
    rmSync(marker, { force: true });
    await openBackupTab();
    await page.getByText('Backups in this folder (1)').waitFor({ timeout: 15_000 });
    // The destination's row: the one with Verify beside Restore.
    const row = page.getByRole('listitem').filter({ hasText: file }).filter({ has: page.getByRole('button', { name: 'Verify', exact: true }) });
    const restore = row.getByRole('button', { name: 'Restore', exact: true });
    const confirm = page.getByRole('alertdialog', { name: 'Restore backup' });

    // Cancelled at the confirmation: nothing is prepared.
    await restore.click();
    await confirm.getByText(`Restore the backup ${file}?`, { exact: false }).waitFor();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'detached' });
    assert.equal(existsSync(marker), false);

    await restore.click();
    await confirm.getByRole('button', { name: 'Confirm restore' }).click();
    await panelMessage().getByText(`Restore prepared from ${file}. Restart the application to complete the restore.`).waitFor({ timeout: 30_000 });
    // The next start restores a copy taken of this row's file, byte for byte.
    const staged = readFileSync(marker, 'utf8').split('\n')[0];
    assert.ok(readFileSync(staged).equals(readFileSync(join(destination, file))), staged);
    await pendingNotice().waitFor();
    await page.screenshot({ path: screenshotPath('backup-destination-restore'), fullPage: true });
    rmSync(marker);
    assert.deepEqual(pageErrors, []);
    await restartCore();
  });

  it('runs the four health checks, and loads then clears sample data', async () => {
    await openBackupTab();
    const results = page.getByTestId('db-health-results');
    await page.getByRole('button', { name: 'Check health' }).click();
    await results.getByText('Structure is sound.').waitFor({ timeout: 15_000 });
    await results.getByText(/^\d+ tables · \d+ indexes · [\d,]+ KB$/).waitFor();
    await page.getByRole('button', { name: 'Run integrity check' }).click();
    await results.getByText('No corruption found.').waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Table row counts' }).click();
    await results.getByText('Table row counts').waitFor();
    await results.getByText('patients', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Optimise' }).click();
    await toast('Database optimised').waitFor({ timeout: 30_000 });

    await page.getByRole('button', { name: 'Load Sample Data' }).click();
    await toast('Sample data loaded successfully').waitFor({ timeout: 60_000 });
    assert.equal((await invoke('has_sample_data')).ok, true);
    await page.getByRole('button', { name: 'Clear Sample Data' }).click();
    const question = page.getByRole('alertdialog', { name: 'Clear sample data' });
    await question.getByRole('button', { name: 'Confirm Clear' }).click();
    await toast('Sample data cleared successfully').waitFor({ timeout: 60_000 });
    await page.getByRole('button', { name: 'Load Sample Data' }).waitFor();
    assert.equal((await invoke('has_sample_data')).ok, false);
    await page.screenshot({ path: screenshotPath('backup-health'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });

  it('exports into the folder of the saved path, imports the file back, and deletes one', async () => {
    await openBackupTab();
    const outside = join(computer.root, 'exports');
    mkdirSync(outside);
    const rows = page.getByTestId('manual-backups').getByRole('listitem');
    await rows.first().waitFor();
    const before = await rows.count();

    // The name typed in the save dialog is not used: the file goes into its folder under the engine's name.
    answerDialogs([{ kind: 'save', result: join(outside, 'typed-name.db') }]);
    await page.getByRole('button', { name: 'Export to File' }).click();
    await toast(`Backup exported: ${outside}/talvenora_backup_`).waitFor({ timeout: 30_000 });
    const exported = readdirSync(outside).filter((f) => f.endsWith('.db'));
    assert.equal(exported.length, 1, readdirSync(outside).join(', '));
    assert.match(exported[0], /^talvenora_backup_\d{8}_\d{6}\.db$/);

    answerDialogs([{ kind: 'open', result: join(outside, exported[0]) }]);
    await page.getByRole('button', { name: 'Import from File' }).click();
    await toast('Backup imported: ').waitFor({ timeout: 30_000 });
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="manual-backups"] li').length === n, before + 1);

    const last = rows.last();
    const name = (await last.locator('p').first().textContent()).trim();
    await last.getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('alertdialog', { name: 'Delete backup' }).getByRole('button', { name: 'Confirm Delete' }).click();
    await toast(`Backup deleted: ${name}`).waitFor();
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid="manual-backups"] li').length === n, before);
    assert.ok(!(await invoke('list_backups')).ok.some((b) => b.filename === name));
    assert.deepEqual(pageErrors, []);
  });

  it('asks a second question before restoring a backup without a manifest', async () => {
    const folder = (await invoke('get_backup_directory')).ok;
    const created = (await invoke('create_backup')).ok.filename;
    rmSync(join(folder, `${created}.manifest.json`));
    await openBackupTab();
    const row = page.getByTestId('manual-backups').getByRole('listitem').filter({ hasText: created });
    const provenance = page.getByRole('alertdialog', { name: 'Restore a backup with no provenance record?' });

    // Cancelled at the second question: nothing is prepared.
    const marker = join(computer.folders.XDG_DATA_HOME, 'com.quill-fen.talvenora', 'pending_restore.txt');
    rmSync(marker, { force: true });
    await row.getByRole('button', { name: 'Restore' }).click();
    await page.getByRole('alertdialog', { name: 'Restore backup' }).getByRole('button', { name: 'Confirm Restore' }).click();
    await provenance.waitFor({ timeout: 30_000 });
    await page.screenshot({ path: screenshotPath('backup-provenance') });
    await provenance.getByRole('button', { name: 'Cancel' }).click();
    await provenance.waitFor({ state: 'detached' });
    assert.equal(existsSync(marker), false);

    await row.getByRole('button', { name: 'Restore' }).click();
    await page.getByRole('alertdialog', { name: 'Restore backup' }).getByRole('button', { name: 'Confirm Restore' }).click();
    await provenance.getByRole('button', { name: 'Restore anyway' }).click();
    await toast(`Restore prepared from ${created}.`).waitFor({ timeout: 30_000 });
    assert.equal(existsSync(marker), true);
    assert.deepEqual(pageErrors, []);
    await restartCore();
  });

  it('says "Backup failed" when the saved folder was removed', async () => {
    await openBackupTab();
    const gone = join(computer.root, 'unplugged-drive');
    mkdirSync(gone);
    answerDialogs([{ kind: 'open', result: gone }]);
    await page.getByRole('button', { name: 'Choose folder…' }).click();
    await page.getByLabel('Destination folder').and(page.locator(`[value="${gone}"]`)).waitFor();
    await page.getByRole('button', { name: 'Save settings' }).click();
    await panelMessage().getByText('Backup settings saved.').waitFor();
    rmSync(gone, { recursive: true });
    await page.getByRole('button', { name: 'Back up now' }).click();
    await panelMessage().getByText(/^Backup failed: .+/).waitFor({ timeout: 30_000 });
    assert.equal(existsSync(gone), false);
    // The badge tells the same story as the message: the run just recorded.
    await page.getByTestId('last-backup-badge').getByText('Destination unavailable').waitFor();
    await page.screenshot({ path: screenshotPath('backup-run-failed'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Respaldo automático' }).waitFor({ timeout: 15_000 });
    await page.getByTestId('last-backup-badge').getByText('Destino no disponible').waitFor();
    await page.screenshot({ path: screenshotPath('backup-run-failed-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });
});
