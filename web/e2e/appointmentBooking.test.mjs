// Booking a visit with everything it plans, against the real core: a weekly
// series of three with two priced services, a planned material and a
// treatment-plan template; each occurrence then lists them and the stock
// reserved is exactly the plan. A service made on the spot joins the
// catalogue, the edit form's service template moves the end time, and the
// form reads in Spanish, its actions in view at 1280x800 and at 200 % zoom.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
/** A Tuesday and the two after it, a few weeks ahead. */
function weeklyDates() {
  const d = new Date();
  d.setDate(d.getDate() + 21 + ((2 - d.getDay() + 7) % 7));
  return [0, 7, 14].map((days) => {
    const next = new Date(d);
    next.setDate(d.getDate() + days);
    return dateKey(next);
  });
}

const WIDE = { width: 1280, height: 800 };
const ZOOMED = { width: 640, height: 400 };

describe('booking with services, planned materials and a template', { skip: skip ?? false }, () => {
  let run;
  let page;
  let lucia;
  const stock = {};
  const dates = weeklyDates();
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    lucia = await call(page, 'create_patient', { input: { first_name: 'Lucía', last_name: 'Fernández' } });
    const item = async (name, unit, quantity) => (await call(page, 'create_inventory_item', { input: { name, unit, quantity_in_stock: quantity, cost_per_unit: 1 } })).id;
    stock.gauze = await item('Gasas estériles', 'piece', 20);
    stock.rinse = await item('Enjuague', 'ml', 100);
    await call(page, 'create_service', { input: { name: 'Limpieza dental', base_price: 40, default_duration: 30 } });
    await call(page, 'create_service', { input: { name: 'Radiografía', base_price: 25, default_duration: 15 } });
    const template = await call(page, 'create_treatment_plan_template', { input: { name: 'Endodoncia', expected_sessions: 3 } });
    await call(page, 'add_template_material', { input: { template_id: template.id, inventory_item_id: stock.rinse, planned_quantity: 5 } });
  });

  after(async () => {
    await page?.setViewportSize(WIDE).catch(() => {});
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  const dialog = () => page.getByRole('dialog').first();
  const toast = (text) => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ }).getByText(text, { exact: true });
  const shot = async (name, fullPage = false) => {
    await dismissNotices(page);
    await page.screenshot({ path: screenshotPath(name), fullPage });
  };
  /** At each window size the form's actions lie wholly inside the window, and a screenshot is taken. */
  const actionsInView = async (name, actions) => {
    for (const size of [WIDE, ZOOMED]) {
      await page.setViewportSize(size);
      await dismissNotices(page);
      for (const action of actions) {
        const box = await action.boundingBox();
        const inside = !!box && box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height;
        assert.ok(inside, `"${await action.textContent()}" is out of view at ${size.width}x${size.height}`);
      }
      await shot(`${name}-${size.width}x${size.height}`);
    }
    await page.setViewportSize(WIDE);
    // The top of the form too: the template, the services and their fees.
    await page.locator('[data-dialog-body]').first().evaluate((el) => {
      el.scrollTop = 0;
    });
    await shot(`${name}-top`);
  };
  const goInside = async (path) => {
    await page.evaluate((to) => {
      window.history.pushState({}, '', to);
      window.dispatchEvent(new PopStateEvent('popstate'));
    }, path);
  };
  const reservedOf = async (id) => (await call(page, 'get_inventory_items')).find((i) => i.id === id).reserved_quantity ?? 0;

  it('books a weekly series of three with two services, a planned material and a template', async () => {
    await goInside('/appointments');
    await page.getByRole('button', { name: 'New Appointment' }).click();
    const form = dialog();
    await form.getByRole('heading', { name: 'New Appointment' }).waitFor({ timeout: 15_000 });
    await form.getByLabel(/^Patient/).click();
    await page.getByRole('option', { name: 'Lucía Fernández' }).click();

    await form.getByLabel(/^Treatment plan template/).selectOption({ label: 'Endodoncia (3 sessions)' });
    await form.getByText('Treatment Plan Materials').waitFor();
    await form.getByText('Enjuague: 5 ml').waitFor();

    const picker = form.getByRole('combobox', { name: 'Add Service' });
    await picker.selectOption({ label: 'Limpieza dental - $40' });
    await form.getByRole('button', { name: 'Add Service' }).click();
    await picker.selectOption({ label: 'Radiografía - $25' });
    await form.getByRole('button', { name: 'Add Service' }).click();
    await form.getByLabel('Fee: Radiografía').fill('30');
    await form.getByText('Total Service Fees').waitFor();
    assert.match(await form.getByText('Total Service Fees').locator('..').innerText(), /\$70\.00/);

    await form.getByRole('button', { name: '+ Add Material' }).click();
    await form.getByRole('combobox', { name: 'Item' }).selectOption({ label: 'Gasas estériles (20 pieces available)' });
    await form.getByLabel('Quantity').fill('2');

    await form.getByLabel(/^Date/).fill(dates[0]);
    await form.getByLabel(/^Start Time/).fill('10:00');
    await form.getByLabel(/^End Time/).fill('11:00');
    await form.getByLabel('Repeat').selectOption('weekly');
    await form.getByLabel('Number of occurrences').fill('3');
    await actionsInView('booking-form', [form.getByRole('button', { name: 'Add', exact: true }), form.getByRole('button', { name: 'Cancel', exact: true })]);
    await shot('booking-form-full', true);

    await form.getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Appointment Created').waitFor({ timeout: 15_000 });
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    const series = (await call(page, 'get_appointments')).filter((a) => a.patient_id === lucia.id).sort((a, b) => (a.date < b.date ? -1 : 1));
    assert.deepEqual(series.map((a) => a.date), dates);
    for (const [index, a] of series.entries()) {
      assert.equal(a.service_id, null);
      const lines = await call(page, 'get_appointment_services', { appointmentId: a.id });
      assert.deepEqual(lines.map((l) => [l.service_name, l.service_fee]), [['Limpieza dental', 40], ['Radiografía', 30]]);
      const planned = (await call(page, 'get_appointment_materials_summary', { appointmentId: a.id })).planned_materials;
      assert.deepEqual(planned.map((p) => [p.item_name, p.quantity_planned]).sort(), [['Enjuague', 5], ['Gasas estériles', 2]]);
      const [plan] = await call(page, 'list_appointment_treatment_plans', { appointmentId: a.id });
      assert.equal(plan.template_name, 'Endodoncia');
      assert.equal(plan.session_number, index + 1);
    }
    assert.equal(await reservedOf(stock.gauze), 6);
    assert.equal(await reservedOf(stock.rinse), 15);
  });

  it('shows the services and planned materials in each occurrence\'s Services dialog', async () => {
    for (const [index, date] of dates.entries()) {
      await page.getByLabel('Selected date').fill(date);
      await page.getByRole('button', { name: 'Manage Services: Lucía Fernández' }).click();
      const manage = page.getByRole('dialog', { name: 'Manage Services - Lucía Fernández' });
      await manage.getByText('Radiografía', { exact: true }).waitFor();
      await manage.getByText('Limpieza dental', { exact: true }).waitFor();
      await manage.getByText('Gasas estériles', { exact: true }).waitFor();
      await manage.getByText('Enjuague', { exact: true }).waitFor();
      if (index === 2) await shot('booking-services-third');
      await manage.getByRole('button', { name: 'Done' }).click();
      await manage.waitFor({ state: 'detached' });
    }
  });

  it('moves the end time when editing an occurrence\'s service template', async () => {
    await page.getByLabel('Selected date').fill(dates[1]);
    await page.getByRole('button', { name: 'Edit: Lucía Fernández' }).click();
    const form = dialog();
    await form.getByRole('heading', { name: 'Edit Appointment' }).waitFor();
    await form.getByText('This records the visit type only. To bill for a service, add it under Manage Services.').waitFor();
    await form.getByRole('combobox', { name: 'Service Template' }).selectOption({ label: 'Limpieza dental (30 min)' });
    assert.equal(await form.getByLabel(/^End Time/).inputValue(), '10:30 AM');
    await actionsInView('booking-edit-template', [form.getByRole('button', { name: 'Save', exact: true })]);
    await form.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('dialog', { name: 'Recurring appointment' }).getByRole('button', { name: 'This appointment only' }).click();
    await toast('Appointment Updated').waitFor();
    const [edited] = (await call(page, 'get_appointments_by_date', { date: dates[1] })).filter((a) => a.patient_id === lucia.id);
    assert.equal(edited.end_time, '10:30');
    assert.equal(edited.service_id, (await call(page, 'get_services')).find((s) => s.name === 'Limpieza dental').id);
  });

  it('keeps a booking refused for stock, and the retry finishes it without a second appointment or line', async () => {
    await page.getByRole('button', { name: 'New Appointment' }).click();
    const form = dialog();
    await form.getByRole('heading', { name: 'New Appointment' }).waitFor();
    await form.getByLabel(/^Patient/).click();
    await page.getByRole('option', { name: 'Lucía Fernández' }).click();
    await form.getByRole('combobox', { name: 'Add Service' }).selectOption({ label: 'Radiografía - $25' });
    await form.getByRole('button', { name: 'Add Service' }).click();
    await form.getByRole('button', { name: '+ Add Material' }).click();
    await form.getByRole('combobox', { name: 'Item' }).selectOption(stock.gauze);
    await form.getByLabel('Quantity').fill('50');
    await form.getByLabel(/^Date/).fill(dates[0]);
    await form.getByLabel(/^Start Time/).fill('14:00');
    await form.getByLabel(/^End Time/).fill('14:30');
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('alert').filter({ hasText: /^Insufficient available stock/ }).first().waitFor();
    await form.getByRole('heading', { name: 'New Appointment' }).waitFor();
    // The refusal's notice stays clear of the form's actions.
    for (const size of [WIDE, ZOOMED]) {
      await page.setViewportSize(size);
      const notice = await page.getByRole('region', { name: 'Notifications' }).getByText(/^Insufficient available stock/).first().boundingBox();
      for (const name of ['Add', 'Cancel']) {
        const button = await form.getByRole('button', { name, exact: true }).boundingBox();
        const overlaps = !!notice && !!button && notice.x < button.x + button.width && button.x < notice.x + notice.width && notice.y < button.y + button.height && button.y < notice.y + notice.height;
        assert.ok(!overlaps, `the refusal covers ${name} at ${size.width}x${size.height}`);
      }
      await page.screenshot({ path: screenshotPath(`booking-refused-stock-notice-${size.width}x${size.height}`) });
    }
    await actionsInView('booking-refused-stock', [form.getByRole('button', { name: 'Add', exact: true })]);
    const atTwo = async () => (await call(page, 'get_appointments_by_date', { date: dates[0] })).filter((a) => a.start_time === '14:00');
    const [made] = await atTwo();
    assert.equal((await call(page, 'get_appointment_services', { appointmentId: made.id })).length, 1);

    await form.getByLabel('Quantity').fill('3');
    await form.getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Appointment Created').waitFor();
    await page.getByRole('dialog').waitFor({ state: 'detached' });
    assert.deepEqual((await atTwo()).map((a) => a.id), [made.id]);
    assert.deepEqual((await call(page, 'get_appointment_services', { appointmentId: made.id })).map((l) => l.service_name), ['Radiografía']);
    const planned = (await call(page, 'get_appointment_materials_summary', { appointmentId: made.id })).planned_materials;
    assert.deepEqual(planned.map((p) => [p.item_name, p.quantity_planned]), [['Gasas estériles', 3]]);
    assert.equal(await reservedOf(stock.gauze), 9);
    const banner = page.getByRole('alert').filter({ hasText: /^Insufficient available stock/ });
    if ((await banner.count()) > 0) await banner.getByRole('button', { name: 'Dismiss', exact: true }).click();
  });

  it('adds a service made on the spot to the booking and to the catalogue', async () => {
    await page.getByRole('button', { name: 'New Appointment' }).click();
    const form = dialog();
    await form.getByRole('heading', { name: 'New Appointment' }).waitFor();
    await form.getByRole('button', { name: 'New service' }).click();
    const quick = page.getByRole('dialog', { name: 'New service' });
    await quick.getByLabel(/^Service name/).fill('Fluorización');
    await quick.getByLabel(/^Price/).fill('15');
    await quick.getByLabel(/^Duration/).fill('20');
    await actionsInView('booking-quick-service', [quick.getByRole('button', { name: 'Create', exact: true })]);
    await quick.getByRole('button', { name: 'Create', exact: true }).click();
    await toast('Service created').waitFor();
    await quick.waitFor({ state: 'detached' });
    await form.getByLabel('Fee: Fluorización').waitFor();
    assert.equal(await form.getByLabel('Fee: Fluorización').inputValue(), '15');
    await form.getByRole('button', { name: 'Cancel', exact: true }).click();
    await page.getByRole('dialog').waitFor({ state: 'detached' });

    const made = (await call(page, 'get_services')).find((s) => s.name === 'Fluorización');
    assert.equal(made.base_price, 15);
    assert.equal(made.default_duration, 20);
    await goInside('/services');
    await page.getByText('Fluorización', { exact: true }).first().waitFor({ timeout: 15_000 });
  });

  it('reads in Spanish, with the form\'s actions in view', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await goInside('/appointments');
    await page.reload();
    await page.getByRole('heading', { name: 'Citas', level: 1 }).waitFor({ timeout: 20_000 });
    await page.getByRole('button', { name: 'Nueva cita' }).click();
    const form = dialog();
    await form.getByRole('heading', { name: 'Nueva cita' }).waitFor();
    await form.getByLabel(/^Plantilla de plan de tratamiento/).selectOption({ label: 'Endodoncia (3 sesiones)' });
    await form.getByText('Materiales del plan de tratamiento').waitFor();
    const picker = form.getByRole('combobox', { name: 'Agregar servicio' });
    await picker.selectOption({ label: 'Limpieza dental - $40' });
    await form.getByRole('button', { name: 'Agregar servicio' }).click();
    await picker.selectOption({ label: 'Limpieza dental - $40' });
    await form.getByRole('button', { name: 'Agregar servicio' }).click();
    await toast('Este servicio ya se agregó a esta cita').waitFor();
    await form.getByText('Servicios seleccionados').waitFor();
    await form.getByText('Total de tarifas de servicios').waitFor();
    await form.getByRole('button', { name: '+ Agregar material' }).click();
    await form.getByRole('combobox', { name: 'Artículo' }).selectOption({ label: 'Gasas estériles (11 piezas disponibles)' });
    assert.deepEqual(await englishOnlyTexts(page), []);
    const english = ['Treatment plan', 'Selected Services', 'Total Service Fees', 'Planned Materials', 'Add Material', 'available', 'Insufficient', 'Select a service', 'optional'];
    const text = await form.innerText();
    for (const words of english) assert.ok(!text.includes(words), `"${words}" is left in English in the Spanish form`);
    await actionsInView('es-booking-form', [form.getByRole('button', { name: 'Agregar', exact: true }), form.getByRole('button', { name: 'Cancelar', exact: true })]);

    await form.getByRole('button', { name: 'Nuevo servicio' }).click();
    const quick = page.getByRole('dialog', { name: 'Nuevo servicio' });
    await quick.getByLabel(/^Nombre del servicio/).waitFor();
    await quick.getByLabel(/^Precio/).waitFor();
    await quick.getByLabel(/^Duración \(min\)/).waitFor();
    assert.deepEqual(await englishOnlyTexts(page), []);
    await actionsInView('es-booking-quick-service', [quick.getByRole('button', { name: 'Crear', exact: true })]);
    await page.keyboard.press('Escape');
    await quick.waitFor({ state: 'detached' });
    await form.getByRole('heading', { name: 'Nueva cita' }).waitFor();
    await page.keyboard.press('Escape');
    await page.getByRole('dialog').waitFor({ state: 'detached' });
  });
});
