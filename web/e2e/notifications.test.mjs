// The notification centre, the notification history page and the reminders
// page against the real core and the stand-in cloud service, with an
// `xdg-open` first in PATH that records what the program hands the desktop.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { call, signInThroughScreen, signOutThroughMenu } from './signedIn.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const OWNER = { email: 'olga@example.com', password: 'Owner-pass-1', firstName: 'Olga', lastName: 'Ortega' };
const MEMBER = { email: 'marta@example.com', password: 'Member-pass-1', firstName: 'Marta', lastName: 'Molina' };
const PRACTICE = 'Clínica Norte';

/** The local calendar day `days` from today as YYYY-MM-DD. */
function dayFromToday(days) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

describe('notifications and reminders against the core', { skip: skip ?? false }, () => {
  let cloud;
  let core;
  let context;
  let page;
  let stubRoot;
  let opened;
  let ownerId;
  let memberId;
  let ana;
  let diego;
  const pageErrors = [];
  const consoleLines = [];

  before(async () => {
    stubRoot = mkdtempSync(join(tmpdir(), 'talvenora-xdg-'));
    const bin = join(stubRoot, 'bin');
    mkdirSync(bin);
    opened = join(stubRoot, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

    cloud = await startFakeCloud({ ...OWNER, organization: PRACTICE });
    ownerId = cloud.accountId;
    memberId = await cloud.addAccount(MEMBER);
    await cloud.addMember(cloud.organizationId, memberId, 'member');
    core = await startCore({ env: { TALVENORA_API_BASE_URL: cloud.url, PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}` } });
    context = await startBrowser(core.root);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: core.origin });
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('console', (message) => consoleLines.push(message.text()));
    await page.goto(core.url);
    await page.getByLabel('Email').waitFor({ timeout: 15_000 });
    await call(page, 'save_branding', { branding: { practice_name: PRACTICE } });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
      localStorage.setItem('theme', 'light');
    });
    await page.reload();
    await signIn(OWNER);
    ana = await call(page, 'create_patient', { input: { first_name: 'Ana María', last_name: 'Serrano', phone: '+52 (55) 1234-5678' } });
    diego = await call(page, 'create_patient', { input: { first_name: 'Diego', last_name: 'Ibarra' } });
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    if (stubRoot && !process.env.TALVENORA_E2E_KEEP) rmSync(stubRoot, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  const nav = () => page.getByRole('complementary', { name: /^(Main navigation|Navegación principal)$/ });
  const bell = () => page.getByRole('banner').getByRole('button', { name: /^(Notifications|Notificaciones)( \(\d+\))?$/ });
  const panel = () => page.getByRole('dialog', { name: /^(Notifications|Notificaciones)$/ });
  const entry = (text) => panel().getByRole('listitem').filter({ hasText: text });
  const toast = (text) => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByText(text, { exact: true });
  const opensTo = () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

  /** Screenshots show the page itself: the notices of earlier steps are dismissed first. */
  async function shot(name) {
    // A click on a notice closes the bell's panel: it is opened again for the picture.
    const panelOpen = await panel().isVisible();
    const dismiss = page.getByRole('button', { name: /^(Dismiss notification|Descartar notificación)$/ });
    // A notice may close on its own between the count and the click.
    while ((await dismiss.count()) > 0) await dismiss.first().click({ timeout: 2000 }).catch(() => {});
    if (panelOpen && !(await panel().isVisible())) await openPanel();
    await page.screenshot({ path: screenshotPath(name) });
  }

  /** Does `step` (a sign-in or a reload) and waits until the scans the
   *  interface runs a moment after its first page have answered, so that they
   *  never land in the middle of a test's own notices. */
  async function thenStartupScan(step) {
    const scanned = page.waitForResponse((r) => r.url().endsWith('/ipc/run_notification_scans'), { timeout: 30_000 });
    await step();
    await scanned;
  }

  const signIn = (account) => thenStartupScan(() => signInThroughScreen(page, account, nav));

  const signOut = (account) => signOutThroughMenu(page, account);

  async function openPanel() {
    if (!(await panel().isVisible())) await bell().click();
    await panel().waitFor();
  }

  async function closePanel() {
    if (await panel().isVisible()) await page.keyboard.press('Escape');
    await panel().waitFor({ state: 'detached' });
  }

  async function setLanguage(language) {
    await page.evaluate((l) => localStorage.setItem('language', l), language);
    await thenStartupScan(async () => {
      await page.reload();
      await nav().waitFor({ timeout: 20_000 });
    });
  }

  /** An appointment assigned to `staffId` with its assignment notice for that member. */
  async function assignedAppointment(staffId, daysAhead, start) {
    const appointment = await call(page, 'create_appointment', {
      input: { patient_id: diego.id, date: dayFromToday(daysAhead), start_time: start, end_time: '23:00', appointment_type: 'consultation', staff_id: staffId },
    });
    await call(page, 'create_notification', {
      input: {
        user_id: staffId,
        notification_type: 'appointment_assignment',
        title: `Cita a las ${start}`,
        message: `Diego Ibarra, ${start}`,
        entity_type: 'appointment',
        entity_id: appointment.id,
        action_url: '/appointments',
        priority: 'high',
      },
    });
    return appointment;
  }

  it('shows the low stock and the overdue invoice the scans raise beside the account notice, and marks read, dismisses and marks all read', async () => {
    await call(page, 'create_inventory_item', { input: { name: 'Guantes de nitrilo', unit: 'caja', quantity_in_stock: 2, min_stock_alert: 5, cost_per_unit: 1 } });
    const invoice = await call(page, 'create_invoice', {
      input: { patient_id: ana.id, items: [{ description: 'Limpieza', quantity: 1, unit_price: 50 }], tax_rate: 0, due_date: dayFromToday(-20) },
    });
    await call(page, 'finalize_invoice', { id: invoice.id });
    await call(page, 'run_notification_scans', { userId: ownerId, language: 'en' });
    await cloud.addAccountNotification(ownerId, { title: 'Your plan renews soon', body: 'The practice plan renews on the 1st.' });

    await openPanel();
    const lowStock = entry('Low stock: Guantes de nitrilo');
    const overdue = entry(`Overdue invoice ${invoice.invoice_number}`);
    const account = entry('Your plan renews soon');
    await lowStock.waitFor();
    await overdue.waitFor();
    await account.waitFor();
    await account.getByText('Quillfen account').waitFor();
    const local = await call(page, 'get_notification_count', { userId: ownerId });
    assert.equal(await bell().getAttribute('aria-label'), `Notifications (${local.unread + 1})`);
    await shot('notifications-bell');

    // Opening marks it read and follows its link into the interface.
    await lowStock.getByRole('button', { name: /^Low stock: Guantes de nitrilo/ }).click();
    await page.waitForURL(/\/inventory$/);
    await panel().waitFor({ state: 'detached' });
    const afterOpen = await call(page, 'get_notifications', { userId: ownerId });
    assert.equal(afterOpen.find((n) => n.title === 'Low stock: Guantes de nitrilo').is_read, 1);

    await openPanel();
    await overdue.getByRole('button', { name: `Dismiss: Overdue invoice ${invoice.invoice_number}` }).click();
    await overdue.waitFor({ state: 'detached' });
    assert.equal((await call(page, 'get_notifications', { userId: ownerId })).some((n) => n.entity_id === invoice.id), false);

    await panel().getByRole('button', { name: 'Mark all read' }).click();
    await page.getByRole('banner').getByRole('button', { name: 'Notifications', exact: true }).waitFor();
    assert.equal((await call(page, 'get_notification_count', { userId: ownerId })).unread, 0);
    await panel().getByRole('button', { name: 'Mark all read' }).waitFor({ state: 'detached' });
    await closePanel();
  });

  it('keeps a pending assignment through "Clear all" and accepts it', async () => {
    const pending = await assignedAppointment(ownerId, 20, '10:00');
    const cancelled = await assignedAppointment(ownerId, 21, '11:00');
    await call(page, 'cancel_appointment', { id: cancelled.id, reason: null });

    await openPanel();
    await entry('Cita a las 10:00').getByRole('button', { name: 'Accept' }).waitFor();
    await entry('Cita a las 10:00').getByText('Urgent').waitFor();
    // The bell may first show what it read before the cancellation; the
    // cancelled visit's entry loses its Accept once the panel's read of it
    // arrives, and must not keep it.
    await entry('Cita a las 11:00').waitFor();
    await entry('Cita a las 11:00').getByRole('button', { name: 'Accept' }).waitFor({ state: 'detached' });

    await panel().getByRole('button', { name: 'Clear all' }).click();
    const confirmation = page.getByRole('alertdialog', { name: 'Clear all notifications' });
    await confirmation.getByText(/Notifications from your Quillfen account are dismissed.*such as an appointment assignment, stays in the bell\./).waitFor();
    await shot('notifications-clear-all');
    await confirmation.getByRole('button', { name: 'Clear all' }).click();
    await confirmation.waitFor({ state: 'detached' });
    await entry('Cita a las 11:00').waitFor({ state: 'detached' });
    await entry('Your plan renews soon').waitFor({ state: 'detached' });
    assert.deepEqual(
      (await call(page, 'get_notifications', { userId: ownerId })).map((n) => n.entity_id),
      [pending.id],
    );

    await entry('Cita a las 10:00').getByRole('button', { name: 'Accept' }).click();
    await entry('Cita a las 10:00').waitFor({ state: 'detached' });
    const answered = await call(page, 'get_appointment', { id: pending.id });
    assert.equal(answered.assignment_status, 'accepted');
    assert.equal(answered.staff_id, ownerId);
    await panel().getByText('No notifications').waitFor();
    await closePanel();
  });

  it('reads in Spanish, the scans made in English worded in Spanish in the bell and the history', async () => {
    await cloud.addAccountNotification(ownerId, { title: 'Su plan se renueva pronto', body: 'El plan del consultorio se renueva el día 1.' });
    // The scans run while the interface is in English; then it is switched to Spanish.
    await call(page, 'run_notification_scans', { userId: ownerId, language: 'en' });
    const stored = await call(page, 'get_notifications', { userId: ownerId });
    assert.ok(stored.some((n) => n.title === 'Low stock: Guantes de nitrilo'), 'the stored texts are English');
    await setLanguage('es');
    await openPanel();
    await entry('Inventario bajo: Guantes de nitrilo').getByText('Disponible: 2 cajas (umbral 5).').waitFor();
    const dueDay = dayFromToday(-20);
    const dueShown = `${dueDay.slice(8, 10)}/${dueDay.slice(5, 7)}/${dueDay.slice(0, 4)}`;
    await panel().getByText(`Saldo 50.00 vencido (vencía ${dueShown}).`).waitFor();
    assert.equal(await panel().getByText(/Low stock|Overdue invoice|available|past due/).count(), 0);
    await entry('Su plan se renueva pronto').getByText('Cuenta Quillfen').waitFor();
    await panel().getByRole('button', { name: 'Marcar todo como leído' }).waitFor();
    await panel().getByRole('button', { name: 'Ver todas las notificaciones' }).waitFor();
    await shot('notifications-bell-es');
    assert.deepEqual(await englishOnlyTexts(page), []);
    await closePanel();

    // The history holds the English scan's notifications, dismissed ones too, in Spanish.
    await page.goto(new URL('/notifications', page.url()).href);
    const history = page.getByRole('main');
    await history.getByText('Inventario bajo: Guantes de nitrilo').first().waitFor({ timeout: 15_000 });
    assert.equal(await history.getByText(/Low stock|Overdue invoice|available \(threshold|past due/).count(), 0);
    await history.getByLabel('Buscar notificaciones').fill('disponible');
    await history.getByText('Inventario bajo: Guantes de nitrilo').first().waitFor();
    await shot('notifications-history-es');
    await setLanguage('en');
  });

  it('delegates an assignment to a member, who then holds it after signing in', async () => {
    const delegated = await assignedAppointment(ownerId, 22, '12:00');
    await openPanel();
    await entry('Cita a las 12:00').getByRole('button', { name: 'Delegate' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delegate' });
    await dialog.getByText('Select a member to delegate this appointment to:').waitFor();
    const confirm = dialog.getByRole('button', { name: 'Delegate' });
    assert.equal(await confirm.isDisabled(), true);
    await dialog.getByLabel('Member').locator('option', { hasText: 'Marta Molina' }).waitFor({ state: 'attached' });
    const choices = await dialog.getByLabel('Member').locator('option').allTextContents();
    assert.equal(choices[0], 'Select Member');
    assert.ok(choices.includes('Marta Molina'), `choices: ${choices.join(', ')}`);
    assert.ok(!choices.includes('Olga Ortega'), 'the signed-in member is not offered');
    await dialog.getByLabel('Member').selectOption({ label: 'Marta Molina' });
    await shot('notifications-delegate');
    await confirm.click();
    await dialog.waitFor({ state: 'detached' });
    await entry('Cita a las 12:00').waitFor({ state: 'detached' });
    const after = await call(page, 'get_appointment', { id: delegated.id });
    assert.equal(after.staff_id, memberId);
    assert.equal(after.assignment_status, 'pending');
    await closePanel();

    await signOut(OWNER);
    await signIn(MEMBER);
    await openPanel();
    const notice = entry('Olga Ortega delegated an appointment to you');
    await notice.getByText('Appointment Assigned').waitFor();
    await notice.getByRole('button', { name: 'Accept' }).waitFor();
    await shot('notifications-delegated-member');
    await closePanel();
    await signOut(MEMBER);
    await signIn(OWNER);
  });

  it('filters the history page and follows only links into the interface', async () => {
    await call(page, 'create_notification', {
      input: { user_id: ownerId, notification_type: 'mystery', title: 'Enlace externo', message: 'Apunta fuera de Talvenora.', action_url: 'https://evil.example/', priority: 'normal' },
    });
    await page.goto(`${core.origin}/notifications`);
    await page.getByRole('heading', { name: 'Notification history', level: 1 }).waitFor({ timeout: 15_000 });
    const history = await call(page, 'get_notification_history', { userId: ownerId, limit: 500 });
    const dismissed = history.filter((n) => n.is_dismissed).length;
    const statuses = page.getByRole('group', { name: 'Status' });
    const types = page.getByRole('group', { name: 'Type' });
    await statuses.getByRole('button', { name: `All (${history.length})` }).waitFor();
    await statuses.getByRole('button', { name: `Dismissed (${dismissed})` }).click();
    assert.equal(await statuses.getByRole('button', { name: /^Dismissed/ }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('searchbox', { name: 'Search notifications' }).fill('nitrilo');
    await types.getByRole('button', { name: 'Inventory (1)' }).waitFor();
    assert.equal(await types.getByRole('button', { name: /^Billing/ }).count(), 0);
    await shot('notification-history');

    await page.getByRole('searchbox', { name: 'Search notifications' }).fill('');
    await statuses.getByRole('button', { name: /^Unread/ }).click();
    await types.getByRole('button', { name: /^System/ }).click();
    const odd = page.getByRole('button', { name: /^Enlace externo/ });
    await odd.click();
    // Read now, it leaves the unread view; the page stays where it is.
    await odd.waitFor({ state: 'detached' });
    assert.match(page.url(), /\/notifications$/);
    await statuses.getByRole('button', { name: /^Read/ }).click();
    await odd.getByText('Read', { exact: true }).waitFor();
    assert.equal((await call(page, 'get_notification_history', { userId: ownerId, limit: 500 })).find((n) => n.title === 'Enlace externo').is_read, 1);

    await statuses.getByRole('button', { name: /^All/ }).click();
    await types.getByRole('button', { name: /^All types/ }).click();
    await page.getByRole('searchbox', { name: 'Search notifications' }).fill('Low stock: Guantes');
    await page.getByRole('button', { name: /^Low stock: Guantes de nitrilo/ }).first().click();
    await page.waitForURL(/\/inventory$/);

    await setLanguage('es');
    await page.goto(`${core.origin}/notifications`);
    await page.getByRole('heading', { name: 'Historial de notificaciones', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('group', { name: 'Estado' }).getByRole('button', { name: /^Leídas/ }).waitFor();
    await shot('notification-history-es');
    assert.deepEqual(await englishOnlyTexts(page), []);
    await setLanguage('en');
  });

  it('offers the reminders of 1, 3 and 7 days, copies the message and opens the click-to-chat link', async () => {
    const benito = await call(page, 'create_patient', { input: { first_name: 'Benito', last_name: 'Quiroga' } });
    const carla = await call(page, 'create_patient', { input: { first_name: 'Carla', last_name: 'Vidal', phone: '555 010 2030' } });
    await call(page, 'create_appointment', { input: { patient_id: ana.id, date: dayFromToday(1), start_time: '09:30', end_time: '10:00', appointment_type: 'follow-up' } });
    await call(page, 'create_appointment', { input: { patient_id: benito.id, date: dayFromToday(2), start_time: '11:00', end_time: '11:30', appointment_type: 'checkup' } });
    await call(page, 'create_appointment', { input: { patient_id: carla.id, date: dayFromToday(6), start_time: '16:00', end_time: '16:30', appointment_type: 'procedure' } });
    await call(page, 'upsert_recare', { input: { patient_id: benito.id, recare_type: 'hygiene', interval_months: 6, next_due_at: dayFromToday(-1), is_active: true } });

    await page.goto(`${core.origin}/reminders`);
    await page.getByRole('heading', { name: 'Reminders', level: 1 }).waitFor({ timeout: 15_000 });
    const list = page.getByRole('list', { name: /^(Reminder worklist|Lista de recordatorios)$/ });
    const row = (name) => list.getByRole('listitem').filter({ hasText: name });
    const names = async () => (await list.getByRole('listitem').allTextContents()).map((t) => /^(Ana María Serrano|Benito Quiroga|Carla Vidal)/.exec(t)?.[1]);
    const windowButton = (label) => page.getByRole('button', { name: label, exact: true });
    assert.equal(await windowButton('3 days').getAttribute('aria-pressed'), 'true');
    await row('Ana María Serrano').waitFor();
    await row('Benito Quiroga').first().waitFor();
    assert.equal(await row('Carla Vidal').count(), 0);
    await windowButton('7 days').click();
    await row('Carla Vidal').waitFor();
    await windowButton('1 day').click();
    await row('Benito Quiroga').filter({ hasText: 'Appointment' }).waitFor({ state: 'detached' });
    assert.deepEqual((await names()).sort(), ['Ana María Serrano', 'Benito Quiroga']);
    await windowButton('3 days').click();
    await row('Benito Quiroga').filter({ hasText: 'Appointment' }).waitFor();

    // A recall shows its date only; a patient without a phone cannot be sent a message.
    const recare = row('Benito Quiroga').filter({ hasText: 'Recare' });
    assert.doesNotMatch(await recare.innerText(), /\d{1,2}:\d{2}/);
    await recare.getByText('No phone number on file').waitFor();
    assert.equal(await recare.getByRole('button', { name: 'WhatsApp' }).isDisabled(), true);

    const anaRow = row('Ana María Serrano');
    await anaRow.getByText(/ - 09:30 AM - Follow-up$/).waitFor();
    await anaRow.getByRole('button', { name: 'Copy message' }).click();
    await toast('Message copied').waitFor();
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copied, /^Hi Ana, this is a reminder of your appointment at Clínica Norte on .+ at 09:30 AM\.$/);
    assert.equal(await anaRow.getByText('Reminded', { exact: true }).count(), 0);

    await anaRow.getByRole('button', { name: 'WhatsApp' }).click();
    await anaRow.getByText('Reminded', { exact: true }).waitFor();
    await anaRow.getByRole('button', { name: 'Mark reminded' }).waitFor({ state: 'detached' });
    await anaRow.getByRole('button', { name: 'Copy message' }).waitFor();
    const address = opensTo().at(-1);
    assert.ok(address?.startsWith('https://wa.me/525512345678?text='), address);
    assert.equal(decodeURIComponent(new URL(address).search.slice('?text='.length)), copied);

    await recare.getByRole('button', { name: 'Mark reminded' }).click();
    await recare.getByText('Reminded', { exact: true }).waitFor();
    await shot('reminders');

    await setLanguage('es');
    await page.goto(`${core.origin}/reminders`);
    await page.getByRole('heading', { name: 'Recordatorios', level: 1 }).waitFor({ timeout: 15_000 });
    await row('Ana María Serrano').getByText('Recordado', { exact: true }).waitFor();
    await row('Ana María Serrano').getByText(/Seguimiento$/).waitFor();
    await row('Benito Quiroga').filter({ hasText: 'Revisión periódica' }).getByText(/ - Higiene$/).waitFor();
    await row('Ana María Serrano').getByRole('button', { name: 'Copiar mensaje' }).click();
    const copiedEs = await page.evaluate(() => navigator.clipboard.readText());
    assert.match(copiedEs, /^Hola Ana, este es un recordatorio de tu cita en Clínica Norte el .+ a las 09:30 a\.m\.$/);
    await page.getByRole('button', { name: '7 días', exact: true }).click();
    await row('Carla Vidal').waitFor();
    await shot('reminders-es');
    assert.deepEqual(await englishOnlyTexts(page), []);
    await setLanguage('en');
  });

  it('stops asking the cloud every 30 seconds after a 401 until the panel opens', async () => {
    await page.clock.install();
    await page.reload();
    await nav().waitFor({ timeout: 20_000 });
    await bell().waitFor();
    const listRequests = async () => (await cloud.requests()).filter((r) => r.method === 'GET' && r.target.split('?')[0] === '/notifications').length;
    const localPoll = () => page.waitForRequest((r) => r.url().includes('/ipc/get_notifications'), { timeout: 10_000 });

    await cloud.script({
      method: 'GET',
      path: '/notifications',
      status: 401,
      body: JSON.stringify({ success: false, error: { code: 'UNAUTHORIZED', message: 'Authentication required' } }),
      always: true,
    });
    const beforeRefusal = await listRequests();
    let polled = localPoll();
    await page.clock.fastForward(30_000);
    await polled;
    const deadline = Date.now() + 10_000;
    while ((await listRequests()) === beforeRefusal && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const unauthorized = () => consoleLines.filter((l) => l.includes('[NotificationCenter] Remote notifications unauthorized; pausing poll'));
    // The page logs the refusal once it has read the answer, which on a busy
    // machine comes well after the cloud saw the request.
    const logged = Date.now() + 10_000;
    while (unauthorized().length === 0 && Date.now() < logged) await new Promise((r) => setTimeout(r, 100));
    await page.waitForTimeout(500); // a pause for a second refused request, which must not come
    assert.equal(unauthorized().length, 1);

    const paused = await listRequests();
    for (let round = 0; round < 2; round += 1) {
      polled = localPoll();
      await page.clock.fastForward(30_000);
      await polled;
      await page.waitForTimeout(500); // a pause for a late cloud request, which must not come
      assert.equal(await listRequests(), paused, 'the poll left the cloud alone');
    }
    assert.equal(unauthorized().length, 1);

    await cloud.clearScripts();
    await openPanel();
    await entry('Su plan se renueva pronto').waitFor();
    assert.ok((await listRequests()) > paused);
    await closePanel();
  });
});
