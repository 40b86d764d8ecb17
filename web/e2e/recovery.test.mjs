// The start-up failure screen against a real start-up failure: the database
// was written with a key that this computer's credential store no longer holds;
// and the three ways back: the owner's recovery key typed by hand, signing in
// to the owner's cloud account, and the plaintext copy kept from before the
// database was encrypted.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { invokeInPage, makeComputer, missingCloud, startCloud } from './session.mjs';

const skip = missingPrerequisite();
const skipCloud = skip ?? missingCloud();
const OWNER = { email: 'owner@example.com', password: 'Owner-pass-2024', firstName: 'Olga', lastName: 'Owner' };
const OWNER_RECOVERY_KEY = 'TVZR-7Q2M-K8PL-4XWD';

const KEY_SERVICE = 'com.quill-fen.talvenora';

/** The file of one entry of the file credential store (service, account). */
function keyringEntry(folder, service, account) {
  const name = createHash('sha256').update(`${service.length}:${service}${account}`).digest('hex');
  return join(folder, `${name}.entry`);
}

/** A computer whose credential store is kept in files, so that it outlives the program. */
function keyringComputer(extra = {}) {
  const computer = makeComputer();
  const keyring = join(computer.root, 'keyring');
  const env = computer.env({ TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring, ...extra });
  return {
    computer,
    env,
    keyring,
    /** Removes the database key from the store: the state after a reinstall. */
    loseDatabaseKey() {
      const entry = keyringEntry(keyring, KEY_SERVICE, 'db-encryption-key');
      assert.ok(existsSync(entry), 'the first start stored no database key');
      rmSync(entry);
    },
  };
}

async function openPage(core, root) {
  const context = await startBrowser(root);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(core.url);
  await page.evaluate(() => {
    localStorage.setItem('language', 'en');
    localStorage.setItem('talvenora_welcome_shown', 'true');
  });
  await page.reload();
  return { context, page };
}

/** A first start that writes the recovery file with the owner's recovery key. */
async function firstStartWithRecovery(env, root) {
  const core = await startCore({ env });
  const { context, page } = await openPage(core, root);
  await page.getByLabel('Email').or(page.getByRole('heading', { name: 'Welcome' })).first().waitFor({ timeout: 20_000 });
  await invokeInPage(page, 'save_branding', { branding: { practice_name: 'Clinica Sol' } });
  assert.deepEqual(await invokeInPage(page, 'refresh_database_recovery', { recoveryKey: OWNER_RECOVERY_KEY }), { ok: null });
  assert.deepEqual(await invokeInPage(page, 'has_database_recovery'), { ok: true });
  await context.close();
  await core.stop();
}

async function waitForFailureScreen(page) {
  await page.getByRole('heading', { name: 'Talvenora failed to start' }).waitFor({ timeout: 20_000 });
}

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
    // No recovery file here: the screen offers only what works.
    await page.getByText('This computer holds no recovery data for that key, so it cannot be unlocked here.', { exact: false }).waitFor();
    await page.getByText('Retry and restarting will not help', { exact: false }).waitFor();
    // No recovery file and no plaintext backup here: nothing to unlock or restore with.
    assert.equal(await invokeInPage(page, 'has_database_recovery').then((a) => a.ok), false);
    assert.equal(await invokeInPage(page, 'find_database_backup').then((a) => a.ok), null);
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

