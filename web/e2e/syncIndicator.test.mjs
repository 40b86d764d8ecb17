// The header's sync indicator on one computer: hidden while sync searches
// alone, red with its notices once changes from other devices are stuck here,
// in English and in Spanish. The stuck changes are written into the running
// core's database as its sync passes would have counted them. Starting sync
// twice and opening the practice before the device key exists leave no
// warnings in the page's log. Discovery is kept on this machine.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { missingPrerequisite, screenshotPath, startCore } from './fixture.mjs';
import { invokeInPage, makeComputer, missingCloud, openSignInScreen, startCloud } from './session.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 20_000 };

async function freeUdpPort() {
  const socket = createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

/** English words of the panel that must not be left on its Spanish page. */
const ENGLISH = /\b(Sync|Error|Connection|Mode|Offline|Some changes|could not|records?|Patient|Invoice|hosting)\b/;

describe('The sync indicator', { skip: skip ?? false }, () => {
  const account = { email: 'ines@stuck.test', password: 'StuckChanges7', firstName: 'Inés', lastName: 'Vera' };
  let cloud;
  let computer;
  let keyring;
  let core;
  let context;
  let page;
  const pageErrors = [];
  const warnings = [];
  const indicator = (name) => page.getByRole('banner').getByRole('button', { name });

  before(async () => {
    cloud = await startCloud({ account, organization: 'Consultorio Vera' });
    computer = makeComputer();
    keyring = join(computer.root, 'keyring');
    const port = String(await freeUdpPort());
    core = await startCore({
      env: computer.env({
        TALVENORA_KEYRING_MEMORY: '',
        TALVENORA_KEYRING_DIR: keyring,
        TALVENORA_API_BASE_URL: cloud.url,
        TALVENORA_LAN_DISCOVERY_PORT: port,
        TALVENORA_LAN_DISCOVERY_TARGETS: `127.0.0.1:${port}`,
      }),
    });
    ({ context, page } = await openSignInScreen(computer, core, 'Consultorio Vera', pageErrors));
    page.on('console', (message) => {
      if (message.type() === 'warning' || message.type() === 'error') warnings.push(message.text());
    });
    await page.setViewportSize({ width: 1280, height: 900 });
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  it('stays hidden while sync searches alone, and starting twice is no warning', async () => {
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.waitForFunction(() => localStorage.getItem('talvenora_selected_org'), null, SLOW);
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    if (await prompt.waitFor({ timeout: 10_000 }).then(() => true, () => false)) {
      await prompt.getByRole('button', { name: 'Continue' }).click();
      await prompt.waitFor({ state: 'detached' });
    }
    const end = Date.now() + 15_000;
    let status;
    do {
      status = (await invokeInPage(page, 'local_sync_status')).ok;
      if (status?.status === 'Discovering') break;
      await page.waitForTimeout(250);
    } while (Date.now() < end);
    assert.equal(status.status, 'Discovering');
    // The stuck-changes report is read with each poll; nothing is stuck yet.
    assert.deepEqual((await invokeInPage(page, 'local_sync_stuck_changes')).ok, {
      notSavedHere: [],
      notDelivered: [],
      stampedAhead: [],
      catchUpNotBuilt: false,
      changesNotPrepared: false,
    });
    await page.waitForTimeout(2500); // a pause for an indicator that must not show
    assert.equal(await indicator(/^Sync: /).count(), 0);
    // The page starts sync again as another window would: it is running already.
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    await page.waitForTimeout(2500); // a pause for a warning that must not come
    assert.deepEqual(
      warnings.filter((w) => /already running|DEVICE_KEY_NOT_READY/.test(w)),
      [],
    );
  });

  it('turns red with one notice per kind of stuck changes', async () => {
    const written = execFileSync('python3', [join(HERE, 'stuckChanges.py'), computer.folders.XDG_DATA_HOME, keyring]).toString();
    assert.ok(written.trim().length > 0);
    const button = indicator('Sync: Error');
    await button.waitFor(SLOW);
    await button.click();
    const panel = page.getByRole('banner').getByRole('status');
    await panel.getByText('Connection error').waitFor();
    await panel.getByText('Some changes from other devices could not be saved on this computer:').waitFor();
    // One patient stuck toward two peers counts once; four failed passes are not yet stuck.
    await panel.getByText('Patient: 2 records').waitFor();
    await panel.getByText('Invoice: 1 record').waitFor();
    await panel.getByText('The computer hosting sync could not prepare the changes another device is missing.').waitFor();
    assert.equal(await panel.getByText('This computer could not prepare its own changes', { exact: false }).count(), 0);
    assert.equal(await panel.getByText('Mode:').count(), 1);
    await panel.getByText('Offline').waitFor();
    // The panel opens below the button and covers no other header button.
    const box = await panel.boundingBox();
    const own = await button.boundingBox();
    assert.ok(box.y >= own.y + own.height, `panel ${JSON.stringify(box)} over its button ${JSON.stringify(own)}`);
    await page.screenshot({ path: screenshotPath('sync-indicator-stuck') });
  });

  it('says the same in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('complementary').first().waitFor(SLOW);
    const button = indicator('Sincronización: Error');
    await button.waitFor(SLOW);
    await button.click();
    const panel = page.getByRole('banner').getByRole('status');
    await panel.getByText('Error de conexión').waitFor();
    await panel.getByText('Algunos cambios de otros dispositivos no se pudieron guardar en esta computadora:').waitFor();
    await panel.getByText('Paciente: 2 registros').waitFor();
    await panel.getByText('Factura: 1 registro').waitFor();
    const text = await panel.innerText();
    assert.doesNotMatch(text.replace(/\bError\b/g, ''), ENGLISH, text);
    await page.screenshot({ path: screenshotPath('sync-indicator-stuck-es') });
    assert.deepEqual(pageErrors, []);
  });
});
