// The schedule against the real core: a booking from the patient's chart, an
// overlapping second booking that still saves, a weekly series in the week
// view and its series question, a booking for a patient removed meanwhile,
// cancelling, deleting, the chart's visits, the search, the month grid by
// keyboard, and the main flow again in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
/** A Wednesday a few weeks ahead, so that the day is never in the past. */
function futureWednesday() {
  const d = new Date();
  d.setDate(d.getDate() + 21 + ((3 - d.getDay() + 7) % 7));
  return dateKey(d);
}

describe('the schedule against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let ana;
  let carla;
  const day = futureWednesday();
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    ana = await call(page, 'create_patient', { input: { first_name: 'Ana', last_name: 'Serrano' } });
    await call(page, 'create_patient', { input: { first_name: 'Benito', last_name: 'Quiroga' } });
    carla = await call(page, 'create_patient', { input: { first_name: 'Carla', last_name: 'Vidal' } });
    await addMember();
  });

  /** Adds Dana, a member known only from the organization's member list. */
  async function addMember() {
    const mirror = (await call(page, 'org_member_mirror_list')) ?? [];
    const keep = mirror
      .filter((m) => m.qf_user_id !== 'member-dana')
      .map(({ qf_user_id, email, display_name, role, status, sponsored, is_vip }) => ({ qf_user_id, email, display_name, role, status, sponsored: !!sponsored, is_vip: !!is_vip }));
    await call(page, 'org_member_mirror_set', {
      members: [...keep, { qf_user_id: 'member-dana', email: 'dana@example.com', display_name: 'Dana Duarte', role: 'doctor', status: 'active', sponsored: false, is_vip: false }],
    });
  }

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  const dialog = () => page.getByRole('dialog').first();
  const toast = (text) => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByText(text, { exact: true });
  /** Screenshots show the page itself: the notices of earlier steps are dismissed first. */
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
  const choosePatient = async (name) => {
    await dialog().getByLabel(/^(Patient|Paciente)/).click();
    await page.getByRole('option', { name }).click();
  };
  const fillTimes = async (start, end) => {
    await dialog().getByLabel(/^(Start Time|Hora de inicio)/).fill(start);
    await dialog().getByLabel(/^(End Time|Hora de fin)/).fill(end);
  };

  it('books 09:00 to 10:00 with a member from the chart\'s New appointment link', async () => {
    await goInside(`/patients/${ana.id}`);
    await page.getByRole('link', { name: 'New appointment' }).click();
    await dialog().getByRole('heading', { name: 'New Appointment' }).waitFor({ timeout: 15_000 });
    // The form may open before the patient list has arrived; the linked patient is shown once it has.
    await dialog().getByLabel(/^Patient/).filter({ hasText: 'Ana Serrano' }).waitFor({ timeout: 15_000 });
    await dialog().getByLabel(/^Date/).fill(day);
    await fillTimes('09:00', '10:00');
    await dialog().getByLabel('Assign to Member').selectOption({ label: 'Dana Duarte' });
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Appointment Created').waitFor();
    await dialog().waitFor({ state: 'detached' });
    const row = page.locator('li[aria-current="true"]');
    await row.getByText('Ana Serrano').waitFor();
    assert.match(await row.innerText(), /9:00 AM - 10:00 AM/);
    assert.match(await row.innerText(), /Dana Duarte/);
    await shot('appointments-list', true);
  });

  it('warns of an overlap for the member at 09:30 and still saves', async () => {
    await page.getByRole('button', { name: 'New Appointment' }).click();
    await choosePatient('Benito Quiroga');
    await dialog().getByLabel(/^Date/).fill(day);
    await fillTimes('09:30', '10:30');
    await dialog().getByLabel('Assign to Member').selectOption({ label: 'Dana Duarte' });
    await dialog().getByText('1 overlapping appointment for this provider on this date').waitFor();
    await shot('appointments-conflict');
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    await toast('Appointment Created').waitFor();
    const all = await call(page, 'get_appointments_by_date', { date: day });
    assert.equal(all.length, 2);
  });

  it('shows a weekly series of four in the week view, and asks before editing the series', async () => {
    await page.getByRole('button', { name: 'New Appointment' }).click();
    await choosePatient('Benito Quiroga');
    await dialog().getByLabel(/^Date/).fill(day);
    await fillTimes('15:00', '15:30');
    await dialog().getByLabel('Repeat').selectOption('weekly');
    await dialog().getByLabel('Number of occurrences').fill('4');
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    // The toast of the booking before may still show: the dialog closing is what says this one is saved.
    await dialog().waitFor({ state: 'detached' });
    await toast('Appointment Created').waitFor();
    const series = (await call(page, 'get_appointments')).filter((a) => a.start_time === '15:00');
    assert.equal(series.length, 4);

    // The calendar reads the days it draws, never the whole book.
    const reads = [];
    const noteRead = (request) => {
      if (new URL(request.url()).pathname === '/ipc/get_appointments') reads.push(request.postDataJSON());
    };
    page.on('request', noteRead);
    await page.getByRole('button', { name: 'Calendar', exact: true }).click();
    await page.getByRole('button', { name: 'Week', exact: true }).click();
    await page.getByRole('button', { name: /^Benito Quiroga, 3:00 PM/ }).waitFor();
    await shot('appointments-week', true);
    for (let i = 1; i < 4; i += 1) {
      await page.getByRole('button', { name: 'Next', exact: true }).click();
      await page.getByRole('button', { name: /^Benito Quiroga, 3:00 PM/ }).waitFor();
    }
    page.off('request', noteRead);
    const weeks = [...new Map(reads.filter((r) => r.from !== r.to).map((r) => [r.from, r])).values()];
    assert.ok(reads.length >= 4 && reads.every((r) => r.from && r.to && r.from <= r.to), JSON.stringify(reads));
    // Four turned weeks, each Monday to Sunday, the series' date in every one.
    const lastWeeks = weeks.slice(-4);
    assert.equal(lastWeeks.length, 4, JSON.stringify(reads));
    lastWeeks.forEach((w, i) => {
      const monday = new Date(`${w.from}T00:00:00`);
      assert.equal(monday.getDay(), 1, w.from);
      monday.setDate(monday.getDate() + 6);
      assert.equal(dateKey(monday), w.to);
      assert.ok(w.from <= series[3 - i].date && series[3 - i].date <= w.to, `${JSON.stringify(w)} ${series[3 - i].date}`);
    });
    await page.getByRole('button', { name: 'Day', exact: true }).click();
    await shot('appointments-day', true);
    await page.getByRole('button', { name: /^Benito Quiroga, 3:00 PM/ }).click();
    await dialog().getByRole('heading', { name: 'Edit Appointment' }).waitFor();
    // The English form shows the date month first.
    const [mm, dd, yyyy] = (await dialog().getByLabel(/^Date/).inputValue()).split('/');
    const next = new Date(`${yyyy}-${mm}-${dd}T00:00:00`);
    next.setDate(next.getDate() + 1);
    await dialog().getByLabel(/^Date/).fill(dateKey(next));
    await dialog().getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('dialog', { name: 'Recurring appointment' }).getByRole('button', { name: 'Entire series' }).click();
    await toast('A recurring series keeps a separate date for each occurrence, so the date cannot be changed for the whole series. Change this occurrence on its own, or delete the series and create it again.').waitFor();
    await dialog().getByRole('heading', { name: 'Edit Appointment' }).waitFor();
    await dialog().getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('dialog', { name: 'Recurring appointment' }).getByRole('button', { name: 'This appointment only' }).click();
    await toast('Appointment Updated').waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const after = await call(page, 'get_appointments_by_date', { date: dateKey(next) });
    assert.equal(after.filter((a) => a.start_time === '15:00').length, 1);
  });

  it('moves the time and notes of the whole weekly series at once', async () => {
    await page.getByRole('button', { name: /^Benito Quiroga, 3:00 PM/ }).click();
    await dialog().getByRole('heading', { name: 'Edit Appointment' }).waitFor();
    await fillTimes('16:00', '16:30');
    await dialog().getByLabel(/^Notes/).fill('Bring the night guard');
    await dialog().getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('dialog', { name: 'Recurring appointment' }).getByRole('button', { name: 'Entire series' }).click();
    await toast('Appointment Updated').waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    await shot('appointments-series-edited', true);
    const series = (await call(page, 'get_appointments')).filter((a) => a.notes === 'Bring the night guard');
    assert.deepEqual(series.map((a) => `${a.start_time}-${a.end_time}`), Array(4).fill('16:00-16:30'));
  });

  it('keeps the form when the patient was removed meanwhile', async () => {
    await goInside('/appointments');
    await page.getByRole('button', { name: 'List', exact: true }).click();
    await page.getByRole('button', { name: 'New Appointment' }).click();
    await choosePatient('Carla Vidal');
    await dialog().getByLabel(/^Date/).fill(day);
    await call(page, 'delete_patient', { id: carla.id });
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await toast('This patient was removed. Refresh and try again.').waitFor();
    await dialog().getByRole('heading', { name: 'New Appointment' }).waitFor();
    await dialog().getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    const banner = page.getByRole('alert').filter({ hasText: 'This patient was removed. Refresh and try again.' });
    await banner.getByRole('button', { name: 'Dismiss', exact: true }).click();
    await banner.waitFor({ state: 'detached' });
  });

  it('cancels with a reason, which locks date, times and status', async () => {
    await page.getByLabel('Selected date').fill(day);
    const row = page.locator('li.card', { hasText: 'Benito Quiroga' }).filter({ hasText: '9:30 AM' });
    await row.getByRole('button', { name: /^Cancel Appointment/ }).click();
    await dialog().getByLabel('Cancellation Reason (optional)').fill('Patient travelling');
    await shot('appointments-cancel');
    await dialog().getByRole('button', { name: 'Cancel Appointment' }).click();
    await toast('Appointment Cancelled').waitFor();
    await row.getByText('Cancelled').waitFor();
    await row.getByRole('button', { name: /^Edit/ }).click();
    for (const label of [/^Date/, /^Start Time/, /^End Time/, /^Status/]) assert.equal(await dialog().getByLabel(label).isDisabled(), true);
    await dialog().getByText('Cancelled appointments cannot be reopened by editing status. Create a new appointment instead.').waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });

  it('deletes after confirming, and the chart and search follow', async () => {
    const row = page.locator('li.card', { hasText: 'Benito Quiroga' }).filter({ hasText: '9:30 AM' });
    await row.getByRole('button', { name: /^Delete/ }).click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Delete', exact: true }).click();
    await toast('Appointment Deleted').waitFor();
    await row.waitFor({ state: 'detached' });

    await goInside(`/patients/${ana.id}?tab=appointments`);
    await page.getByText('Total Visits').waitFor();
    assert.equal(await page.getByTestId('total-visits').innerText(), '1');
    await page.getByRole('tabpanel').getByText('9:00 AM', { exact: false }).waitFor();

    await page.keyboard.press('Control+k');
    await page.getByPlaceholder('Search patients, appointments, records, invoices...').fill('Serrano');
    const hit = page.getByRole('option', { name: /Ana Serrano - Consultation/ });
    await hit.waitFor();
    await hit.click();
    await page.getByRole('heading', { name: 'Appointments', level: 1 }).waitFor();
  });

  it('walks the month grid with the arrow keys', async () => {
    await page.getByRole('button', { name: 'Calendar', exact: true }).click();
    await page.getByRole('button', { name: 'Month', exact: true }).click();
    await shot('appointments-month', true);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '');
    const start = page.locator('td button[tabindex="0"]');
    await start.focus();
    const first = await focused();
    await page.keyboard.press('ArrowRight');
    const right = await focused();
    assert.notEqual(right, first);
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(), first);
    await page.keyboard.press('Home');
    await page.keyboard.press('End');
    assert.equal(await page.locator('td button[tabindex="0"]').count(), 1);
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Day', exact: true, pressed: true }).waitFor();
  });

  it('books in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Citas', level: 1 }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Lista', exact: true }).click();
    await page.getByLabel('Fecha seleccionada').fill(day);
    await page.getByRole('button', { name: 'Nueva cita' }).click();
    await choosePatient('Benito Quiroga');
    await dialog().getByLabel(/^Fecha/).fill(day);
    await fillTimes('09:15', '09:45');
    // After the reload the organization's roster, read from the cloud a
    // moment after the page opened, replaces the mirror and with it Dana,
    // whose two bookings above overlap this hour too: once the form offers
    // the organization's list, its first member gets a booking at 09:00 to
    // overlap with.
    const member = dialog().getByLabel('Asignar a un miembro');
    await member.locator('option', { hasText: 'Dana Duarte' }).waitFor({ state: 'detached' });
    const staffId = await member.locator('option').nth(1).getAttribute('value');
    await call(page, 'create_appointment', {
      input: { patient_id: ana.id, date: day, start_time: '09:00', end_time: '10:00', appointment_type: 'checkup', staff_id: staffId },
    });
    await member.selectOption(staffId);
    await dialog().getByText('1 cita superpuesta para este profesional en esta fecha').waitFor();
    await shot('es-appointments-conflict');
    await dialog().getByRole('button', { name: 'Agregar', exact: true }).click();
    await toast('Cita creada').waitFor();
    await shot('es-appointments-list', true);
    const row = page.locator('li.card', { hasText: 'Benito Quiroga' }).filter({ hasText: '9:15 a.m.' }).or(page.locator('li[aria-current="true"]'));
    await row.first().getByRole('button', { name: /^Cancelar cita/ }).click();
    await shot('es-appointments-cancel');
    await dialog().getByRole('button', { name: 'Conservar cita' }).click();
    await page.getByRole('button', { name: 'Calendario', exact: true }).click();
    for (const view of ['Día', 'Semana', 'Mes']) {
      await page.getByRole('button', { name: view, exact: true }).click();
      await shot(`es-appointments-${view === 'Día' ? 'day' : view === 'Semana' ? 'week' : 'month'}`, true);
    }
  });
});