describe('unlocking with the owner\'s recovery key', { skip: skipCloud ?? false }, () => {
  let cloud;
  let box;
  let core;
  let context;
  let page;

  before(async () => {
    cloud = await startCloud({ account: OWNER, organization: 'Clinica Sol' });
    box = keyringComputer({ TALVENORA_API_BASE_URL: cloud.url });
    await firstStartWithRecovery(box.env, box.computer.root);
    box.loseDatabaseKey();
    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    box?.computer.remove();
  });

  it('takes the key typed by hand, and the same database opens after the restart', async () => {
    await waitForFailureScreen(page);
    await page.getByRole('heading', { name: 'Recover your database' }).waitFor();
    await page.locator('summary', { hasText: 'Type the recovery key by hand' }).click();
    await page.getByLabel('Recovery key').fill(`  ${OWNER_RECOVERY_KEY.toLowerCase()} `);
    await page.screenshot({ path: screenshotPath('recovery-key-typed'), fullPage: true });
    await page.getByRole('button', { name: 'Unlock database' }).click();
    await page.getByRole('status').filter({ hasText: 'Database unlocked. Restarting...' }).waitFor({ timeout: 30_000 });
    await page.screenshot({ path: screenshotPath('recovery-key-unlocked'), fullPage: true });
    await context.close();
    await core.stop();

    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    assert.deepEqual(await invokeInPage(page, 'get_startup_error'), { ok: null });
    assert.deepEqual(await invokeInPage(page, 'has_database_recovery'), { ok: true });
    assert.equal((await invokeInPage(page, 'get_branding')).ok.practice_name, 'Clinica Sol');
    await page.getByLabel('Email').fill(OWNER.email);
    await page.getByLabel('Password').fill(OWNER.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });
    const prompt = page.getByRole('dialog').filter({ has: page.getByRole('button', { name: 'Continue' }) });
    if (await prompt.isVisible().catch(() => false)) await prompt.getByRole('button', { name: 'Continue' }).click();
    await page.goto(`${core.origin}/patients`);
    await page.getByRole('heading', { name: 'Patients' }).first().waitFor({ timeout: 20_000 });
    await page.screenshot({ path: screenshotPath('recovery-key-patients'), fullPage: true });
  });
});

describe('unlocking by signing in to the owner\'s account', { skip: skipCloud ?? false }, () => {
  let cloud;
  let box;
  let core;
  let context;
  let page;

  before(async () => {
    cloud = await startCloud({ account: OWNER, organization: 'Clinica Sol' });
    await cloud.control('recovery-keys', { userId: cloud.accountId, appId: 'other-product', recoveryKey: 'NOT-OURS' });
    await cloud.control('recovery-keys', { userId: cloud.accountId, recoveryKey: 'TVZR-OLD0-OLD0-OLD0' });
    await cloud.control('recovery-keys', { userId: cloud.accountId, recoveryKey: OWNER_RECOVERY_KEY });
    box = keyringComputer({ TALVENORA_API_BASE_URL: cloud.url });
    await firstStartWithRecovery(box.env, box.computer.root);
    box.loseDatabaseKey();
    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    box?.computer.remove();
  });

  it('refuses a wrong password, then unlocks with the account\'s key', async () => {
    await waitForFailureScreen(page);
    const signIn = page.getByRole('button', { name: 'Sign in and unlock' });
    await signIn.waitFor({ timeout: 20_000 });
    await page.getByLabel('Email').fill(OWNER.email);
    await page.getByLabel('Password').fill('not the password');
    await signIn.click();
    await page.getByRole('alert').filter({ hasText: 'That email and password did not match' }).waitFor({ timeout: 30_000 });
    await page.getByLabel('Password').fill(OWNER.password);
    await signIn.click();
    await page.getByRole('status').filter({ hasText: 'Database unlocked. Restarting... Unlocked 1 database(s).' }).waitFor({ timeout: 30_000 });
    await page.screenshot({ path: screenshotPath('recovery-account-unlocked'), fullPage: true });
    const listing = (await cloud.requests()).filter((r) => r.target === '/auth/recovery-keys');
    assert.equal(listing.length, 1);
    assert.match(listing[0].headers.authorization, /^Bearer at-/);
    await context.close();
    await core.stop();

    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    assert.deepEqual(await invokeInPage(page, 'get_startup_error'), { ok: null });
    await page.getByLabel('Email').waitFor({ timeout: 20_000 });
  });
});

