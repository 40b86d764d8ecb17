// The authorized devices of the Sync & Devices section against two real cores
// on this machine: the owner's computer hosts sync and is driven through the
// interface; a second computer joins with an invite code made there and is
// driven through its own command port. Revoking it (after the confirmation)
// lists it as revoked and turns it away, restoring it lets it back in, and a
// device whose key the cloud account service has not confirmed is listed as
// held back from the organization's encryption key, in English and Spanish.
// Discovery is unicast between the two cores' own ports.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { generateKeyPairSync } from 'node:crypto';
import { missingPrerequisite, screenshotPath, startCore } from './fixture.mjs';
import { answerSpecialtyQuestion } from './signedIn.mjs';
import { createKeyAtGate } from './encryptionGate.mjs';
import {
  callCore,
  discoveryPorts,
  invokeInPage,
  mainNav,
  makeComputer,
  missingCloud,
  openSignInScreen,
  signIn,
  startCloud,
  until,
} from './session.mjs';

const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 30_000 };
// The highest possible id, so the owner's computer wins the election and hosts.
const FOLLOWER = 'ffffffff-ffff-4fff-bfff-ffffffffffff';
const FOLLOWER_NAME = 'Recepción';

/** English words of this section that must not be left on its Spanish page. */
const ENGLISH =
  /\b(Sync|Devices?|State|Searching|Leader|Member|online|invite|Invite|Join|Authorized|Revoke[ds]?|Restore|network key|Replace|Valid until|Copy|encryption|Unnamed|Added|Last attempt)\b/;

