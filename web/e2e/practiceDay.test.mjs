// A dental practice's day against the real core: the dentist working alone
// (no organization, no sample data) books with themself and is warned of a
// second booking at the same time, a booking takes its length from its
// service, the completed visit is billed in Spanish with lines named after
// the service, in the fiscal pre-invoice too; and, with the sample staff
// loaded, a follow-up is assigned to the signed-in owner.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { OWNER, call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const OWNER_NAME = `${OWNER.firstName} ${OWNER.lastName}`;
const SERVICE = 'Obturación con resina compuesta';

const pad = (n) => String(n).padStart(2, '0');
/** A Thursday a few weeks ahead, so that the day is never in the past. */
function futureThursday() {
  const d = new Date();
  d.setDate(d.getDate() + 21 + ((4 - d.getDay() + 7) % 7));
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

/** Helpers bound to a page: its topmost dialog, a toast, a screenshot with the notices dismissed. */
function screen(page) {
  const dialog = () => page.getByRole('dialog').first();
  return {
    dialog,
    toast: (text) => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByText(text, { exact: true }).first(),
    async shot(name) {
      const dismiss = page.getByRole('button', { name: /^(Dismiss notification|Descartar notificación)$/ });
      while ((await dismiss.count()) > 0) await dismiss.first().click();
      await page.screenshot({ path: screenshotPath(name), fullPage: true });
    },
    async goInside(path) {
      await page.evaluate((to) => {
        window.history.pushState({}, '', to);
        window.dispatchEvent(new PopStateEvent('popstate'));
      }, path);
    },
    async choosePatient(name) {
      await dialog().getByLabel(/^(Patient|Paciente)/).click();
      await page.getByRole('option', { name }).click();
    },
  };
}

describe('a dentist working alone, without sample data or an organization', { skip: skip ?? false }, () => {
  let run;
  let page;
  let ui;
  let ana;
  let ben;
  let booked;
  const day = futureThursday();
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn({ organization: null });
    page = run.page;
    ui = screen(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    assert.equal(await call(page, 'has_sample_data'), false);
    ana = await call(page, 'create_patient', { input: { first_name: 'Ana', last_name: 'Serrano' } });
    ben = await call(page, 'create_patient', { input: { first_name: 'Benito', last_name: 'Quiroga' } });
    await call(page, 'create_service', { input: { name: SERVICE, base_price: 900, default_duration: 45 } });
  });

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  it('books a 45-minute service with themself: the end follows the service', async () => {
    await ui.goInside('/appointments?action=new');
    await ui.dialog().getByRole('heading', { name: 'New Appointment' }).waitFor({ timeout: 15_000 });
    await ui.choosePatient('Ana Serrano');
    await ui.dialog().getByLabel(/^Date/).fill(day);
    await ui.dialog().getByLabel(/^Start Time/).fill('10:00');
    await ui.dialog().getByRole('combobox', { name: 'Add Service' }).selectOption({ label: `${SERVICE} - $900` });
    await ui.dialog().getByRole('button', { name: 'Add Service' }).click();
    assert.equal(await ui.dialog().getByLabel(/^End Time/).inputValue(), '10:45 AM');
    const assign = ui.dialog().getByLabel('Assign to Member');
    assert.deepEqual(await assign.locator('option').allInnerTexts(), ['No assignment', OWNER_NAME]);
    await assign.selectOption({ label: OWNER_NAME });
    await ui.shot('day-solo-booking');
    await ui.dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await ui.toast('Appointment Created').waitFor();
    await ui.dialog().waitFor({ state: 'detached' });
    [booked] = await call(page, 'get_appointments_by_date', { date: day });
    assert.equal(booked.start_time, '10:00');
    assert.equal(booked.end_time, '10:45');
    assert.equal(booked.staff_id, run.cloud.accountId);
    const lines = await call(page, 'get_appointment_services', { appointmentId: booked.id });
    assert.deepEqual(lines.map((l) => l.service_fee), [900]);
  });

  it('warns of a second booking with the same dentist at the same time', async () => {
    await page.getByRole('button', { name: 'New Appointment' }).click();
    await ui.choosePatient('Benito Quiroga');
    await ui.dialog().getByLabel(/^Date/).fill(day);
    await ui.dialog().getByLabel(/^Start Time/).fill('10:15');
    await ui.dialog().getByLabel(/^End Time/).fill('10:45');
    await ui.dialog().getByLabel('Assign to Member').selectOption({ label: OWNER_NAME });
    const overlap = ui.dialog().getByText('1 overlapping appointment for this provider on this date');
    await overlap.waitFor();
    await overlap.scrollIntoViewIfNeeded();
    await ui.shot('day-solo-overlap');
    await ui.dialog().getByRole('button', { name: 'Cancel', exact: true }).last().click();
    await ui.dialog().waitFor({ state: 'detached' });
    assert.equal((await call(page, 'get_appointments_by_date', { date: day })).length, 1);
    assert.ok(ben.id);
  });

  it('bills the completed visit in Spanish with lines named after the service, in the pre-invoice too', async () => {
    await call(page, 'add_used_material', {
      input: { appointment_id: booked.id, quantity_used: 1, unit_cost: 40, is_other_expense: true, other_expense_description: 'Resina A2' },
    });
    await call(page, 'complete_appointment', { id: booked.id });
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('complementary', { name: 'Navegación principal' }).waitFor({ timeout: 20_000 });
    await ui.goInside(`/billing?patient=${ana.id}&action=new`);
    const create = page.getByRole('dialog').filter({ has: page.getByRole('heading', { name: 'Crear factura' }) });
    await create.waitFor({ timeout: 15_000 });
    await create.getByRole('button', { name: 'Llenar servicios pendientes' }).click();
    const descriptions = create.getByLabel('Descripción');
    await descriptions.nth(1).waitFor();
    const texts = await descriptions.evaluateAll((inputs) => inputs.map((i) => i.value));
    assert.equal(texts.length, 2, texts.join(' | '));
    assert.match(texts[0], new RegExp(`^${SERVICE} \\(\\d{1,2}/\\d{1,2}/\\d{4}\\)$`));
    assert.match(texts[1], new RegExp(`^Materiales usados: ${SERVICE} \\(`));
    await ui.shot('day-invoice-lines-es');
    await create.getByRole('button', { name: 'Crear factura' }).click();
    await create.waitFor({ state: 'detached' });
    const [row] = await call(page, 'get_invoices_by_patient', { patientId: ana.id });
    const pre = await call(page, 'export_invoice_prefactura', { invoiceId: row.invoice.id });
    const concepts = JSON.stringify(pre);
    assert.ok(concepts.includes(`"${texts[0]}"`), concepts);
    assert.ok(concepts.includes(`Materiales usados: ${SERVICE}`), concepts);
    assert.doesNotMatch(concepts, /procedure|consultation|Materials used/);
  });
});

