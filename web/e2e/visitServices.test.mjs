// A visit's services, planned materials and prescriptions against the real
// core and the sample practice: adding and removing a service with the stock
// it reserves, the stranded-materials dialog after removing an old service
// line, cancelling a visit giving its stock back, the prescription print
// preview, the form's warning about things attached to a visit twice by two
// computers, and the chart's treatment progress.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { englishOnlyTexts } from './dictionaries.mjs';
import { DIALOG_SIZES, assertInViewAt, dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const HERE = dirname(fileURLToPath(import.meta.url));

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
/** A day a few weeks ahead that the sample schedule leaves free. */
function futureDay() {
  const d = new Date();
  d.setDate(d.getDate() + 40);
  return dateKey(d);
}

describe('visit services and prescriptions against the core', { skip: skip ?? false }, () => {
  let run;
  let keyring;
  let page;
  let patient;
  let service;
  const day = futureDay();
  const pageErrors = [];

  before(async () => {
    keyring = mkdtempSync(join(tmpdir(), 'talvenora-e2e-keyring-'));
    // A credential store in files, so that another computer's attachments can be written beside the core.
    run = await startSignedIn({ env: { TALVENORA_KEYRING_MEMORY: '', TALVENORA_KEYRING_DIR: keyring } });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await call(page, 'create_sample_data');
    patient = (await call(page, 'get_all_patients')).find((p) => p.first_name && p.last_name);
    // A sample service that plans materials.
    const services = await call(page, 'get_services_with_materials');
    service = services.find((s) => (s.materials ?? []).length > 0 && s.base_price > 0);
    assert.ok(service, 'the sample practice has a service with materials');
  });

  after(async () => {
    await run?.stop();
    if (keyring) rmSync(keyring, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  const dialog = (name) => page.getByRole('dialog', { name });
  const toast = (text) => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByText(text, { exact: true });
  /** Screenshots show the page itself: the notices of earlier steps are dismissed first. */
  const shot = async (name, fullPage = false) => {
    await dismissNotices(page);
    await page.screenshot({ path: screenshotPath(name), fullPage });
  };
  const goInside = async (path) => {
    await page.evaluate((to) => {
      window.history.pushState({}, '', to);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, path);
  };
  const reservedOf = async (itemId) => (await call(page, 'get_inventory_items')).find((i) => i.id === itemId).reserved_quantity ?? 0;
  const patientName = (p) => `${p.first_name} ${p.last_name}`;
  /** What one line of the service reserves of the item. */
  const needs = (itemId) => service.materials.filter((m) => m.item_id === itemId).reduce((sum, m) => sum + m.quantity_needed, 0);
  /** The day's list freshly loaded: commands called straight through the bridge are not announced to the page. */
  const openDay = async (date) => {
    await goInside('/appointments');
    await page.getByLabel('Selected date').fill('2000-01-01');
    await page.getByText('No appointments for this day').waitFor();
    await page.getByLabel('Selected date').fill(date);
  };

  it('adds a service with its materials and removing it gives the reserved stock back', async () => {
    const appt = await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '10:00', end_time: '11:00' } });
    const material = service.materials[0];
    const before = await reservedOf(material.item_id);
    await openDay(day);
    await page.getByRole('button', { name: `Manage Services: ${patientName(patient)}` }).click();
    const manage = dialog(`Manage Services - ${patientName(patient)}`);
    await manage.getByText('No services added yet.').waitFor();
    await manage.getByLabel('Select Service').selectOption(service.id);
    assert.equal(Number(await manage.getByLabel('Service Fee').inputValue()), service.base_price);
    await manage.getByRole('button', { name: '+ Add Service (Materials Auto-Added)' }).click();
    await toast('Service added').waitFor();
    await manage.getByRole('heading', { name: 'Planned Materials' }).waitFor();
    assert.equal(await reservedOf(material.item_id), before + needs(material.item_id));
    const lines = await call(page, 'get_appointment_services', { appointmentId: appt.id });
    assert.equal(lines.length, 1);
    await shot('visit-services-added');

    await manage.getByRole('button', { name: `Remove: ${service.name}` }).click();
    await toast('Service removed').waitFor();
    await manage.getByText('No services added yet.').waitFor();
    await manage.getByRole('heading', { name: 'Planned Materials' }).waitFor({ state: 'detached' });
    assert.equal(await reservedOf(material.item_id), before);
    assert.equal(await page.getByRole('dialog', { name: 'Planned materials still reserved' }).count(), 0);
    await manage.getByRole('button', { name: 'Done' }).click();
    await manage.waitFor({ state: 'detached' });
  });

  it('offers to clear the plan after removing a line recorded before services linked their materials', async () => {
    // A sample visit ahead whose service line predates the link, with a
    // material planned by hand beside it.
    const today = dateKey(new Date());
    const open = (await call(page, 'get_appointments')).filter((a) => (a.status === 'scheduled' || a.status === 'confirmed') && a.date >= today && a.date !== day);
    let visit = null;
    let line = null;
    for (const a of open) {
      const lines = await call(page, 'get_appointment_services', { appointmentId: a.id });
      const legacy = lines.find((l) => !l.id.startsWith('sk-'));
      if (legacy) {
        visit = a;
        line = legacy;
        break;
      }
    }
    assert.ok(visit, 'the sample schedule has an open visit with an old service line');
    const item = (await call(page, 'get_inventory_items')).find((i) => i.quantity_in_stock > 5);
    await call(page, 'add_planned_material', { input: { appointment_id: visit.id, item_id: item.id, quantity_planned: 2 } });
    const before = await reservedOf(item.id);
    const owner = (await call(page, 'get_all_patients')).find((p) => p.id === visit.patient_id);

    await openDay(visit.date);
    await page.getByRole('button', { name: `Manage Services: ${patientName(owner)}` }).first().click();
    const manage = page.getByRole('dialog', { name: `Manage Services - ${patientName(owner)}` });
    await manage.getByRole('button', { name: `Remove: ${line.service_name}` }).first().click();
    const stranded = dialog('Planned materials still reserved');
    await stranded.getByText(/^Planned materials still reserved: \d+$/).waitFor();
    await shot('visit-services-stranded');
    await stranded.getByRole('button', { name: 'Clear planned materials' }).click();
    await toast('Planned materials cleared').waitFor();
    await stranded.waitFor({ state: 'detached' });
    await manage.getByRole('heading', { name: 'Planned Materials' }).waitFor({ state: 'detached' });
    const summary = await call(page, 'get_appointment_materials_summary', { appointmentId: visit.id });
    assert.deepEqual(summary.planned_materials, []);
    assert.equal(await reservedOf(item.id), before - 2);
    await manage.getByRole('button', { name: 'Done' }).click();
  });

  it('cancelling a visit releases what its services reserved', async () => {
    const appt = await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '12:00', end_time: '12:30' } });
    const material = service.materials[0];
    const before = await reservedOf(material.item_id);
    await call(page, 'add_service_to_appointment', { input: { appointment_id: appt.id, service_id: service.id, service_fee: service.base_price, added_by: null } });
    assert.equal(await reservedOf(material.item_id), before + needs(material.item_id));
    await openDay(day);
    const row = page.getByRole('listitem').filter({ hasText: '12:00 PM' });
    await row.getByRole('button', { name: `Cancel Appointment: ${patientName(patient)}` }).click();
    const cancel = dialog('Cancel Appointment');
    await cancel.getByLabel('Cancellation Reason (optional)').fill('Patient called in sick');
    await cancel.getByRole('button', { name: 'Cancel Appointment' }).click();
    await toast('Appointment Cancelled').waitFor();
    assert.equal((await call(page, 'get_appointment', { id: appt.id })).status, 'cancelled');
    assert.equal(await reservedOf(material.item_id), before);
  });

  it('attaches a prescription and prints it on the practice letterhead', async () => {
    const appt = await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '15:00', end_time: '15:30' } });
    const template = (await call(page, 'list_prescription_templates', { includeInactive: false })).find((tpl) => tpl.items.length > 0);
    await openDay(day);
    const row = page.getByRole('listitem').filter({ hasText: '3:00 PM' });
    await row.getByRole('button', { name: `Edit: ${patientName(patient)}` }).click();
    const form = dialog('Edit Appointment');
    const prescriptions = form.getByRole('region', { name: 'Prescriptions' });
    await prescriptions.getByText('None attached').waitFor();
    await prescriptions.getByLabel('Attach prescription template...').selectOption(template.id);
    await prescriptions.getByRole('button', { name: 'Attach', exact: true }).click();
    await toast('Prescription attached').waitFor();
    await prescriptions.getByText('1 attached').waitFor();
    const [link] = await call(page, 'list_appointment_prescriptions', { appointmentId: appt.id });
    assert.equal(link.template_id, template.id);

    // Adjusted for this patient: a dispensed quantity moves a single stock
    // line's plan by the difference.
    await form.getByRole('button', { name: `Edit: ${template.name}` }).click();
    const adjust = dialog('Adjust for this patient');
    await adjust.getByLabel('Quantity dispensed').fill('-2');
    await adjust.getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Quantity dispensed must be zero or more.').waitFor();
    await adjust.getByLabel('Quantity dispensed').fill('3');
    await adjust.getByLabel('Notes for this prescription').fill('Take with food');
    await shot('prescription-adjust');
    await adjust.getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Prescription updated').waitFor();
    await adjust.waitFor({ state: 'detached' });
    const [adjusted] = await call(page, 'list_appointment_prescriptions', { appointmentId: appt.id });
    assert.equal(adjusted.clinician_notes, 'Take with food');
    assert.equal(adjusted.dispensed_quantity, template.items.length === 1 ? 3 : null);

    await dismissNotices(page);
    await form.getByRole('button', { name: `Print: ${template.name}` }).click();
    const preview = dialog('Prescription preview');
    const toEnd = () => preview.evaluate((el) => el.scrollTo(0, el.scrollHeight));
    await preview.getByText('℞ Prescription').waitFor({ timeout: 15_000 });
    await preview.getByText(template.items[0].medication_name, { exact: false }).first().waitFor();
    await preview.getByText('No prescriber is identified for this prescription. Assign a provider to the appointment so the printed prescription carries a signature.').waitFor();
    await shot('prescription-preview', true);
    // Scrolled to the signature line, the toolbar is still in view.
    await assertInViewAt(page, DIALOG_SIZES, ['← Back', 'Export PDF', 'Print prescription'].map((name) => preview.getByRole('button', { name })), 'Prescription preview', toEnd);
    await shot('prescription-preview-zoom200');
    await page.setViewportSize(DIALOG_SIZES[0]);

    // Export PDF proposes the file name through the window title while the
    // print dialog is open, and puts the title back afterwards.
    await page.evaluate(() => {
      window.__printedTitles = [];
      window.print = () => window.__printedTitles.push(document.title);
    });
    const title = await page.title();
    await preview.getByRole('button', { name: 'Export PDF' }).click();
    const [printed] = await page.evaluate(() => window.__printedTitles);
    assert.match(printed, new RegExp(`^Prescription_.*_${link.issued_at.slice(0, 10)}$`));
    assert.doesNotMatch(printed, /[<>:"/\\|?* ]/);
    await page.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    assert.equal(await page.title(), title);

    await preview.getByRole('button', { name: '← Back' }).click();
    await preview.waitFor({ state: 'detached' });
    await form.getByRole('button', { name: `Detach: ${template.name}` }).click();
    await prescriptions.getByText('None attached').waitFor();
    assert.deepEqual(await call(page, 'list_appointment_prescriptions', { appointmentId: appt.id }), []);
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
  });

  it('attaches a treatment-plan session from the form, renumbers it and detaches it', async () => {
    const appt = await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '17:00', end_time: '17:30' } });
    const template = (await call(page, 'list_treatment_plan_templates', { includeInactive: false })).find((tpl) => (tpl.materials ?? []).length > 0) ??
      (await call(page, 'list_treatment_plan_templates', { includeInactive: false }))[0];
    await openDay(day);
    await page.getByRole('listitem').filter({ hasText: '5:00 PM' }).getByRole('button', { name: `Edit: ${patientName(patient)}` }).click();
    const form = dialog('Edit Appointment');
    const plans = form.getByRole('region', { name: 'Treatment plans' });
    await plans.getByLabel('Attach treatment plan template...').selectOption(template.id);
    await plans.getByRole('button', { name: 'Attach', exact: true }).click();
    await toast('Treatment plan attached').waitFor();
    await plans.getByText('1 attached').waitFor();
    const planned = (await call(page, 'get_appointment_materials_summary', { appointmentId: appt.id })).planned_materials;
    assert.equal(planned.length > 0, (template.materials ?? []).length > 0);

    const session = form.getByRole('spinbutton', { name: /^Session/ });
    await session.fill('2');
    await session.blur();
    await form.getByLabel('Final session').check();
    await dismissNotices(page);
    await shot('treatment-plan-session');
    let [link] = await call(page, 'list_appointment_treatment_plans', { appointmentId: appt.id });
    for (let i = 0; i < 50 && !(link.session_number === 2 && link.is_final_session === 1); i += 1) {
      await page.waitForTimeout(100);
      [link] = await call(page, 'list_appointment_treatment_plans', { appointmentId: appt.id });
    }
    assert.equal(link.session_number, 2);
    assert.equal(link.is_final_session, 1);

    await form.getByRole('button', { name: `Detach: ${template.name}` }).click();
    await toast('Treatment plan detached').waitFor();
    assert.deepEqual(await call(page, 'list_appointment_treatment_plans', { appointmentId: appt.id }), []);
    assert.deepEqual((await call(page, 'get_appointment_materials_summary', { appointmentId: appt.id })).planned_materials, []);
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
  });

  it('warns in the form about what two computers attached to the visit twice, and marks those rows', async () => {
    const appt = await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '18:00', end_time: '18:30' } });
    const plan = (await call(page, 'list_treatment_plan_templates', { includeInactive: false }))[0];
    const rx = (await call(page, 'list_prescription_templates', { includeInactive: false })).find((tpl) => tpl.items.length > 0);
    // This computer attaches each once; the core refuses a second attachment,
    // so the other computer's copies are written beside it, as sync leaves them.
    await call(page, 'attach_treatment_plan_to_appointment', { input: { appointment_id: appt.id, template_id: plan.id } });
    await call(page, 'attach_prescription_to_appointment', { input: { appointment_id: appt.id, template_id: rx.id } });
    execFileSync('python3', [join(HERE, 'peerAttachments.py'), run.core.folders.XDG_DATA_HOME, keyring, appt.id, plan.id, rx.id, service.id, String(service.base_price)]);
    assert.equal((await call(page, 'list_appointment_treatment_plans', { appointmentId: appt.id })).length, 2);
    assert.equal((await call(page, 'list_appointment_prescriptions', { appointmentId: appt.id })).length, 2);
    assert.equal((await call(page, 'get_appointment_services', { appointmentId: appt.id })).length, 2);

    const why = 'Attached more than once to this visit, so its materials are reserved more than once.';
    const warning = (items) =>
      `These are attached to this visit more than once, most likely from two workstations before they synced, so their materials are reserved more than once. Detach the extra: ${items}`;
    const row = () => page.getByRole('listitem').filter({ hasText: /(^|\D)6:00/ });
    await openDay(day);
    await row().getByRole('button', { name: `Manage Services: ${patientName(patient)}` }).click();
    const manage = dialog(`Manage Services - ${patientName(patient)}`);
    await manage.getByRole('button', { name: `Remove: ${service.name}` }).nth(1).waitFor();
    const serviceMarks = manage.getByRole('img', { name: why });
    assert.equal(await serviceMarks.count(), 2);
    assert.equal(await serviceMarks.first().getAttribute('title'), why);
    await manage.getByRole('button', { name: 'Done' }).click();
    await manage.waitFor({ state: 'detached' });

    await row().getByRole('button', { name: `Edit: ${patientName(patient)}` }).click();
    const form = dialog('Edit Appointment');
    const status = form.getByRole('status').filter({ hasText: 'Detach the extra' });
    await status.getByText(warning(`${plan.name} (2); ${rx.name} (2); ${service.name} (2)`), { exact: true }).waitFor();
    const plans = form.getByRole('region', { name: 'Treatment plans' });
    const prescriptions = form.getByRole('region', { name: 'Prescriptions' });
    await plans.getByText('2 attached').waitFor();
    await prescriptions.getByText('2 attached').waitFor();
    assert.equal(await plans.getByRole('img', { name: why }).count(), 2);
    assert.equal(await prescriptions.getByRole('img', { name: why }).count(), 2);
    await shot('duplicate-attachments');

    // Detaching the extra plan takes it off the warning and its rows' marks.
    await plans.getByRole('button', { name: `Detach: ${plan.name}` }).last().click();
    await toast('Treatment plan detached').waitFor();
    await plans.getByText('1 attached').waitFor();
    await status.getByText(warning(`${rx.name} (2); ${service.name} (2)`), { exact: true }).waitFor();
    assert.equal(await plans.getByRole('img', { name: why }).count(), 0);
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await form.waitFor({ state: 'detached' });

    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('complementary').first().waitFor({ timeout: 20_000 });
    await goInside('/appointments');
    await page.getByLabel('Fecha seleccionada').fill(day);
    await row().getByRole('button', { name: `Administrar servicios: ${patientName(patient)}` }).click();
    const gestion = dialog(`Administrar servicios - ${patientName(patient)}`);
    await gestion.getByRole('button', { name: `Quitar: ${service.name}` }).nth(1).waitFor();
    await gestion.getByRole('button', { name: 'Listo' }).click();
    await gestion.waitFor({ state: 'detached' });
    await row().getByRole('button', { name: `Editar: ${patientName(patient)}` }).click();
    const forma = dialog('Editar cita');
    await forma
      .getByText(
        `Estos elementos están vinculados a esta visita más de una vez, probablemente desde dos equipos antes de sincronizarse, así que sus materiales están reservados más de una vez. Desvincule los sobrantes: ${rx.name} (2); ${service.name} (2)`,
        { exact: true },
      )
      .waitFor();
    const recetas = forma.getByRole('region', { name: 'Recetas' });
    await recetas.getByText('2 vinculadas').waitFor();
    assert.equal(await recetas.getByRole('img', { name: 'Vinculado más de una vez a esta visita, así que sus materiales están reservados más de una vez.' }).count(), 2);
    assert.deepEqual(await englishOnlyTexts(page), []);
    await shot('duplicate-attachments-es');
    await forma.getByRole('button', { name: 'Cancelar', exact: true }).click();
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });

  it('shows the Spanish print preview and services dialog', async () => {
    const appt = await call(page, 'create_appointment', { input: { patient_id: patient.id, date: day, start_time: '16:00', end_time: '16:30' } });
    const template = (await call(page, 'list_prescription_templates', { includeInactive: false })).find((tpl) => tpl.items.length > 0);
    await call(page, 'attach_prescription_to_appointment', { input: { appointment_id: appt.id, template_id: template.id } });
    await call(page, 'add_service_to_appointment', { input: { appointment_id: appt.id, service_id: service.id, service_fee: service.base_price, added_by: null } });
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('complementary').first().waitFor({ timeout: 20_000 });
    await goInside('/appointments');
    await page.getByLabel('Fecha seleccionada').fill(day);
    const row = page.getByRole('listitem').filter({ hasText: '4:00' });
    await row.getByRole('button', { name: `Administrar servicios: ${patientName(patient)}` }).click();
    const manage = dialog(`Administrar servicios - ${patientName(patient)}`);
    await manage.getByRole('heading', { name: 'Materiales planeados' }).waitFor();
    await shot('visit-services-es');
    await manage.getByRole('button', { name: 'Listo' }).click();
    await dismissNotices(page);
    await row.getByRole('button', { name: `Editar: ${patientName(patient)}` }).click();
    await page.getByRole('button', { name: `Imprimir: ${template.name}` }).click();
    const preview = dialog('Vista previa de la receta');
    await preview.getByText('℞ Receta').waitFor({ timeout: 15_000 });
    await shot('prescription-preview-es', true);
    await preview.getByRole('button', { name: '← Volver' }).click();
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });

  it('shows the course progress of a sample patient on the chart', async () => {
    const withPlan = [];
    for (const p of (await call(page, 'get_all_patients')).slice(0, 60)) {
      const rows = await call(page, 'get_patient_treatment_progress', { patientId: p.id });
      if (rows.length > 0) {
        withPlan.push([p, rows]);
        break;
      }
    }
    assert.ok(withPlan.length > 0, 'a sample patient follows a treatment plan');
    const [p, rows] = withPlan[0];
    await page.reload();
    await page.getByRole('complementary').first().waitFor({ timeout: 20_000 });
    await goInside(`/patients/${p.id}?tab=history`);
    const block = page.getByRole('region', { name: 'Treatment progress' });
    await block.getByText(rows[0].template_name, { exact: true }).first().waitFor({ timeout: 15_000 });
    await block.getByText(new RegExp(`^${rows[0].completed_sessions} of ${rows[0].expected_sessions} session`)).first().waitFor();
    await shot('patient-treatment-progress', true);
  });
});
