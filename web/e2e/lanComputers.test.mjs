// Two computers of one practice, each a real core with its own home,
// credential store and machine id, finding each other by unicast discovery
// on 127.0.0.1 (each announces to both discovery ports). The first creates
// the practice's master key at the encryption gate, the second restores it
// from the recovery phrase and joins with an invitation of the first. A
// patient added and edited on the first shows on the second's open list
// without a reload; edits made while the second is stopped reach it when it
// starts again; an edit with no page open on the second, and a password
// reset, reach its core; a completed visit, a stock use, a paid invoice and a
// new patient's booking made on either computer show on the other's open page
// without a reload; the header's indicator counts only admitted computers, is
// green on both, and names the other computer while it is off, with the
// changes waiting for it; the status bar names each one's part, in English and
// in Spanish. The host's open devices panel lets a used invitation go, and a
// document added on either computer shows on the other's open Documents tab.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { hostname } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createKeyAtGate } from './encryptionGate.mjs';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import {
  callCore,
  discoveryPorts,
  invokeInPage,
  mainNav,
  makeDesk,
  missingCloud,
  restartDesk,
  restoreMasterKey,
  signIn as signInAs,
  startCloud,
  until,
} from './session.mjs';
import { answerSpecialtyQuestion } from './signedIn.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 30_000 };
const PRACTICE = 'Clínica Lago';
const OWNER = { email: 'alma@lago.test', password: 'LagoPractice8', firstName: 'Alma', lastName: 'Lago' };
const MEMBER = { email: 'beto@lago.test', password: 'LagoMember8', firstName: 'Beto', lastName: 'Ruiz' };
const SEEDED_USER = 'user-front-desk';
/** English words of the indicator's panel and the status bar that must not be left on a Spanish page. */
const ENGLISH = /\b(Sync|Connected|Online|syncing|Mode|Local Network|Devices|online|Role|Leader|connected|peers?|offline|since|waiting)\b/;
/** What another computer's change may take to show on an open page. */
const SHOWN = { timeout: 5_000 };
const pad = (n) => String(n).padStart(2, '0');
/** Today in the local calendar, as the appointments page keys its day. */
function today() {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function localUser(desk, ...args) {
  return execFileSync('python3', [join(HERE, 'localUser.py'), args[0], desk.computer.folders.XDG_DATA_HOME, desk.keyring, ...args.slice(1)])
    .toString()
    .trim();
}

describe('Two computers of one practice', { skip: skip ?? false }, () => {
  let cloud;
  let a;
  let b;
  let patientId;
  const nav = (desk) => mainNav(desk.page);
  const indicator = (desk, name) => desk.page.getByRole('banner').getByRole('button', { name });
  const statusBar = (desk) => desk.page.getByRole('contentinfo', { name: /^(App status|Estado de la aplicación)$/ });
  const devices = (desk) => desk.page.getByRole('region', { name: /^(Sync & Devices|Sincronización y dispositivos)$/ });
  const dialog = (desk) => desk.page.getByRole('dialog');
  const row = (desk, name) => desk.page.getByRole('row').filter({ has: desk.page.getByRole('link', { name, exact: true }) });
  const status = async (desk) => (await invokeInPage(desk.page, 'local_sync_status')).ok;
  const peerIds = async (desk) => ((await invokeInPage(desk.page, 'local_sync_get_peers')).ok ?? []).map((p) => p.device_id);

  /** Screenshots show the page itself: notices of earlier steps are dismissed first. */
  async function shot(desk, name) {
    const dismiss = desk.page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByRole('button');
    while ((await dismiss.count()) > 0) await dismiss.first().click().catch(() => {});
    await desk.page.screenshot({ path: screenshotPath(name) });
  }

  const signIn = (desk) => signInAs(desk.page, OWNER);
  const call = async (desk, command, args = {}) => {
    const answer = await invokeInPage(desk.page, command, args);
    assert.ok(!('error' in answer), `${command}: ${answer.error}`);
    return answer.ok;
  };
  /** Waits until the other computer's core holds the row, so that its page is opened on it. */
  const arrived = (desk, command, args, what) => until(() => callCore(desk.core, command, args), (answer) => !!answer?.ok, `${what} never reached ${desk.name}`);

  async function openPage(desk, link, heading) {
    await nav(desk).getByRole('link', { name: link, exact: true }).click();
    await desk.page.getByRole('heading', { name: heading, level: 1 }).waitFor(SLOW);
  }

  async function openPatients(desk) {
    await nav(desk).getByRole('link', { name: /^(Patients|Pacientes)$/ }).click();
    await desk.page.getByRole('heading', { name: /^(Patients|Pacientes)$/, level: 1 }).waitFor(SLOW);
  }

  async function editCity(desk, name, city) {
    await row(desk, name).getByRole('button', { name: `Edit ${name}` }).click();
    await dialog(desk).getByRole('heading', { name: 'Edit Patient' }).waitFor();
    await dialog(desk).getByLabel('City').fill(city);
    await dialog(desk).getByRole('button', { name: 'Update' }).click();
    await dialog(desk).waitFor({ state: 'detached' });
    await row(desk, name).getByText(city).waitFor();
  }

  before(async () => {
    cloud = await startCloud({ account: OWNER, organization: PRACTICE });
    // A second member makes the practice shared, so each computer meets the encryption gate at sign-in.
    await cloud.addMember(cloud.organizationId, await cloud.addAccount(MEMBER), 'member');
    const { own, targets } = await discoveryPorts(2);
    // The first computer's device id sorts first, so it hosts.
    const desk = (name, deviceId, discoveryPort) => makeDesk({ name, deviceId, discoveryPort, targets, cloud, practice: PRACTICE });
    a = await desk('front-desk', '10000000-0000-4000-8000-00000000000a', own[0]);
    b = await desk('surgery', 'f0000000-0000-4000-8000-00000000000b', own[1]);
  });

  after(async () => {
    for (const desk of [a, b]) {
      await desk?.context?.close().catch(() => {});
      await desk?.core?.stop();
      desk?.computer.remove();
    }
    await cloud?.stop();
  });

  it('the first computer creates the master key, the second restores it from the phrase', async () => {
    await signIn(a);
    const words = await createKeyAtGate(a.page, nav(a));
    assert.equal(words?.length, 12, 'the first computer was not asked for the key');
    await nav(a).waitFor(SLOW);
    await answerSpecialtyQuestion(a.page);
    // A local sign-in of the practice, there before the second computer joins.
    assert.match(localUser(a, 'seed', SEEDED_USER, 'frontdesk'), /\.db$/);

    await signIn(b);
    await b.page.getByRole('button', { name: 'Continue setup manually' }).waitFor({ timeout: 45_000 });
    await restoreMasterKey(b.page, words);
    await nav(b).waitFor(SLOW);
    await answerSpecialtyQuestion(b.page);
    assert.deepEqual((await invokeInPage(b.page, 'crypto_bootstrap_status')).ok?.bootstrapped, true);
  });

  it('the second computer joins with an invitation of the first; both show the green indicator', async () => {
    await a.page.goto(`${a.core.origin}/settings?tab=devices`);
    await devices(a).getByRole('heading', { name: 'Authorized devices' }).waitFor(SLOW);
    await devices(a).getByRole('button', { name: 'Create invite code' }).click();
    await devices(a).getByRole('status').filter({ hasText: 'Invite code created.' }).waitFor(SLOW);
    const code = (await devices(a).getByTestId('invite-code').innerText()).trim();
    const activeCodes = devices(a).getByRole('list', { name: 'Active invite codes' });
    await activeCodes.getByText(code, { exact: true }).waitFor(SLOW);

    await b.page.goto(`${b.core.origin}/settings?tab=devices`);
    await devices(b).getByRole('heading', { name: 'Authorized devices' }).waitFor(SLOW);
    // Heard by discovery but not admitted: neither counts the other.
    await until(() => peerIds(a), (ids) => ids.includes(b.deviceId), 'the first never heard the second before its admission');
    for (const desk of [a, b]) {
      assert.deepEqual((await status(desk)).devices, [], `${desk.name} counts a computer not admitted`);
      assert.equal(await indicator(desk, /^Sync:/).count(), 0, `${desk.name} shows the indicator before admission`);
    }
    // The host's status bar gives its part but counts nobody before the admission.
    await statusBar(a).getByText('Sync: leader', { exact: true }).waitFor(SLOW);
    assert.equal(await devices(a).getByText('Devices online').locator('xpath=following-sibling::dd').innerText(), '0');
    await shot(a, 'two-computers-host-before-admission');
    await devices(b).getByPlaceholder('XXXX-XXXX').fill(code);
    await devices(b).getByRole('button', { name: 'Join', exact: true }).click();
    await devices(b).getByRole('status').filter({ hasText: 'Joining.' }).waitFor(SLOW);
    // The notice sits clear of the section's buttons.
    const notice = await devices(b).getByRole('status').filter({ hasText: 'Joining.' }).boundingBox();
    for (const button of await devices(b).getByRole('button').all()) {
      const box = await button.boundingBox();
      if (!box) continue;
      const apart = box.y >= notice.y + notice.height || box.y + box.height <= notice.y || box.x >= notice.x + notice.width || box.x + box.width <= notice.x;
      assert.ok(apart, `the notice ${JSON.stringify(notice)} covers "${await button.innerText()}" ${JSON.stringify(box)}`);
    }

    await until(() => status(a), (s) => s?.status === 'Leader', 'the first computer never hosted');
    await until(() => status(b), (s) => s?.status === 'Connected' && s.leader_device_id === a.deviceId, 'the second never connected to the first');
    await until(() => peerIds(a), (ids) => ids.includes(b.deviceId), 'the first never listed the second');
    await until(() => peerIds(b), (ids) => ids.includes(a.deviceId), 'the second never listed the first');
    // Admitted by its invitation: the host registers it and the refusals of before the code are gone.
    await until(async () => a.core.stdout().includes(`[LocalSync] Client registered: ${b.deviceId}`), (x) => x, 'the host never registered the second');
    await until(() => status(b), (s) => s?.last_error === null, 'the second kept its refusal');
    // The host's open panel lets the used code go without a reload.
    await activeCodes.getByText(code, { exact: true }).waitFor({ state: 'detached', timeout: 10_000 });

    // Admitted and connected: each counts the other.
    for (const [desk, other] of [
      [a, b],
      [b, a],
    ]) {
      await until(
        () => status(desk),
        (s) => s?.devices?.length === 1 && s.devices[0].device_id === other.deviceId && s.devices[0].connected,
        `${desk.name} never counted ${other.name}`,
      );
    }
    for (const desk of [a, b]) {
      const button = indicator(desk, 'Sync: Connected (2)');
      await button.waitFor(SLOW);
      assert.match(await button.locator('span').first().getAttribute('class'), /bg-green-500/);
    }
    await statusBar(a).getByText('Sync: leader (1)').waitFor(SLOW);
    await statusBar(b).getByText('Sync: connected (1 peer)').waitFor(SLOW);

    await indicator(b, 'Sync: Connected (2)').click();
    const panel = b.page.getByRole('banner').getByRole('status');
    await panel.getByText('Online and syncing').waitFor();
    await panel.getByText('Local Network').waitFor();
    await panel.getByText('2 online').waitFor();
    const box = await panel.boundingBox();
    const own = await indicator(b, 'Sync: Connected (2)').boundingBox();
    assert.ok(box.y >= own.y + own.height, `the panel ${JSON.stringify(box)} covers its button ${JSON.stringify(own)}`);
    await shot(a, 'two-computers-host-connected');
    await shot(b, 'two-computers-joiner-connected');
  });

  it('a patient added and edited on the first computer shows on the second\'s open list without a reload', async () => {
    await openPatients(a);
    await openPatients(b);
    await b.page.evaluate(() => {
      window.keptSinceOpen = true;
    });

    await a.page.getByRole('button', { name: 'Add Patient' }).first().click();
    await dialog(a).getByRole('heading', { name: 'New Patient' }).waitFor();
    await dialog(a).getByLabel('First Name').fill('Rosa');
    await dialog(a).getByLabel('Last Name').fill('Campos');
    await dialog(a).getByLabel('City').fill('Mérida');
    await dialog(a).getByRole('button', { name: 'Create' }).click();
    await row(a, 'Rosa Campos').getByText('Mérida').waitFor(SLOW);
    patientId = new URL(await row(a, 'Rosa Campos').getByRole('link', { name: 'Rosa Campos' }).evaluate((l) => l.href)).pathname.split('/').pop();
    await row(b, 'Rosa Campos').getByText('Mérida').waitFor(SLOW);

    await editCity(a, 'Rosa Campos', 'Cancún');
    await row(b, 'Rosa Campos').getByText('Cancún').waitFor(SLOW);
    assert.equal(await b.page.evaluate(() => window.keptSinceOpen), true, 'the second computer\'s page was loaded again');
    await shot(b, 'two-computers-joiner-patient-edited');
  });

  for (const [from, to] of [
    ['first', 'second'],
    ['second', 'first'],
  ]) {
    it(`a completed visit, a stock use, a paid invoice and a new patient's booking made on the ${from} computer show on the ${to}'s open pages`, async () => {
      const [maker, viewer] = from === 'first' ? [a, b] : [b, a];
      const tag = from === 'first' ? 'Norte' : 'Sur';
      const day = today();
      // What the other computer's pages are opened on.
      const patient = await call(maker, 'create_patient', { input: { first_name: 'Inés', last_name: tag } });
      const visit = await call(maker, 'create_appointment', {
        input: { patient_id: patient.id, date: day, start_time: from === 'first' ? '08:00' : '08:30', end_time: from === 'first' ? '08:20' : '08:50', appointment_type: 'consultation' },
      });
      const item = await call(maker, 'create_inventory_item', { input: { name: `Guantes ${tag}`, quantity_in_stock: 10, cost_per_unit: 1 } });
      const invoice = await call(maker, 'create_invoice', {
        input: { patient_id: patient.id, items: [{ description: `Limpieza ${tag}`, quantity: 1, unit_price: 50 }], tax_rate: 0 },
      });
      await arrived(viewer, 'get_appointment', { id: visit.id }, 'the visit');
      await arrived(viewer, 'get_invoice', { id: invoice.id }, 'the invoice');

      // The schedule: the visit completed there, and a booking for a patient new there.
      await openPage(viewer, 'Appointments', 'Appointments');
      const dayList = viewer.page.getByRole('list', { name: 'Appointments' });
      await dayList.getByRole('listitem').filter({ hasText: `Inés ${tag}` }).waitFor(SLOW);
      await call(maker, 'complete_appointment', { id: visit.id });
      await dayList.getByRole('button', { name: `Materials: Inés ${tag}` }).waitFor(SHOWN);
      const newcomer = await call(maker, 'create_patient', { input: { first_name: 'Otilia', last_name: tag } });
      await call(maker, 'create_appointment', {
        input: { patient_id: newcomer.id, date: day, start_time: '09:00', end_time: '09:30', appointment_type: 'consultation' },
      });
      await dayList.getByRole('listitem').filter({ hasText: `Otilia ${tag}` }).waitFor(SHOWN);
      await shot(viewer, `two-computers-${to}-schedule-from-${from}`);

      // Stock: a use there moves the open list here.
      await openPage(viewer, 'Inventory', 'Inventory');
      await viewer.page.getByRole('button', { name: /^All items/ }).click();
      const stock = viewer.page.getByRole('row').filter({ hasText: `Guantes ${tag}` });
      await stock.getByRole('cell', { name: /^10\b/ }).first().waitFor(SLOW);
      await call(maker, 'adjust_stock', { input: { item_id: item.id, quantity: 3, transaction_type: 'use', notes: null } });
      await stock.getByRole('cell', { name: /^7\b/ }).first().waitFor(SHOWN);
      await shot(viewer, `two-computers-${to}-stock-from-${from}`);

      // Billing: the open invoice takes the line added there and the payment that settles it.
      await openPage(viewer, 'Billing', 'Billing & Invoices');
      await viewer.page.getByRole('row').filter({ hasText: invoice.invoice_number }).getByRole('button', { name: 'View' }).click();
      const details = viewer.page.getByRole('dialog').filter({ hasText: invoice.invoice_number });
      await details.getByText(`Limpieza ${tag}`).waitFor(SLOW);
      await call(maker, 'add_invoice_item', { invoiceId: invoice.id, input: { description: `Radiografía ${tag}`, quantity: 1, unit_price: 30 } });
      await details.getByText(`Radiografía ${tag}`).waitFor(SHOWN);
      await call(maker, 'finalize_invoice', { id: invoice.id });
      await call(maker, 'add_payment', {
        input: { invoice_id: invoice.id, amount: 80, payment_method: 'cash', reference_number: `R-${tag}`, notes: null, idempotency_key: `pay-${tag}` },
      });
      await details.getByText(`R-${tag}`).waitFor(SHOWN);
      await details.getByText('Paid', { exact: true }).first().waitFor(SHOWN);
      await shot(viewer, `two-computers-${to}-invoice-from-${from}`);
      await details.getByRole('button', { name: 'Close' }).first().click();
      assert.deepEqual(viewer.errors, []);
    });
  }

  it('edits made while the second computer is stopped reach it when it starts again', async () => {
    await b.core.stop();
    await until(() => peerIds(a), (ids) => !ids.includes(b.deviceId), 'the first computer kept listing the stopped one', 40_000);
    await openPatients(a);
    await editCity(a, 'Rosa Campos', 'Tulum');

    // The first names the stopped computer, since when, and what waits for it.
    const away = await until(
      () => status(a),
      (s) => s?.devices?.length === 1 && s.devices[0].connected === false && s.devices[0].pending_changes > 0,
      'the first never reported the second away with its waiting changes',
    );
    assert.equal(away.devices[0].device_id, b.deviceId);
    // Named as its window started sync: by the machine's host name (both play on this one).
    const bName = hostname().trim();
    assert.equal(away.devices[0].device_name, bName);
    const named = bName.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const awayButton = indicator(a, 'Sync: Computer offline');
    await awayButton.waitFor(SLOW);
    assert.match(await awayButton.locator('span').first().getAttribute('class'), /bg-amber-500/);
    await awayButton.click();
    const awayPanel = a.page.getByRole('banner').getByRole('status');
    await awayPanel.getByText(new RegExp(`^${named} offline since \\d{1,2}:\\d{2}`)).waitFor();
    await awayPanel.getByText(/^\d+ changes? waiting for it$/).waitFor();
    await shot(a, 'two-computers-host-second-off');
    await a.page.evaluate(() => localStorage.setItem('language', 'es'));
    await a.page.reload();
    await nav(a).waitFor(SLOW);
    await indicator(a, 'Sincronización: Equipo sin conexión').click();
    await awayPanel.getByText(new RegExp(`^${named} sin conexión desde \\d{1,2}:\\d{2}$`)).waitFor(SLOW);
    await awayPanel.getByText(/^\d+ cambios? esperándolo$/).waitFor();
    assert.doesNotMatch((await awayPanel.innerText()).replaceAll(bName, ''), ENGLISH);
    await shot(a, 'two-computers-host-second-off-es');
    await a.page.evaluate(() => localStorage.setItem('language', 'en'));
    await a.page.reload();
    await nav(a).waitFor(SLOW);

    await restartDesk(b, OWNER);
    await answerSpecialtyQuestion(b.page);
    assert.equal(await b.page.evaluate(() => localStorage.getItem('talvenora_device_id')), b.deviceId);
    await until(() => status(b), (s) => s?.status === 'Connected' && s.leader_device_id === a.deviceId, 'the restarted computer never connected', 40_000);
    await openPatients(b);
    await row(b, 'Rosa Campos').getByText('Tulum').waitFor(SLOW);
    await shot(b, 'two-computers-joiner-after-restart');
  });

  it('an edit with no page open on the second computer, and a password reset, reach its core', async () => {
    await b.page.goto('about:blank');
    await editCity(a, 'Rosa Campos', 'Valladolid');
    const patient = await until(
      () => callCore(b.core, 'get_patient', { id: patientId }),
      (answer) => answer?.ok?.city === 'Valladolid',
      'the edit never reached the second computer',
    );
    assert.equal(patient.ok.first_name, 'Rosa');

    const before = localUser(b, 'hash', SEEDED_USER);
    assert.ok(before.length > 0, 'the second computer did not receive the local sign-in with the practice');
    assert.deepEqual(await invokeInPage(a.page, 'reset_password', { userId: SEEDED_USER, newPassword: 'Front-desk-2026!' }), { ok: true });
    const reset = localUser(a, 'hash', SEEDED_USER);
    assert.notEqual(reset, before);
    await until(() => localUser(b, 'hash', SEEDED_USER), (hash) => hash === reset, 'the reset never reached the second computer');
  });

  it('a document added on either computer shows on the other\'s open Documents tab without a reload', async () => {
    /** Uploads a small text file to the patient through the page's own bridge. */
    const upload = (desk, name) =>
      desk.page.evaluate(
        async ({ patientId, name }) => {
          const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
          const bridge = await import(link.href);
          const input = { patient_id: patientId, record_id: null, appointment_id: null, original_filename: name, mime_type: null, category: 'other', description: null };
          return bridge.invokeBytes('upload_document', { input }, { body: new Blob([`${name} from the other computer`]) });
        },
        { patientId, name },
      );
    for (const [from, to, name] of [
      [a, b, 'consent-front-desk.txt'],
      [b, a, 'xray-surgery.txt'],
    ]) {
      // The tab is opened in a page just loaded, whose own start of sync
      // (which a busy computer answers late) is held until the row shows:
      // the core's sync runs all along, and its news must reach the page.
      let answerStart;
      const startHeld = new Promise((resolve) => {
        answerStart = resolve;
      });
      await to.page.route('**/ipc/local_sync_start', async (route) => {
        await startHeld;
        await route.continue().catch(() => {});
      });
      try {
        await to.page.goto(`${to.core.origin}/patients/${patientId}?tab=documents`);
        await to.page.getByRole('heading', { name: 'Rosa Campos' }).first().waitFor(SLOW);
        const stored = await upload(from, name);
        assert.equal(stored.original_filename, name);
        await to.page.getByText(name, { exact: true }).first().waitFor(SHOWN);
      } finally {
        answerStart();
        await to.page.unroute('**/ipc/local_sync_start');
      }
      // Opened as soon as it is listed, while its file may still be on its
      // way: it downloads once here, with no error notice meanwhile.
      const saved = to.page.waitForEvent('download', SLOW);
      await to.page.getByRole('button', { name: `Download ${name}` }).click();
      const got = await saved;
      assert.equal(got.suggestedFilename(), name);
      assert.equal(await to.page.getByRole('alert').count(), 0, `an error notice over ${name}`);
    }
    await shot(a, 'two-computers-document-arrived');
  });

  it('the indicator and the status bar speak Spanish', async () => {
    await b.page.goto(b.core.url);
    await b.page.evaluate(() => localStorage.setItem('language', 'es'));
    await b.page.reload();
    await nav(b).waitFor(SLOW);
    const button = indicator(b, 'Sincronización: Conectado (2)');
    await button.waitFor(SLOW);
    await statusBar(b).getByText('Sincronización: conectada (1 dispositivo)').waitFor(SLOW);
    await button.click();
    const panel = b.page.getByRole('banner').getByRole('status');
    await panel.getByText('En línea y sincronizando').waitFor();
    await panel.getByText('Red local').waitFor();
    for (const text of [await panel.innerText(), await statusBar(b).innerText()]) assert.doesNotMatch(text, ENGLISH, text);
    await shot(b, 'two-computers-joiner-connected-es');
    assert.deepEqual(a.errors, []);
    assert.deepEqual(b.errors, []);
  });
});
