// LAN sync follows the chosen organization: choosing one starts sync on this
// computer, switching to another stops it and starts it again for the new one.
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

/** The core's sync status once `done` holds for it. */
async function statusWhen(page, done) {
  const end = Date.now() + 15_000;
  let status = null;
  while (Date.now() < end) {
    status = (await invokeInPage(page, 'local_sync_status')).ok;
    if (status && done(status)) return status;
    await page.waitForTimeout(250);
  }
  assert.fail(`sync status never matched: ${JSON.stringify(status)}`);
}

describe('LAN sync with the chosen organization', { skip: skip ?? false }, () => {
  const account = { email: 'lucia@twopractices.test', password: 'TwoPractices8', firstName: 'Lucía', lastName: 'Mora' };
  let cloud;
  let computer;
  let core;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    cloud = await startCloud({ account, organization: 'Consultorio Norte' });
    await cloud.control('organizations', { name: 'Clínica Dental Río', ownerId: cloud.accountId });
    computer = makeComputer();
    const port = String(await freeUdpPort());
    core = await startCore({
      env: computer.env({
        TALVENORA_API_BASE_URL: cloud.url,
        TALVENORA_LAN_DISCOVERY_PORT: port,
        TALVENORA_LAN_DISCOVERY_TARGETS: `127.0.0.1:${port}`,
      }),
    });
    ({ context, page } = await openSignInScreen(computer, core, 'Consultorio Mora', pageErrors));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  it('does not run sync before an organization is chosen', async () => {
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('heading', { name: 'Select Organization' }).waitFor(SLOW);
    const status = (await invokeInPage(page, 'local_sync_status')).ok;
    assert.equal(status.status, 'Stopped');
    assert.doesNotMatch(core.stdout(), /Coordinator started/);
  });

  it('starts sync for the chosen organization', async () => {
    await page.locator('label').filter({ hasText: 'Clínica Dental Río' }).click();
    await Promise.all([page.waitForEvent('load', SLOW), page.getByRole('button', { name: 'Continue' }).click()]);
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    const deviceId = await page.evaluate(() => localStorage.getItem('talvenora_device_id'));
    assert.ok(deviceId, 'the window keeps a device id');
    const status = await statusWhen(page, (s) => s.status === 'Discovering');
    assert.equal(status.device_id, deviceId);
    assert.equal(status.is_leader, false);
    assert.equal(status.peer_count, 0);
    assert.deepEqual((await invokeInPage(page, 'local_sync_get_peers')).ok, []);
    assert.match(core.stdout(), /\[LocalSync\] Coordinator started/);
    await page.screenshot({ path: screenshotPath('lan-sync-started') });
  });

  it('stops and starts again when another organization is chosen', async () => {
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    await prompt.waitFor(SLOW);
    await prompt.getByRole('combobox').selectOption('dental');
    await prompt.getByRole('button', { name: 'Continue' }).click();
    await prompt.waitFor({ state: 'detached' });

    const switcher = page.getByRole('button', { name: /Clínica Dental Río/ });
    await switcher.click();
    const menu = page.getByRole('menu', { name: 'Switch to' });
    await menu.waitFor();
    await Promise.all([page.waitForEvent('load', SLOW), menu.getByRole('menuitemradio', { name: /Consultorio Norte/ }).click()]);
    await page.getByRole('button', { name: /Consultorio Norte/ }).waitFor(SLOW);
    await statusWhen(page, (s) => s.status === 'Discovering');
    const out = core.stdout();
    const stoppedAt = out.indexOf('[LocalSync] Coordinator stopped');
    const startedAgainAt = out.lastIndexOf('[LocalSync] Coordinator started');
    assert.ok(stoppedAt > out.indexOf('[LocalSync] Coordinator started'), out);
    assert.ok(startedAgainAt > stoppedAt, out);
    const again = page.getByRole('dialog', { name: 'What is your specialty?' });
    await again.waitFor(SLOW);
    await again.getByRole('combobox').selectOption('dental');
    await again.getByRole('button', { name: 'Continue' }).click();
    await again.waitFor({ state: 'detached' });
    // The switch may reach the core as a stop and a start, or as one start
    // that restarts; either way the page, settled, leaves it running for the
    // new organization, which a second start for that organization confirms.
    await statusWhen(page, (s) => s.status === 'Discovering');
    const deviceId = await page.evaluate(() => localStorage.getItem('talvenora_device_id'));
    const repeated = await invokeInPage(page, 'local_sync_start', { deviceId, organizationId: cloud.organizationId });
    assert.match(repeated.error ?? '', /Coordinator is already running/);
    await page.screenshot({ path: screenshotPath('lan-sync-switched') });
    assert.deepEqual(pageErrors, []);
  });
});