describe('restoring the plaintext copy kept before encryption', { skip: skip ?? false }, () => {
  let box;
  let core;
  let context;
  let page;
  let dataFolder;

  before(async () => {
    box = keyringComputer();
    // A database from before encryption: the first start encrypts it and keeps its plaintext copy.
    dataFolder = join(box.computer.folders.XDG_DATA_HOME, 'com.quill-fen.talvenora');
    mkdirSync(dataFolder, { recursive: true });
    execFileSync('sqlite3', [join(dataFolder, 'personal.db'), "CREATE TABLE kept_note (x TEXT); INSERT INTO kept_note VALUES ('from before');"]);
    const first = await startCore({ env: box.env });
    await first.stop();
    assert.equal(readdirSync(dataFolder).filter((f) => /^personal\.pre-encryption-\d{14}\.bak$/.test(f)).length, 1);
    box.loseDatabaseKey();
    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    box?.computer.remove();
  });

  it('offers the newest backup of personal.db and puts it back', async () => {
    await waitForFailureScreen(page);
    await page.getByRole('heading', { name: 'Restore from your last backup' }).waitFor({ timeout: 20_000 });
    await page.screenshot({ path: screenshotPath('recovery-backup-offered'), fullPage: true });
    await page.getByRole('button', { name: 'Restore this backup and restart' }).click();
    await page.getByRole('status').filter({ hasText: 'Restored. Restarting...' }).waitFor({ timeout: 30_000 });
    await page.screenshot({ path: screenshotPath('recovery-backup-restored'), fullPage: true });
    await context.close();
    await core.stop();

    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    assert.deepEqual(await invokeInPage(page, 'get_startup_error'), { ok: null });
    // The unopenable file was set aside, not deleted.
    assert.equal(readdirSync(dataFolder).filter((f) => /^personal\.unopenable-\d{14}\.db$/.test(f)).length, 1);
  });
});

