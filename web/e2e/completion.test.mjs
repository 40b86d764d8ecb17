// Completing a visit against the real core after sample data: the visit's
// planned material and an expense, the invoice box and what billing answers,
// the materials summary viewed, corrected and saved, the notice once another
// computer's completion of the same visit is on file, and the dialogs in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { englishOnlyTexts } from './dictionaries.mjs';
import { dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const HERE = dirname(fileURLToPath(import.meta.url));

const pad = (n) => String(n).padStart(2, '0');
const today = () => {
  const d = new Date();
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};

describe('completing a visit against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let keyring;
  let visit;
  let patient;
  let material;
  let service;
  const pageErrors = [];

  before(async () => {
    keyring = mkdtempSync(join(tmpdir(), 'talvenora-e2e-keyring-'));
    // A credential store in files, so that another computer's completion can be written beside the core.
    run = await startSignedIn({ env: { TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring } });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await call(page, 'create_sample_data', {});
    // A sample service whose every material is on the shelf, booked today for a sample patient.
    const services = await call(page, 'get_services_with_materials');
    service = services.find((s) => s.materials.length > 0 && s.materials.every((m) => m.item_quantity_in_stock - m.item_reserved_quantity >= m.quantity_needed + 2));
    assert.ok(service, 'sample data has a service with materials in stock');
    material = service.materials[0];
    patient = (await call(page, 'get_patients', {}))[0];
    visit = await call(page, 'create_appointment', {
      input: { patient_id: patient.id, date: today(), start_time: '23:00', end_time: '23:30', appointment_type: 'consultation' },
    });
    await call(page, 'add_service_to_appointment', { input: { appointment_id: visit.id, service_id: service.id, service_fee: 120, added_by: null } });
  });

  /** The material's line with a quantity; its unit reads in the page's
   *  language and number, whatever the stored name. */
  const materialLine = (quantity) =>
    new RegExp(`^${material.item_name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} x ${quantity} \\p{L}+$`, 'u');

  after(async () => {
    await run?.stop();
    if (keyring) rmSync(keyring, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  const name = () => `${patient.first_name} ${patient.last_name}`.trim();
  const dialog = (title) => page.getByRole('dialog', { name: title });
  const notices = () => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ });
  /** The dialogs are taller than the window: the window grows for the picture. */
  const shot = async (name) => {
    const size = page.viewportSize();
    await page.setViewportSize({ width: size.width, height: 1500 });
    await page.screenshot({ path: screenshotPath(name) });
    await page.setViewportSize(size);
  };
  const stockOf = async (id) => (await call(page, 'get_inventory_items')).find((i) => i.id === id).quantity_in_stock;
  const openSchedule = async (heading) => {
    await page.goto(new URL('/appointments', page.url()).href);
    await page.getByRole('heading', { name: heading, level: 1 }).waitFor({ timeout: 20_000 });
  };

  it('completes the visit with its planned material, an expense and the invoice box', async () => {
    const before = await stockOf(material.item_id);
    await openSchedule('Appointments');
    await page.getByRole('button', { name: `Complete Appointment: ${name()}` }).click();
    const complete = dialog('Complete Appointment');
    await complete.getByText(materialLine(material.quantity_needed)).waitFor({ timeout: 10_000 });
    // The rows start from the plan: one per planned material.
    const chosen = await complete.getByLabel('Item').evaluateAll((selects) => selects.map((select) => select.value));
    assert.deepEqual(chosen.sort(), service.materials.map((m) => m.item_id).sort());
    await complete.getByRole('button', { name: '+ Add Expense' }).click();
    await complete.getByLabel('Description').fill('Lab courier');
    await complete.getByLabel('Amount').fill('15');
    assert.ok(await complete.getByLabel('Automatically create invoice for this appointment').isChecked());
    await shot('completion-dialog');

    await complete.getByRole('button', { name: 'Complete Appointment' }).click();
    await notices().getByText('Appointment Completed', { exact: true }).waitFor({ timeout: 15_000 });
    await complete.waitFor({ state: 'detached' });
    // Billing's answer: an invoice to view, or its refusal beside the standing completion.
    const failed = notices().getByText('Invoice creation failed', { exact: true });
    if ((await failed.count()) > 0) {
      await notices().getByText(/^Billing is not available yet\. The visit is recorded\./).waitFor();
      await notices().getByRole('button', { name: 'Go to billing' }).waitFor();
    } else {
      await notices().getByRole('button', { name: 'View invoice' }).waitFor();
    }
    await shot('completion-toasts');

    const stored = await call(page, 'get_appointment', { id: visit.id });
    assert.equal(stored.status, 'completed');
    const summary = await call(page, 'get_appointment_materials_summary', { appointmentId: visit.id });
    const pairs = (list) => list.map((x) => `${x[0]} ${x[1]}`).sort();
    assert.deepEqual(
      pairs(summary.used_materials.filter((u) => !u.is_other_expense).map((u) => [u.item_id, u.quantity_used])),
      pairs(service.materials.map((m) => [m.item_id, m.quantity_needed])),
    );
    assert.deepEqual(
      summary.used_materials.filter((u) => u.is_other_expense).map((u) => [u.other_expense_description, u.total_cost]),
      [['Lab courier', 15]],
    );
    assert.equal(await stockOf(material.item_id), before - material.quantity_needed);
    await dismissNotices(page);
  });

  it('shows the materials of the completed visit, and saves a correction once', async () => {
    // The edit rows follow the stored order: the first row is corrected.
    const first = (await call(page, 'get_appointment_materials_summary', { appointmentId: visit.id })).used_materials.find((u) => !u.is_other_expense);
    const before = await stockOf(first.item_id);
    await page.getByRole('button', { name: `Materials: ${name()}` }).last().click();
    const summary = dialog('Appointment Materials Summary');
    await summary.getByText('Variance (Actual - Planned)').waitFor({ timeout: 10_000 });
    await summary.getByText('[Other Expenses] Lab courier').waitFor();
    await shot('completion-summary');

    await summary.getByRole('button', { name: 'Edit' }).click();
    await summary.getByLabel('Quantity').first().fill(String(first.quantity_used + 1));
    await summary.getByRole('button', { name: `Remove: Lab courier` }).click();
    await shot('completion-summary-edit');
    await summary.getByRole('button', { name: 'Save' }).click();
    await summary.getByRole('button', { name: 'Edit' }).waitFor({ timeout: 10_000 });

    const after = await call(page, 'get_appointment_materials_summary', { appointmentId: visit.id });
    assert.equal(after.used_materials.filter((u) => u.is_other_expense).length, 0);
    assert.equal(after.used_materials.find((u) => u.id === first.id).quantity_used, first.quantity_used + 1);
    assert.equal(await stockOf(first.item_id), before - 1);

    // Saving the unchanged list again records nothing twice.
    await summary.getByRole('button', { name: 'Edit' }).click();
    await summary.getByRole('button', { name: 'Save' }).click();
    await summary.getByRole('button', { name: 'Edit' }).waitFor({ timeout: 10_000 });
    assert.equal(await stockOf(first.item_id), before - 1);
    assert.equal((await call(page, 'get_appointment_materials_summary', { appointmentId: visit.id })).used_materials.length, after.used_materials.length);
    await summary.getByRole('button', { name: 'Close', exact: true }).last().click();
    await summary.waitFor({ state: 'detached' });
  });

  it('tells that the visit was completed more than once once another computer’s completion is on file', async () => {
    execFileSync('python3', [join(HERE, 'peerCompletion.py'), run.core.folders.XDG_DATA_HOME, keyring, visit.id, material.item_id, '2', '3.5']);
    await page.getByRole('button', { name: `Materials: ${name()}` }).last().click();
    const summary = dialog('Appointment Materials Summary');
    await summary.getByText('This visit was completed more than once').waitFor({ timeout: 10_000 });
    await summary.getByText(materialLine(2)).waitFor();
    await shot('completion-conflict');
    await summary.getByRole('button', { name: 'Close', exact: true }).last().click();
  });

  it('keeps the completion when billing refuses the invoice, and says where to bill it', async () => {
    // The front desk billed this visit before it was completed: billing refuses a second invoice.
    const billed = await call(page, 'create_appointment', {
      input: { patient_id: patient.id, date: today(), start_time: '21:00', end_time: '21:30', appointment_type: 'consultation' },
    });
    await call(page, 'add_service_to_appointment', { input: { appointment_id: billed.id, service_id: service.id, service_fee: 60, added_by: null } });
    await call(page, 'create_invoice_from_appointment', { appointmentId: billed.id });
    await openSchedule('Appointments');
    await page.getByRole('button', { name: `Complete Appointment: ${name()}` }).first().click();
    const complete = dialog('Complete Appointment');
    await complete.getByText('Profit Analysis').waitFor({ timeout: 10_000 });
    await complete.getByRole('button', { name: 'Complete Appointment' }).click();
    await notices().getByText('Invoice creation failed', { exact: true }).waitFor({ timeout: 15_000 });
    await notices()
      .getByText(
        'This appointment already has an invoice. Cancel the existing invoice before billing it again. The visit is recorded. You can still bill it from Billing, using Fill pending services.',
      )
      .waitFor();
    await shot('completion-invoice-refused');
    assert.equal((await call(page, 'get_appointment', { id: billed.id })).status, 'completed');
    await notices().getByRole('button', { name: 'Go to billing' }).click();
    await page.getByRole('heading', { name: 'Billing & Invoices', level: 1 }).waitFor({ timeout: 15_000 });
  });

  it('reads in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await openSchedule('Citas');
    await page.getByRole('button', { name: `Materiales: ${name()}` }).last().click();
    const summary = dialog('Resumen de materiales de la cita');
    await summary.getByText('Esta visita se completó más de una vez').waitFor({ timeout: 10_000 });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await shot('completion-summary-es');
    await summary.getByRole('button', { name: 'Editar' }).click();
    assert.deepEqual(await englishOnlyTexts(page), []);
    await shot('completion-summary-edit-es');
    await summary.getByRole('button', { name: 'Cancelar', exact: true }).click();
    await summary.getByRole('button', { name: 'Cerrar', exact: true }).last().click();

    // A second visit to complete, to read the completion dialog.
    const second = await call(page, 'create_appointment', {
      input: { patient_id: patient.id, date: today(), start_time: '22:00', end_time: '22:30', appointment_type: 'consultation' },
    });
    await call(page, 'add_service_to_appointment', { input: { appointment_id: second.id, service_id: service.id, service_fee: 80, added_by: null } });
    await openSchedule('Citas');
    await page.getByRole('button', { name: `Completar cita: ${name()}` }).click();
    const complete = dialog('Completar cita');
    await complete.getByText('Análisis de ganancia').waitFor({ timeout: 10_000 });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await shot('completion-dialog-es');
    await complete.getByRole('button', { name: 'Cancelar', exact: true }).click();
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });
});