describe('Revoking and restoring a device of the practice', { skip: skip ?? false }, () => {
  const account = { email: 'marta@twodesks.test', password: 'TwoDesks8pass', firstName: 'Marta', lastName: 'Soler' };
  let cloud;
  let hostComputer;
  let followerComputer;
  let host;
  let follower;
  let context;
  let page;
  let hostId;
  const pageErrors = [];
  const section = () => page.getByRole('region', { name: /^(Sync & Devices|Sincronización y dispositivos)$/ });
  const authorized = () => section().getByRole('list', { name: /^(Authorized devices|Dispositivos autorizados)$/ });
  const followerRow = () => authorized().getByRole('listitem').filter({ hasText: new RegExp(`${FOLLOWER_NAME}|${FOLLOWER}`) });
  const tabs = () => page.getByRole('navigation', { name: /^(Settings sections|Secciones de configuración)$/ });
  /** Opens the section inside the running window, through the user menu the
   *  first time and through the tabs after (it reads its lists when opened). */
  const openSection = async () => {
    if (!(await tabs().isVisible())) {
      await page.getByRole('banner').getByRole('button', { name: account.firstName }).click();
      await page.getByRole('menuitem', { name: /^(Settings|Configuración)$/ }).click();
    }
    await tabs().getByRole('button', { name: /^(Profile|Perfil)$/ }).click();
    await tabs().getByRole('button', { name: /^(Connections|Conexiones)$/ }).click();
    // An empty list has no height, so it is only waited for in the page.
    await authorized().waitFor({ state: 'attached', ...SLOW });
  };
  /** Opens the section again until `ready` holds for it (it reads its lists when opened). */
  const reopenUntil = async (ready, what) => {
    const end = Date.now() + 30_000;
    for (;;) {
      await openSection();
      if (await ready()) return;
      if (Date.now() > end) assert.fail(`${what}\n${await section().innerText()}`);
      await page.waitForTimeout(300);
    }
  };
  const hostDevices = async () => (await invokeInPage(page, 'local_sync_list_authorized_devices')).ok ?? [];
  const followerEntry = async () => (await hostDevices()).find((d) => d.device_id === FOLLOWER);
  /** The follower's own view: whether it is connected to the owner's computer. */
  const followerStatus = async () => (await callCore(follower, 'local_sync_status')).ok ?? {};
  const noticeClearOfButtons = async (name) => {
    const notice = await section().getByRole('status').boundingBox();
    for (const button of await section().getByRole('button').all()) {
      const box = await button.boundingBox();
      if (!box) continue;
      const apart = notice.y + notice.height <= box.y || box.y + box.height <= notice.y ||
        notice.x + notice.width <= box.x || box.x + box.width <= notice.x;
      assert.ok(apart, `${name}: the notice ${JSON.stringify(notice)} lies over "${await button.innerText()}"`);
    }
  };

  before(async () => {
    cloud = await startCloud({ account, organization: 'Clínica Soler' });
    // A practice of two members: its computers hold the organization's master
    // key, so the owner passes the encryption gate at sign-in.
    const colleague = await cloud.addAccount({ email: 'ivan@twodesks.test', password: 'Colleague8', firstName: 'Iván', lastName: 'Gil' });
    await cloud.addMember(cloud.organizationId, colleague);
    hostComputer = makeComputer();
    followerComputer = makeComputer();
    const {
      own: [hostPort, followerPort],
      targets,
    } = await discoveryPorts(2);
    const shared = { TALVENORA_LAN_DISCOVERY_TARGETS: targets, TALVENORA_LAN_SYNC_TICK_MS: '250' };
    host = await startCore({
      env: hostComputer.env({
        ...shared,
        TALVENORA_API_BASE_URL: cloud.url,
        TALVENORA_LAN_DISCOVERY_PORT: String(hostPort),
        TALVENORA_MACHINE_ID: 'machine-owner-desk',
        TALVENORA_KEY_RECONCILE_MS: '300',
      }),
    });
    follower = await startCore({
      env: followerComputer.env({
        ...shared,
        TALVENORA_LAN_DISCOVERY_PORT: String(followerPort),
        TALVENORA_MACHINE_ID: 'machine-front-desk',
      }),
    });
    ({ context, page } = await openSignInScreen(hostComputer, host, 'Clínica Soler', pageErrors));
    await page.setViewportSize({ width: 1280, height: 1400 });
    await signIn(page, account);
    assert.ok(await createKeyAtGate(page, mainNav(page)), 'the encryption gate was not shown');
    await mainNav(page).waitFor(SLOW);
    await answerSpecialtyQuestion(page);
    hostId = await page.evaluate(() => localStorage.getItem('talvenora_device_id'));
    assert.ok(hostId && hostId < FOLLOWER, hostId);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await follower?.stop();
    await host?.stop();
    await cloud?.stop();
    hostComputer?.remove();
    followerComputer?.remove();
  });

  it('lists a second computer that joined with an invite code made here', async () => {
    await openSection();
    await section().getByRole('button', { name: 'Create invite code' }).click();
    await section().getByRole('status').filter({ hasText: 'Invite code created.' }).waitFor(SLOW);
    const code = (await section().getByTestId('invite-code').innerText()).trim();
    await noticeClearOfButtons('invite code created');

    assert.ok('ok' in (await callCore(follower, 'crypto_bootstrap')));
    assert.ok('ok' in (await callCore(follower, 'switch_organization_database', { organizationId: cloud.organizationId })));
    assert.deepEqual(await callCore(follower, 'local_sync_join_with_invite', { inviteCode: code }), { ok: null });
    assert.deepEqual(
      await callCore(follower, 'local_sync_start', { deviceId: FOLLOWER, organizationId: cloud.organizationId, deviceName: FOLLOWER_NAME }),
      { ok: null },
    );
    await until(followerStatus, (s) => s.status === 'Connected' && s.leader_device_id === hostId, 'the follower never connected');
    // Its invitation counts as used once its first copy of the practice arrived.
    await until(followerEntry, (d) => d && d.used_at && !d.revoked_at, 'the follower was never listed as authorized');

    await reopenUntil(
      async () => (await followerRow().count()) === 1 && (await followerRow().innerText()).includes('On the network now'),
      'the follower is not listed as on the network',
    );
    const row = followerRow();
    assert.match(await row.innerText(), new RegExp(`^${FOLLOWER_NAME}`));
    await row.getByText(/^Added: /).waitFor();
    await row.getByRole('button', { name: 'Revoke' }).waitFor();
    // This computer's own row offers neither action.
    const own = authorized().getByRole('listitem').filter({ hasText: '(this device)' });
    assert.equal(await own.getByRole('button').count(), 0);
    await page.screenshot({ path: screenshotPath('device-revocation-joined') });
  });

  it('revokes the device after the danger confirmation and turns it away', async () => {
    const row = followerRow();
    await row.getByRole('button', { name: 'Revoke' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Revoke this device' });
    await dialog.getByText(`${FOLLOWER_NAME} will stop receiving this practice’s data`, { exact: false }).waitFor();
    // Cancelling changes nothing.
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal((await followerEntry()).revoked_at, null);

    await row.getByRole('button', { name: 'Revoke' }).click();
    await dialog.getByRole('button', { name: 'Revoke device' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.getByText('Revoked', { exact: true }).waitFor(SLOW);
    await row.getByRole('button', { name: 'Restore' }).waitFor();
    assert.equal(await row.getByRole('button', { name: 'Revoke' }).count(), 0);
    assert.ok((await followerEntry()).revoked_at, 'the core keeps the revocation');
    assert.equal(await section().getByRole('alert').count(), 0);

    // The follower is asked to reconnect and is turned away, and the section
    // lists it among the devices this computer did not let in.
    await until(() => Promise.resolve(host.stdout()), (out) => out.includes(`[LocalSync] revoked ${FOLLOWER}; asked 1 connected peer(s) to re-authorize`), 'no reconnect request');
    // Its invitation revoked, it has no way in left; the host tells a device
    // "revoked" only once it proved its directory key, which this one never had.
    await until(followerStatus, (s) => /^ADMISSION_REFUSED:/.test(s.last_error ?? ''), 'the follower was not turned away');
    const refused = section().getByRole('region', { name: 'Devices this computer did not let in' });
    const item = refused.getByRole('listitem').filter({ hasText: FOLLOWER });
    await item.waitFor(SLOW);
    await item.getByText(/^ · Last attempt: /).waitFor();
    assert.doesNotMatch(await item.innerText(), /another reason/);
    await page.screenshot({ path: screenshotPath('device-revocation-revoked') });
  });

  it('restores the device, which connects again', async () => {
    const row = followerRow();
    await row.getByRole('button', { name: 'Restore' }).click();
    await row.getByRole('button', { name: 'Revoke' }).waitFor(SLOW);
    assert.equal(await row.getByText('Revoked', { exact: true }).count(), 0);
    assert.equal((await followerEntry()).revoked_at, null);
    assert.equal(await section().getByRole('alert').count(), 0);
    await until(
      followerStatus,
      (s) => s.status === 'Connected' && s.leader_device_id === hostId && !s.last_error,
      'the restored follower did not get back in',
    );
    await reopenUntil(
      async () => (await followerRow().innerText()).includes('On the network now'),
      'the restored follower is not listed as on the network',
    );
    await page.screenshot({ path: screenshotPath('device-revocation-restored') });
  });

  it('keeps the follower connected when the window loads again', async () => {
    const stops = () => host.stdout().split('[LocalSync] Coordinator stopped').length;
    const before = stops();
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    await openSection();
    await followerRow().getByText('On the network now').waitFor(SLOW);
    await until(followerStatus, (s) => s.status === 'Connected' && !s.last_error, 'the follower lost its connection');
    assert.equal(stops(), before, host.stdout());
  });

  it('lists a device held back from the encryption key until its key is confirmed', async () => {
    // The cloud account service knows this computer by its session, and lists
    // a laptop of the same account whose published key no confirmed device
    // key of the practice vouches for.
    const token = await page.evaluate(() => localStorage.getItem('talvenora_token'));
    assert.ok(token, 'the signed-in session keeps its access token');
    await cloud.control('devices', { deviceId: hostId, userId: cloud.accountId, deviceName: 'Consultorio', accessToken: token });
    const laptopKey = generateKeyPairSync('x25519').publicKey.export({ format: 'jwk' }).x;
    await cloud.control('devices', {
      deviceId: 'laptop-unconfirmed',
      userId: cloud.accountId,
      deviceName: 'Portátil de Marta',
      publicKey: Buffer.from(laptopKey, 'base64url').toString('base64'),
    });
    const holds = await until(
      async () => (await invokeInPage(page, 'device_key_holds')).ok ?? [],
      (list) => list.some((h) => h.deviceId === 'laptop-unconfirmed'),
      'no key hold was recorded',
    );
    assert.deepEqual(holds.find((h) => h.deviceId === 'laptop-unconfirmed'), {
      scope: 'platform',
      deviceId: 'laptop-unconfirmed',
      label: 'Portátil de Marta',
      reason: 'key_not_confirmed',
    });

    await openSection();
    const box = section().getByRole('region', { name: 'Some devices are not receiving encryption keys' });
    await box.waitFor(SLOW);
    const item = box.getByRole('listitem').filter({ hasText: 'Portátil de Marta' });
    assert.equal(await item.locator('[title="laptop-unconfirmed"]').innerText(), 'Portátil de Marta');
    await item.getByText('The organization’s encryption key', { exact: false }).waitFor();
    await item.getByText('The maker’s cloud account service has not confirmed this device’s new key yet.', { exact: false }).waitFor();
    assert.equal(await item.getByText(/key changed/).count(), 0);
    await page.screenshot({ path: screenshotPath('device-revocation-key-hold') });
  });

  it('shows the same section in Spanish, with no English left on it', async () => {
    await tabs().getByRole('button', { name: 'Preferences' }).click();
    await page.getByRole('button', { name: /Español/ }).click();
    await tabs().getByRole('button', { name: 'Conexiones' }).click();
    const list = section().getByRole('list', { name: 'Dispositivos autorizados' });
    await list.waitFor({ state: 'attached', ...SLOW });
    const row = list.getByRole('listitem').filter({ hasText: FOLLOWER_NAME });
    await row.getByRole('button', { name: 'Revocar' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Revocar este dispositivo' });
    await dialog.waitFor();
    assert.doesNotMatch(await dialog.innerText(), ENGLISH);
    await page.screenshot({ path: screenshotPath('device-revocation-confirm-es') });
    await dialog.getByRole('button', { name: 'Revocar dispositivo' }).click();
    await row.getByRole('button', { name: 'Restaurar' }).waitFor(SLOW);
    const refused = section().getByRole('region', { name: 'Dispositivos a los que esta computadora no dejó entrar' });
    await refused.getByText(FOLLOWER).waitFor(SLOW);
    const held = section().getByRole('region', { name: 'Algunos dispositivos no están recibiendo claves de cifrado' });
    await held.getByText('Portátil de Marta').waitFor();
    await held.getByText(/no ha confirmado la nueva clave/).waitFor();
    const text = await section().innerText();
    assert.doesNotMatch(text, ENGLISH, text);
    await page.screenshot({ path: screenshotPath('device-revocation-es') });
    await row.getByRole('button', { name: 'Restaurar' }).click();
    await row.getByRole('button', { name: 'Revocar' }).waitFor(SLOW);
    assert.equal((await followerEntry()).revoked_at, null);
    assert.deepEqual(pageErrors, []);
  });
});
