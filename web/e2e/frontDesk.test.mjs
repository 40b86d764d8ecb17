// The front desk's day through the screens: a practitioner alone in the
// personal workspace assigns herself and is warned of her own overlap, moves
// a visit by its start, completes a visit billed by its own fee, adds a
// patient over a search, refuses a payment not above 0. In English and in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const today = () => dateKey(new Date());

async function toSpanish(page) {
  await page.evaluate(() => localStorage.setItem('language', 'es'));
  await page.reload();
  await page.getByRole('complementary', { name: 'Navegación principal' }).waitFor({ timeout: 20_000 });
}

async function goInside(page, path) {
  await page.evaluate((to) => {
    window.history.pushState({}, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
}

/** Screenshots show the page itself: the notices of earlier steps are dismissed first. */
async function shot(page, name) {
  const dismiss = page.getByRole('button', { name: /^(Dismiss notification|Descartar notificación)$/ });
  while ((await dismiss.count()) > 0) await dismiss.first().click();
  await page.screenshot({ path: screenshotPath(name) });
}

describe('a practitioner alone in the personal workspace', { skip: skip ?? false }, () => {
  let run;
  let page;
  let ana;
  let ben;
  const day = today();
  const pageErrors = [];
  const dialog = () => page.getByRole('dialog').first();

  before(async () => {
    run = await startSignedIn({ organization: null });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    ana = await call(page, 'create_patient', { input: { first_name: 'Ana', last_name: 'Serrano' } });
    ben = await call(page, 'create_patient', { input: { first_name: 'Benito', last_name: 'Quiroga' } });
  });

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  const book = async (patient, start, end, member, language) => {
    const en = language === 'en';
    await page.getByRole('button', { name: en ? 'New Appointment' : 'Nueva cita' }).click();
    await dialog().getByLabel(en ? /^Patient/ : /^Paciente/).click();
    await page.getByRole('option', { name: patient }).click();
    await dialog().getByLabel(en ? /^Start Time/ : /^Hora de inicio/).fill(start);
    await dialog().getByLabel(en ? /^End Time/ : /^Hora de fin/).fill(end);
    await dialog().getByLabel(en ? 'Assign to Member' : 'Asignar a un miembro').selectOption({ label: member });
  };

  it('assigns herself, is warned of her own overlap, and books', async () => {
    await goInside(page, '/appointments');
    await book('Ana Serrano', '13:00', '14:00', 'Olga Owner', 'en');
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    await book('Benito Quiroga', '13:30', '14:30', 'Olga Owner', 'en');
    await dialog().getByText('1 overlapping appointment for this provider on this date').waitFor();
    await shot(page, 'frontdesk-personal-overlap-en');
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    const booked = await call(page, 'get_appointments_by_date', { date: day });
    assert.equal(booked.length, 2);
    assert.ok(booked.every((a) => a.staff_id === booked[0].staff_id && a.staff_id));
  });

  it('moves a visit by its start and the end follows until typed by hand', async () => {
    const row = page.locator('li.card', { hasText: 'Ana Serrano' });
    await row.getByRole('button', { name: 'Edit: Ana Serrano' }).click();
    await dialog().getByLabel(/^Start Time/).fill('17:30');
    assert.equal(await dialog().getByLabel(/^End Time/).inputValue(), '06:30 PM');
    await dialog().getByRole('button', { name: 'Save', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    let moved = (await call(page, 'get_appointments_by_date', { date: day })).find((a) => a.patient_id === ana.id);
    assert.deepEqual([moved.start_time, moved.end_time], ['17:30', '18:30']);

    await row.getByRole('button', { name: 'Edit: Ana Serrano' }).click();
    await dialog().getByLabel(/^End Time/).fill('19:00');
    await dialog().getByLabel(/^Start Time/).fill('17:45');
    assert.equal(await dialog().getByLabel(/^End Time/).inputValue(), '07:00 PM');
    await dialog().getByRole('button', { name: 'Save', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    moved = (await call(page, 'get_appointments_by_date', { date: day })).find((a) => a.patient_id === ana.id);
    assert.deepEqual([moved.start_time, moved.end_time], ['17:45', '19:00']);
  });

  it('does the same in Spanish', async () => {
    await toSpanish(page);
    await goInside(page, '/appointments');
    await book('Ana Serrano', '18:15', '19:15', 'Olga Owner', 'es');
    await dialog().getByText('1 cita superpuesta para este profesional en esta fecha').waitFor();
    await dialog().getByRole('button', { name: 'Cancelar', exact: true }).click();
    const row = page.locator('li.card', { hasText: 'Benito Quiroga' });
    await row.getByRole('button', { name: 'Editar: Benito Quiroga' }).click();
    await dialog().getByLabel(/^Hora de inicio/).fill('08:00');
    assert.equal(await dialog().getByLabel(/^Hora de fin/).inputValue(), '09:00');
    await shot(page, 'frontdesk-personal-move-es');
    assert.deepEqual(await englishOnlyTexts(page), []);
    await dialog().getByRole('button', { name: 'Guardar', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    const moved = (await call(page, 'get_appointments_by_date', { date: day })).find((a) => a.patient_id === ben.id);
    assert.deepEqual([moved.start_time, moved.end_time], ['08:00', '09:00']);
  });

  it('counts one active patient in the singular on the Spanish dashboard', async () => {
    await call(page, 'delete_patient', { id: ben.id });
    await goInside(page, '/');
    await page.getByText('1 activo', { exact: true }).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByText('1 activos', { exact: true }).count(), 0);
  });
});

describe('the front desk of a practice', { skip: skip ?? false }, () => {
  let run;
  let page;
  let patients;
  const day = today();
  const pageErrors = [];
  const dialog = () => page.getByRole('dialog').first();

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    patients = [];
    const names = ['Ana Serrano', 'Benito Quiroga', 'Carla Vidal', 'Diego Ortiz', 'Elena Ruiz', 'Fabián Soto', 'Gloria Paz', 'Hugo Lara', 'Inés Mora', 'Jorge Rey', 'Karla Gil', 'Luis Peña'];
    for (const name of names) {
      const [first_name, last_name] = name.split(' ');
      patients.push(await call(page, 'create_patient', { input: { first_name, last_name } }));
    }
    // A full day: twelve visits, each with its fee and no service lines.
    for (const [i, p] of patients.entries()) {
      await call(page, 'create_appointment', {
        input: {
          patient_id: p.id,
          date: day,
          start_time: `${pad(8 + Math.floor(i / 2))}:${i % 2 ? '30' : '00'}`,
          end_time: `${pad(8 + Math.floor(i / 2))}:${i % 2 ? '59' : '29'}`,
          appointment_type: 'consultation',
          service_fee: 452.86,
          notes: i === 0 ? 'Prefers mornings; bring the X-rays from the previous clinic and the insurance letter.' : null,
        },
      });
    }
    // Twelve invoices, one with a figure as wide as a practice's year.
    for (const [i, p] of patients.entries()) {
      const invoice = await call(page, 'create_invoice', {
        input: { patient_id: p.id, items: [{ description: `Visit ${i + 1}`, quantity: 1, unit_price: i === 0 ? 462863.18 : 100 + i, item_type: 'service' }] },
      });
      await call(page, 'update_invoice', { id: invoice.id, input: { status: 'sent' } });
    }
    for (const [i, name] of ['Gloves', 'Gauze', 'Composite resin A2 syringe', 'Anesthetic cartridges', 'Cotton rolls', 'Saliva ejectors'].entries()) {
      await call(page, 'create_inventory_item', {
        input: { name, unit: 'units', quantity_in_stock: i === 0 ? 1 : 40, min_stock_alert: 5, cost_per_unit: i === 2 ? 462863.18 : 2.5, sku: `SKU-${1000 + i}` },
      });
    }
  });

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  it('shows the visit billed by its own fee with the line and total its invoice bills', async () => {
    await goInside(page, '/appointments');
    const row = page.locator('li.card', { hasText: 'Ana Serrano' });
    await row.getByRole('button', { name: 'Complete Appointment: Ana Serrano' }).click();
    const complete = dialog();
    await complete.getByRole('heading', { name: 'Complete Appointment' }).waitFor();
    const services = complete.locator('section', { hasText: 'Services Performed' });
    await services.getByText('Consultation', { exact: true }).waitFor();
    assert.match(await services.innerText(), /Total Service Revenue\s*(\$|USD\s)452\.86/);
    assert.equal(await complete.getByText('No services recorded for this appointment.').count(), 0);
    await shot(page, 'frontdesk-complete-en');
    await complete.getByRole('button', { name: 'Complete Appointment' }).click();
    await complete.waitFor({ state: 'detached' });
  });

  it('adds a patient over a search and shows the new patient', async () => {
    await goInside(page, '/patients');
    const search = page.getByRole('searchbox', { name: 'Search patients' });
    await search.fill('Quiroga');
    await page.getByText('Benito Quiroga').first().waitFor();
    await page.getByRole('button', { name: 'Add Patient' }).first().click();
    await dialog().getByLabel(/^First Name/).fill('Marina');
    await dialog().getByLabel(/^Last Name/).fill('Zamora');
    await dialog().getByRole('button', { name: 'Create', exact: true }).click();
    await dialog().waitFor({ state: 'detached' });
    await page.getByRole('link', { name: /Marina Zamora/ }).first().waitFor();
    assert.equal(await search.inputValue(), '');
  });

  it('refuses a payment that is not above 0 with its own message', async () => {
    await goInside(page, '/billing');
    const invoiceRow = page.getByRole('row').filter({ hasText: 'Benito Quiroga' }).first();
    await invoiceRow.getByRole('button', { name: 'Pay' }).click();
    await dialog().getByLabel(/^Amount/).fill('-5');
    await dialog().getByRole('button', { name: 'Pay', exact: true }).click();
    await page.getByText('A payment must be more than 0.').first().waitFor();
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });

  it('searches the inventory and heads the results with the search, not its placeholder (es)', async () => {
    await toSpanish(page);
    await goInside(page, '/inventory');
    await page.getByRole('searchbox', { name: 'Buscar en el inventario' }).fill('Gasa');
    await page.getByText('Resultados de “Gasa” · 0').or(page.getByText(/^Resultados de “Gasa” · \d+$/)).first().waitFor();
    assert.equal(await page.getByText(/Buscar artículos.*·/).count(), 0);
  });

  it('completes a visit in Spanish and bills it in Spanish', async () => {
    await goInside(page, '/appointments');
    const row = page.locator('li.card', { hasText: 'Benito Quiroga' });
    await row.getByRole('button', { name: 'Completar cita: Benito Quiroga' }).click();
    const complete = dialog();
    const services = complete.locator('section', { hasText: 'Servicios realizados' });
    await services.getByText('Consulta', { exact: true }).waitFor();
    assert.match(await services.innerText(), /Ingreso total por servicios\s*(\$|USD\s)452\.86/);
    await shot(page, 'frontdesk-complete-es');
    assert.deepEqual(await englishOnlyTexts(page), []);
    await complete.getByRole('button', { name: 'Completar cita' }).click();
    await complete.waitFor({ state: 'detached' });
  });

  it('refuses a negative payment in Spanish', async () => {
    await goInside(page, '/billing');
    const invoiceRow = page.getByRole('row').filter({ hasText: 'Carla Vidal' }).first();
    await invoiceRow.getByRole('button', { name: 'Pagar' }).click();
    await dialog().getByLabel(/^Monto/).fill('-5');
    await dialog().getByRole('button', { name: 'Pagar', exact: true }).click();
    await page.getByText('Un pago debe ser mayor que 0.').first().waitFor();
    await page.keyboard.press('Escape');
  });

  /** What a page shows wrongly at the window's size: a scroll area or text
   *  wider than its box, or a button of the page under the chat launcher. */
  const layoutFaults = () =>
    page.evaluate(() => {
      const faults = [];
      const main = document.querySelector('main');
      const named = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.split(' ').slice(0, 3).join('.')}` : ''} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
      if (document.documentElement.scrollWidth > window.innerWidth) faults.push(`the window scrolls sideways by ${document.documentElement.scrollWidth - window.innerWidth} px`);
      for (const el of main.querySelectorAll('*')) {
        const style = getComputedStyle(el);
        // Text for screen readers only is clipped to a pixel on purpose.
        if (style.display === 'none' || style.display === 'inline' || el.clientWidth <= 1) continue;
        const over = el.scrollWidth - el.clientWidth;
        if (over <= 1) continue;
        if (style.overflowX === 'auto' || style.overflowX === 'scroll') faults.push(`${named(el)} scrolls sideways by ${over} px`);
        else if (style.textOverflow !== 'ellipsis' && [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim())) faults.push(`${named(el)} spills by ${over} px`);
      }
      // The launcher sits on the status bar at the window's foot; rows that
      // pass under the status bar while the page scrolls are not covered by
      // it, but a button above the status bar must not be under the launcher.
      const launcher = document.querySelector('[data-testid="chat-dock"] button');
      const dock = launcher?.getBoundingClientRect();
      const foot = document.querySelector('footer')?.getBoundingClientRect().top ?? window.innerHeight;
      if (dock) {
        for (const button of main.querySelectorAll('button, a')) {
          const b = button.getBoundingClientRect();
          if (b.width === 0 || b.bottom <= 0 || b.bottom > foot) continue;
          const apart = b.left >= dock.right || b.right <= dock.left || b.top >= dock.bottom || b.bottom <= dock.top;
          if (!apart) faults.push(`the chat launcher covers ${named(button)}`);
        }
      }
      return faults;
    });

  /** How many of the page's rows lie wholly in the window. */
  const rowsInView = (selector) =>
    page.evaluate((css) => [...document.querySelectorAll(css)].filter((r) => {
      const b = r.getBoundingClientRect();
      return b.height > 0 && b.top >= 0 && b.bottom <= window.innerHeight;
    }).length, selector);

  /** Scrolls every scroll area of the page to its end, where the last rows meet the launcher. */
  const toBottom = () =>
    page.evaluate(() => {
      window.scrollTo(0, document.documentElement.scrollHeight);
      for (const el of document.querySelectorAll('main, main *')) if (el.scrollHeight > el.clientHeight && getComputedStyle(el).overflowY !== 'visible') el.scrollTop = el.scrollHeight;
    });

  it('fits Appointments, Billing, Inventory and a patient at 1024, 1366 and 1920 px, in English and in Spanish', async () => {
    const sizes = [
      { width: 1024, height: 768 },
      { width: 1366, height: 768 },
      { width: 1920, height: 1080 },
    ];
    const screens = [
      { name: 'appointments', path: '/appointments', ready: () => page.locator('li.card').first(), rows: 'li.card' },
      { name: 'billing', path: '/billing', ready: () => page.getByRole('row').filter({ hasText: 'INV-' }).first(), rows: 'tbody tr' },
      { name: 'inventory', path: '/inventory', ready: () => page.getByRole('heading', { level: 1 }) },
      {
        name: 'inventory-items',
        path: '/inventory',
        ready: async () => {
          await page.getByRole('button', { name: /^(All items|Todos los artículos)/ }).click();
          return page.getByRole('row').filter({ hasText: 'Gloves' }).first();
        },
      },
      { name: 'patient', path: `/patients/${patients[2].id}`, ready: () => page.getByRole('heading', { name: 'Carla Vidal' }).first() },
    ];
    const found = {};
    for (const language of ['en', 'es']) {
      await page.evaluate((l) => localStorage.setItem('language', l), language);
      await page.reload();
      await page.getByRole('complementary', { name: language === 'en' ? 'Main navigation' : 'Navegación principal' }).waitFor({ timeout: 20_000 });
      for (const size of sizes) {
        await page.setViewportSize(size);
        for (const screen of screens) {
          const where = `${screen.name} ${language} ${size.width}x${size.height}`;
          await goInside(page, screen.path);
          await (await screen.ready()).waitFor({ timeout: 15_000 });
          await shot(page, `screens-${screen.name}-${language}-${size.width}`);
          if (screen.rows && size.width === 1366) {
            const rows = await rowsInView(screen.rows);
            if (rows < 10) found[`${where} rows`] = rows;
          }
          const faults = await layoutFaults();
          await toBottom();
          faults.push(...(await layoutFaults()));
          if (faults.length > 0) found[where] = [...new Set(faults)];
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    assert.deepEqual(found, {});
  });
});
