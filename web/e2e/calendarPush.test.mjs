// Appointments reaching the connected calendar, against the real core, the
// stand-in cloud service and the stand-in calendar providers: booking,
// moving and cancelling in the schedule, each carried to the calendar by the
// push worker; the Calendar Sync section's queue while the provider fails,
// and "Sync now" bringing it to 0, in English and Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';
import { missingFakeCalendar, startFakeCalendar, stubBrowserFolder } from './calendar.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud() ?? missingFakeCalendar();

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
/** A Thursday a few weeks ahead, so that the day is never in the past. */
function futureThursday() {
  const d = new Date();
  d.setDate(d.getDate() + 21 + ((4 - d.getDay() + 7) % 7));
  return dateKey(d);
}

describe('appointments pushed to the connected calendar', { skip: skip ?? false }, () => {
  let calendar;
  let run;
  let page;
  let patient;
  const day = futureThursday();
  const pageErrors = [];

  before(async () => {
    calendar = await startFakeCalendar();
    const stubRoot = mkdtempSync(join(tmpdir(), 'talvenora-stub-'));
    run = await startSignedIn({
      env: {
        ...calendar.env,
        PATH: `${stubBrowserFolder(stubRoot)}:${process.env.PATH ?? '/usr/bin:/bin'}`,
        TALVENORA_CALENDAR_SYNC_MS: '1000',
      },
    });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    patient = await call(page, 'create_patient', { input: { first_name: 'Elena', last_name: 'Paredes' } });
    await call(page, 'calendar_set_client_id', { provider: 'microsoft', clientId: 'ms-client-e2e' });
    await call(page, 'calendar_connect', { provider: 'microsoft' });
    await call(page, 'calendar_set_config', { input: { calendar_id: 'AAMkCal2', calendar_name: 'Clinic' } });
  });

  after(async () => {
    await run?.stop();
    await calendar?.stop();
    assert.deepEqual(pageErrors, []);
  });

  const dialog = () => page.getByRole('dialog').first();
  const toast = (text) => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByText(text, { exact: true });
  const section = () => page.getByRole('region', { name: /^(Calendar Sync|Sincronización de calendario)$/ });
  const shot = async (name, fullPage = false) => {
    const dismiss = page.getByRole('button', { name: /^(Dismiss notification|Descartar notificación)$/ });
    while ((await dismiss.count()) > 0) await dismiss.first().click();
    await page.screenshot({ path: screenshotPath(name), fullPage });
  };
  const goInside = async (path) => {
    await page.evaluate((to) => {
      window.history.pushState({}, '', to);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, path);
  };
  const events = async () => (await fetch(`${calendar.url}/__fake/events?provider=microsoft`)).json();
  /** The value `read` gives once `done` holds for it, or its last value after 20 s. */
  async function eventually(read, done) {
    const deadline = Date.now() + 20_000;
    for (;;) {
      const value = await read();
      if (done(value) || Date.now() > deadline) return value;
      await page.waitForTimeout(200);
    }
  }
  const row = () => page.locator('li.card', { hasText: 'Elena Paredes' });

  it('books, moves and cancels, and the worker carries each change to the calendar', async () => {
    await goInside('/appointments');
    await page.getByRole('button', { name: 'List', exact: true }).click();
    await page.getByRole('button', { name: 'New Appointment' }).click();
    await dialog().getByRole('heading', { name: 'New Appointment' }).waitFor({ timeout: 15_000 });
    await dialog().getByLabel(/^Patient/).click();
    await page.getByRole('option', { name: 'Elena Paredes' }).click();
    await dialog().getByLabel(/^Date/).fill(day);
    await dialog().getByLabel(/^Start Time/).fill('09:00');
    await dialog().getByLabel(/^End Time/).fill('09:45');
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Appointment Created').waitFor({ timeout: 15_000 });
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    let list = await eventually(events, (l) => l.length === 1);
    assert.equal(list.length, 1);
    const eventId = list[0].id;
    assert.deepEqual(list[0].event.start, { dateTime: `${day}T09:00:00`, timeZone: list[0].event.start.timeZone });
    assert.equal(list[0].event.end.dateTime, `${day}T09:45:00`);
    assert.equal(list[0].event.subject, 'Talvenora', 'busy detail: no patient name leaves the practice');
    assert.equal(list[0].calendar, 'AAMkCal2', 'made in the chosen calendar');

    await page.getByLabel('Selected date').fill(day);
    await row().getByRole('button', { name: /^Edit/ }).click();
    await dialog().getByRole('heading', { name: 'Edit Appointment' }).waitFor();
    await dialog().getByLabel(/^Start Time/).fill('11:00');
    await dialog().getByLabel(/^End Time/).fill('11:30');
    await dialog().getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Appointment Updated').waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    list = await eventually(events, (l) => l[0]?.event.start.dateTime === `${day}T11:00:00`);
    assert.deepEqual(list.map((e) => [e.id, e.event.start.dateTime, e.deleted]), [[eventId, `${day}T11:00:00`, false]]);

    await row().getByRole('button', { name: /^Cancel Appointment/ }).click();
    await dialog().getByRole('button', { name: 'Cancel Appointment' }).click();
    await toast('Appointment Cancelled').waitFor();
    list = await eventually(events, (l) => l[0]?.deleted === true);
    assert.deepEqual(list.map((e) => [e.id, e.deleted]), [[eventId, true]]);
    // The provider holds the deletion a moment before the worker takes the
    // queue entry off.
    const status = await eventually(() => call(page, 'calendar_status'), (s) => s.pending_count === 0);
    assert.equal(status.pending_count, 0);
    await shot('calendar-push-schedule', true);
  });

  it('shows the queue while the provider fails, and Sync now brings it to 0', async () => {
    const script = (body) => fetch(`${calendar.url}/__fake/script`, { method: body ? 'POST' : 'DELETE', headers: { 'Content-Type': 'application/json' }, body: body ? JSON.stringify(body) : undefined });
    await script({ method: 'POST', path: '/v1.0/me/calendars/AAMkCal2/events', status: 503, body: '{"error":"busy"}', always: true });
    await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '15:00', end_time: '15:30' } });
    // The worker tries, is put off, and the link waits.
    await eventually(async () => (await call(page, 'calendar_status')).drain_status, (s) => s === 'deferred');

    await page.goto(`${run.core.origin}/settings?tab=connections`);
    await section().waitFor({ timeout: 15_000 });
    const pending = () => section().locator('dt', { hasText: /^(Pending|Pendientes)$/ }).locator('xpath=following-sibling::dd[1]');
    assert.equal((await pending().innerText()).trim(), '1');
    // The queue is further down the tab than the window reaches.
    await section().scrollIntoViewIfNeeded();
    await shot('calendar-push-pending-en');

    await script(null);
    await section().getByRole('button', { name: 'Sync now' }).click();
    await page.waitForFunction(() => {
      const dt = [...document.querySelectorAll('dt')].find((d) => d.textContent.trim() === 'Pending');
      return dt?.nextElementSibling?.textContent.trim() === '0';
    });
    const live = (await events()).filter((e) => !e.deleted);
    assert.deepEqual(live.map((e) => e.event.start.dateTime), [`${day}T15:00:00`]);
    await shot('calendar-push-synced-en');

    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await section().getByRole('button', { name: 'Sincronizar ahora' }).waitFor({ timeout: 15_000 });
    assert.equal((await pending().innerText()).trim(), '0');
    const syncNow = section().getByRole('button', { name: 'Sincronizar ahora' });
    await syncNow.click();
    assert.equal(await eventually(() => syncNow.isEnabled(), (v) => v), true);
    assert.equal(await section().getByRole('alert').count(), 0, 'no error after the sync');
    await shot('calendar-push-synced-es');
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });
});
