// The start-up failure screen when the database did not open, in Spanish: a
// database of a newer version says so in the reader's words; a backup
// restored at this start that does not open is shown as such, with the
// database from before the restore offered back, and putting it back opens
// the practice again after the restart.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { callCore, invokeInPage, makeComputer } from './session.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite();
const SLOW = { timeout: 20_000 };
const APP_FOLDER = 'com.quill-fen.talvenora';

/** A plaintext SQLite file made with `statements`. */
function plainDatabase(path, statements) {
  execFileSync('python3', ['-c', 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript(sys.argv[2]); c.commit()', path, statements]);
}

/** A computer whose credential store is kept in files, so that it outlives the program. */
function keptComputer() {
  const computer = makeComputer();
  const script = join(computer.root, 'answers.json');
  writeFileSync(script, '[]');
  const env = computer.env({ TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: join(computer.root, 'keyring'), TALVENORA_DIALOG_SCRIPT: script });
  return { computer, env, script };
}

async function openInSpanish(core, root) {
  const context = await startBrowser(root);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(core.url);
  await page.evaluate(() => localStorage.setItem('language', 'es'));
  await page.reload();
  return { context, page, pageErrors };
}

describe('a database of a newer version at start', { skip: skip ?? false }, () => {
  let box;
  let core;
  let context;
  let page;
  let pageErrors;

  before(async () => {
    box = keptComputer();
    // As a newer version leaves it: a database past this version's schema.
    const folder = join(box.computer.folders.XDG_DATA_HOME, APP_FOLDER);
    mkdirSync(folder, { recursive: true });
    plainDatabase(join(folder, 'personal.db'), 'CREATE TABLE t (x); PRAGMA user_version = 100;');
    core = await startCore({ env: box.env });
    ({ context, page, pageErrors } = await openInSpanish(core, box.computer.root));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    box?.computer.remove();
  });

  it('says in Spanish that a newer version made it, and offers no restore to undo', async () => {
    await page.getByRole('heading', { name: 'Talvenora no pudo iniciar' }).waitFor(SLOW);
    await page
      .getByRole('alert')
      .filter({
        hasText:
          'No se pudo abrir la base de datos: El archivo de la base de datos lo creó una versión más reciente de Talvenora (esquema v100; esta versión admite v99).',
      })
      .waitFor();
    await page.getByRole('heading', { name: 'Sus datos están a salvo; esta copia de la aplicación es demasiado antigua' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Volver a poner la base de datos de antes de la restauración' }).count(), 0);
    assert.deepEqual(await invokeInPage(page, 'get_applied_restore'), { ok: null });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.screenshot({ path: screenshotPath('startup-newer-es'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});

describe('a restored backup that does not open', { skip: skip ?? false }, () => {
  let box;
  let core;
  let context;
  let page;
  let pageErrors;

  before(async () => {
    box = keptComputer();
    core = await startCore({ env: box.env });
    assert.deepEqual(await callCore(core, 'save_branding', { branding: { practice_name: 'Clínica Sol' } }), { ok: null });
    // A database file of no version of this program: its "patients" has
    // none of the columns the schema steps build on.
    const odd = join(box.computer.root, 'odd.db');
    plainDatabase(odd, 'CREATE TABLE patients (x);');
    writeFileSync(box.script, JSON.stringify([{ kind: 'open', result: odd }]));
    assert.equal((await callCore(core, 'plugin:dialog|open', { options: {} })).ok, odd);
    const prepared = await callCore(core, 'restore_backup_from_path', { path: odd, acknowledgeUnverified: true });
    assert.equal(prepared.ok?.requires_restart, true, JSON.stringify(prepared));
    await core.kill();
    core = await startCore({ env: box.env });
    ({ context, page, pageErrors } = await openInSpanish(core, box.computer.root));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    box?.computer.remove();
  });

  it('names the restored backup and offers the database from before it, in Spanish', async () => {
    await page.getByRole('heading', { name: 'Talvenora no pudo iniciar' }).waitFor(SLOW);
    const applied = (await invokeInPage(page, 'get_applied_restore')).ok;
    assert.match(applied.backup, /^imported_backup_\d{8}_\d{6}\.db$/);
    assert.match(applied.safety_copy, /^pre_restore_\d{8}_\d{6}\.db$/);
    await page.getByRole('heading', { name: 'El respaldo restaurado en este inicio no se abre' }).waitFor();
    await page.getByText(`Talvenora restauró el respaldo ${applied.backup} al iniciar`, { exact: false }).waitFor();
    await page.getByText(`se guarda como ${applied.safety_copy}.`, { exact: false }).waitFor();
    await page.getByRole('alert').filter({ hasText: 'No se pudo abrir la base de datos: ' }).first().waitFor();
    // Commands that need the database answer a sentence with its code.
    const refused = await callCore(core, 'get_patients');
    assert.equal(refused.code, 'NO_DATABASE_OPEN', JSON.stringify(refused));
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.screenshot({ path: screenshotPath('startup-restored-es'), fullPage: true });
  });

  it('puts the database from before the restore back, and the practice opens after the restart', async () => {
    const urls = () => [...core.stdout().matchAll(/^TALVENORA_URL=(\S+)$/gm)].map((m) => m[1]);
    assert.equal(urls().length, 1);
    await page.getByRole('button', { name: 'Volver a poner la base de datos de antes de la restauración' }).click();
    await page.getByRole('status').filter({ hasText: 'Reiniciando...' }).waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('startup-put-back-es'), fullPage: true });
    // The core starts itself again and says where it serves now.
    const deadline = Date.now() + 30_000;
    while (urls().length < 2) {
      assert.ok(Date.now() < deadline, `the core did not start again:\n${core.stderr().slice(-2000)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    // Served on another port, the page has the storage of another origin.
    await page.goto(urls()[1]);
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Bienvenido' }).waitFor(SLOW);
    assert.deepEqual(await invokeInPage(page, 'get_startup_error'), { ok: null });
    assert.equal((await invokeInPage(page, 'get_branding')).ok?.practice_name, 'Clínica Sol');
    assert.equal(await page.getByRole('heading', { name: 'Talvenora no pudo iniciar' }).count(), 0);
    await page.screenshot({ path: screenshotPath('startup-put-back-opened-es'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