describe('the owner among the sample staff', { skip: skip ?? false }, () => {
  let run;
  let page;
  let ui;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    ui = screen(page);
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await call(page, 'create_sample_data');
  });

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  it('assigns a follow-up to the signed-in owner, who then has a roster row of their own', async () => {
    const patient = (await call(page, 'get_all_patients'))[0];
    await ui.goInside(`/patients/${patient.id}?tab=followups`);
    await page.getByRole('button', { name: 'New follow-up' }).click();
    const assign = page.getByLabel('Assign to');
    await assign.locator('option', { hasText: OWNER_NAME }).waitFor({ state: 'attached', timeout: 15_000 });
    const choices = await assign.locator('option').allInnerTexts();
    assert.ok(choices.length >= 12, choices.join(' | '));
    await page.getByLabel('Reason').fill('Revisar sensibilidad tras la obturación');
    const due = new Date(Date.now() + 7 * 86_400_000);
    await page.getByLabel('Due').fill(`${due.getFullYear()}-${pad(due.getMonth() + 1)}-${pad(due.getDate())}T10:00`);
    await assign.selectOption({ label: OWNER_NAME });
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await ui.toast('Follow-up scheduled').waitFor();
    await page.getByText(`Assign to: ${OWNER_NAME}`).waitFor();
    await ui.shot('day-followup-owner');
    const own = (await call(page, 'get_staff_members')).filter((s) => s.email === OWNER.email);
    assert.equal(own.length, 1);
    const [followup] = (await call(page, 'list_patient_followups', { patientId: patient.id, includeCompleted: false })).filter((f) => f.reason.startsWith('Revisar'));
    assert.equal(followup.assigned_to_staff_id, own[0].id);
    // Offered once more, the owner is their roster row now: listed once, with their position.
    await page.getByRole('button', { name: 'New follow-up' }).click();
    const again = await page.getByLabel('Assign to').locator('option', { hasText: OWNER_NAME }).allInnerTexts();
    assert.deepEqual(again, [`${OWNER_NAME} (Doctor)`]);
  });
});
