// The Sync & Devices section on one computer: the card shown before the
// account has an organization, starting sync, an invite code with the list of
// pending codes, a blank join code refused, and the core's refusal to replace
// the network key on a computer that does not host sync, read in Spanish.
// Discovery is kept on this machine (a unicast port of the test's own).

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { missingPrerequisite, screenshotPath, startCore } from './fixture.mjs';
import { invokeInPage, makeComputer, missingCloud, openSignInScreen, startCloud } from './session.mjs';

const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 20_000 };

async function freeUdpPort() {
  const socket = createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
}

/** English words of this section that must not be left on its Spanish page. */
const ENGLISH = /\b(Sync|Devices?|State|Searching|Leader|Member|online|invite|Invite|Join|Authorized|Revoke|Restore|network key|Replace|Valid until|Copy)\b/;

describe('Sync & Devices settings', { skip: skip ?? false }, () => {
  const account = { email: 'rosa@onedevice.test', password: 'OneDevice9', firstName: 'Rosa', lastName: 'Paz' };
  let cloud;
  let computer;
  let core;
  let context;
  let page;
  const pageErrors = [];
  const section = () => page.getByRole('region', { name: /^(Sync & Devices|Sincronización y dispositivos)$/ });
  const openSection = async () => {
    await page.goto(`${core.origin}/settings?tab=devices`);
    await section().waitFor(SLOW);
  };
  /** Answers the specialty question when it shows (Continue keeps the practice's). */
  const answerSpecialty = async () => {
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    if (await prompt.waitFor({ timeout: 10_000 }).then(() => true, () => false)) {
      await prompt.getByRole('button', { name: 'Continue' }).click();
      await prompt.waitFor({ state: 'detached' });
    }
  };
  /** Stops sync in the core and waits until the section says so. */
  const stopSync = async (off) => {
    assert.deepEqual(await invokeInPage(page, 'local_sync_stop'), { ok: null });
    await section().getByText(off, { exact: true }).waitFor(SLOW);
  };

  before(async () => {
    cloud = await startCloud({ account });
    computer = makeComputer();
    const port = String(await freeUdpPort());
    core = await startCore({
      env: computer.env({
        TALVENORA_API_BASE_URL: cloud.url,
        TALVENORA_LAN_DISCOVERY_PORT: port,
        TALVENORA_LAN_DISCOVERY_TARGETS: `127.0.0.1:${port}`,
      }),
    });
    ({ context, page } = await openSignInScreen(computer, core, 'Consultorio Paz', pageErrors));
    // Tall enough that each screenshot holds the whole section with the
    // window's fixed parts where they really are.
    await page.setViewportSize({ width: 1280, height: 1400 });
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  it('shows the no-organization card before the account has one', async () => {
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    await answerSpecialty();
    await openSection();
    await section().getByText('No organization yet').waitFor();
    const link = section().getByRole('link', { name: 'Go to Organizations' });
    assert.equal(new URL(await link.evaluate((a) => a.href)).pathname, '/organizations');
    assert.equal(await section().getByRole('button').count(), 0);
    await page.screenshot({ path: screenshotPath('sync-devices-no-organization') });
  });

  it('starts sync, creates an invite code and lists it as pending', async () => {
    await cloud.control('organizations', { name: 'Consultorio Paz', ownerId: cloud.accountId });
    await page.reload();
    // The only organization is opened by itself (the window loads again then).
    await page.waitForFunction(() => localStorage.getItem('talvenora_selected_org'), null, SLOW);
    await page.waitForLoadState('load');
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    await answerSpecialty();
    await openSection();
    await section().getByRole('heading', { name: 'Authorized devices' }).waitFor(SLOW);
    await stopSync('Off');

    await section().getByRole('button', { name: 'Start sync' }).click();
    await section().getByRole('status').filter({ hasText: 'Sync started. Looking for devices on your network…' }).waitFor(SLOW);
    const status = (await invokeInPage(page, 'local_sync_status')).ok;
    assert.notEqual(status.status, 'Stopped');
    await section().getByRole('button', { name: 'Start sync' }).waitFor({ state: 'detached', ...SLOW });

    await section().getByRole('button', { name: 'Create invite code' }).click();
    await section().getByRole('status').filter({ hasText: 'Invite code created. Enter it on the new device within 24 hours.' }).waitFor(SLOW);
    const code = (await section().getByTestId('invite-code').innerText()).trim();
    assert.ok(code.length >= 8, code);
    const copy = section().getByRole('button', { name: 'Copy' });
    await copy.waitFor();
    await section().getByText(/^Valid until: /).first().waitFor();
    const pending = section().getByRole('list', { name: 'Active invite codes' });
    await pending.getByText(code).waitFor(SLOW);
    const deviceId = await page.evaluate(() => localStorage.getItem('talvenora_device_id'));
    const invites = (await invokeInPage(page, 'local_sync_get_pending_invites', { deviceId })).ok;
    assert.ok(invites.some((i) => i.code === code), JSON.stringify(invites));
    // The notice sits above the code box, never over a button.
    const notice = await section().getByRole('status').boundingBox();
    const button = await section().getByRole('button', { name: 'Create invite code' }).boundingBox();
    assert.ok(notice.y + notice.height <= button.y, `notice ${JSON.stringify(notice)} over ${JSON.stringify(button)}`);
    await page.screenshot({ path: screenshotPath('sync-devices-invite-code') });
  });

  it('refuses a blank join code without asking the core', async () => {
    const input = section().getByPlaceholder('XXXX-XXXX');
    await input.fill('   ');
    await section().getByRole('button', { name: 'Join' }).click();
    await section().getByRole('alert').filter({ hasText: 'Enter the invite code from an existing device.' }).waitFor();
    assert.equal(await input.inputValue(), '   ');
    await page.screenshot({ path: screenshotPath('sync-devices-blank-join-code') });
  });

  it('shows the refusal to replace the network key in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await openSection();
    await section().getByRole('heading', { name: 'Dispositivos autorizados' }).waitFor(SLOW);
    // A computer whose sync does not run hosts nothing, so the core refuses.
    await stopSync('Apagada');
    await section().getByRole('button', { name: 'Reemplazar la clave de red' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Reemplazar la clave de red' });
    await dialog.getByText('¿Reemplazarla ahora? Los dispositivos se volverán a conectar por sí solos.').waitFor();
    await dialog.getByRole('button', { name: 'Reemplazar clave' }).click();
    const refusal = section().getByRole('alert');
    await refusal.waitFor(SLOW);
    assert.equal(
      (await refusal.innerText()).trim(),
      'Solo el dispositivo que aloja la sincronización puede reemplazar la clave de red. Abra esto en el dispositivo anfitrión.',
    );
    const text = await section().innerText();
    assert.doesNotMatch(text, ENGLISH, text);
    await page.screenshot({ path: screenshotPath('sync-devices-key-refusal-es') });
    assert.deepEqual(pageErrors, []);
  });
});