describe('recovery in ordinary use: the owner signs in online', { skip: skipCloud ?? false }, () => {
  let cloud;
  let box;
  let core;
  let context;
  let page;
  let dataFolder;
  const backups = () => [
    ...readdirSync(dataFolder).filter((f) => f.includes('.pre-encryption-')).map((f) => join(dataFolder, f)),
    ...readdirSync(join(dataFolder, 'clinic')).filter((f) => f.includes('.pre-encryption-')).map((f) => join(dataFolder, 'clinic', f)),
  ];

  before(async () => {
    cloud = await startCloud({ account: OWNER, organization: 'Clinica Sol' });
    await cloud.control('recovery-keys', { userId: cloud.accountId, appId: 'other-product', recoveryKey: 'NOT-OURS' });
    await cloud.control('recovery-keys', { userId: cloud.accountId, recoveryKey: OWNER_RECOVERY_KEY });
    box = keyringComputer({ TALVENORA_API_BASE_URL: cloud.url });
    // A database from before encryption: the first start encrypts it and keeps
    // its plaintext copy; a subfolder holds another database with its copy.
    dataFolder = join(box.computer.folders.XDG_DATA_HOME, 'com.quill-fen.talvenora');
    mkdirSync(join(dataFolder, 'clinic'), { recursive: true });
    execFileSync('sqlite3', [join(dataFolder, 'personal.db'), "CREATE TABLE kept_note (x TEXT); INSERT INTO kept_note VALUES ('from before');"]);
    writeFileSync(join(dataFolder, 'clinic', 'org-old.db'), 'x');
    writeFileSync(join(dataFolder, 'clinic', 'org-old.pre-encryption-20240101000000.bak'), 'x');
    writeFileSync(join(dataFolder, 'clinic', 'orphan.pre-encryption-20240101000000.bak'), 'x');
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    box?.computer.remove();
  });

  it('keeps the owner\'s recovery key at sign-in and writes a recovery file that unwraps to the database key', async () => {
    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    await page.getByLabel('Email').waitFor({ timeout: 20_000 });
    assert.deepEqual(await invokeInPage(page, 'has_database_recovery'), { ok: false });
    assert.equal(backups().length, 3);
    await invokeInPage(page, 'save_branding', { branding: { practice_name: 'Clinica Sol' } });
    await page.getByLabel('Email').fill(OWNER.email);
    await page.getByLabel('Password').fill(OWNER.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });

    assert.deepEqual(await invokeInPage(page, 'has_database_recovery'), { ok: true });
    assert.ok(existsSync(keyringEntry(box.keyring, KEY_SERVICE, 'owner-recovery-key')), 'the owner\'s key was not kept');
    const listing = (await cloud.requests()).filter((r) => r.target === '/auth/recovery-keys');
    assert.equal(listing.length, 1);
    // The file unwraps with the owner's key to a key that opens this device's databases.
    assert.deepEqual(await invokeInPage(page, 'recover_database_key', { recoveryKey: OWNER_RECOVERY_KEY }), { ok: null });
    const wrong = await invokeInPage(page, 'recover_database_key', { recoveryKey: 'TVZR-0000-0000-0000' });
    assert.match(wrong.error, /does not match this database|corrupt/i);
    // The backups wait for the next start.
    assert.equal(backups().length, 3);
    await context.close();
    context = null;
    await core.stop();
  });

  it('removes the plaintext backups beside their databases at the next start, naming each by its path', async () => {
    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    assert.deepEqual(await invokeInPage(page, 'get_startup_error'), { ok: null });
    assert.deepEqual(backups(), [join(dataFolder, 'clinic', 'orphan.pre-encryption-20240101000000.bak')]);
    const removed = core
      .stderr()
      .split('\n')
      .filter((line) => line.startsWith('[encryption] removed plaintext pre-encryption backup '));
    assert.equal(removed.length, 2, core.stderr());
    assert.ok(removed.includes(`[encryption] removed plaintext pre-encryption backup ${join(dataFolder, 'clinic', 'org-old.pre-encryption-20240101000000.bak')} (escrow recovery blob present)`));
    const lead = `[encryption] removed plaintext pre-encryption backup ${join(dataFolder, 'personal.pre-encryption-')}`;
    const personalLine = removed.find((line) => line.startsWith(lead));
    assert.match(personalLine ?? '', /\d{14}\.bak \(escrow recovery blob present\)$/, removed.join('\n'));
    await context.close();
    context = null;
    await core.stop();
  });

  it('unlocks with the owner\'s key once the credential store has lost the database key', async () => {
    box.loseDatabaseKey();
    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    await waitForFailureScreen(page);
    // The recovery file written at the owner's sign-in opens with the owner's
    // key: the screen's quiet attempt with the remembered sign-in takes it from
    // the account; when that attempt gives up, the owner types it.
    const unlocked = page.getByRole('status').filter({ hasText: 'Database unlocked. Restarting...' });
    const manual = page.locator('summary', { hasText: 'Type the recovery key by hand' });
    await unlocked.or(manual).first().waitFor({ timeout: 120_000 });
    if (!(await unlocked.isVisible())) {
      await manual.click();
      await page.getByLabel('Recovery key').fill(OWNER_RECOVERY_KEY);
      await page.getByRole('button', { name: 'Unlock database' }).click();
    }
    try {
      await unlocked.waitFor({ timeout: 60_000 });
    } finally {
      await page.screenshot({ path: screenshotPath('recovery-after-owner-sign-in'), fullPage: true });
    }
    await context.close();
    context = null;
    await core.stop();

    core = await startCore({ env: box.env });
    ({ context, page } = await openPage(core, box.computer.root));
    assert.deepEqual(await invokeInPage(page, 'get_startup_error'), { ok: null });
    assert.equal((await invokeInPage(page, 'get_branding')).ok.practice_name, 'Clinica Sol');
  });
});
