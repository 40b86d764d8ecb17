// The interface in Spanish against the real core: every page a Spanish-
// speaking front desk opens shows no text that only the English dictionary
// holds. A page joins the walk with one line in WALK.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

/** The pages walked: a name for the screenshot and the report, the address
 *  (given the walk's sample patient), and what to do there before looking. */
const WALK = [
  { name: 'patients', path: () => '/patients' },
  {
    name: 'new-patient-refused',
    path: () => '/patients?action=new',
    act: async (page) => {
      await page.getByRole('dialog').getByRole('button', { name: 'Crear' }).click();
      await page.getByRole('dialog').getByText('Este campo es obligatorio').first().waitFor();
    },
  },
  { name: 'chart-overview', path: (c) => `/patients/${c.patientId}` },
  { name: 'chart-history', path: (c) => `/patients/${c.patientId}?tab=history` },
  { name: 'chart-followups', path: (c) => `/patients/${c.patientId}?tab=followups` },
  { name: 'chart-appointments', path: (c) => `/patients/${c.patientId}?tab=appointments` },
  { name: 'appointments-new', path: (c) => `/appointments?action=new&patient=${c.patientId}`, act: (page) => page.getByRole('dialog').waitFor() },
  { name: 'settings-profile', path: () => '/settings?tab=profile' },
  { name: 'settings-preferences', path: () => '/settings?tab=preferences' },
  { name: 'settings-branding', path: () => '/settings?tab=branding' },
  { name: 'settings-billing', path: () => '/settings?tab=billing' },
  { name: 'settings-logs', path: () => '/settings?tab=logs' },
  { name: 'organizations', path: () => '/organizations' },
  { name: 'reports', path: () => '/reports', act: (page) => page.getByRole('heading', { name: 'Reportes y análisis' }).waitFor() },
  { name: 'organizations-invite', path: () => '/organizations?action=invite', act: (page) => page.getByRole('dialog').waitFor() },
  { name: 'services', path: () => '/services', act: (page) => page.getByTestId('service-row').first().waitFor() },
  { name: 'services-new', path: () => '/services?action=new', act: (page) => page.getByRole('dialog').waitFor() },
  {
    name: 'services-materials',
    path: () => '/services',
    act: async (page) => {
      await page.getByTestId('service-row').first().getByRole('button', { name: /^Materiales/ }).click();
      await page.getByRole('dialog').getByTestId('material-totals').waitFor();
    },
  },
  { name: 'inventory-locations', path: () => '/inventory', act: (page) => page.getByRole('button', { name: 'Administrar ubicaciones' }).click() },
  {
    name: 'inventory-recall',
    path: () => '/inventory',
    act: async (page) => {
      await page.getByRole('button', { name: 'Búsqueda de retiros' }).click();
      const panel = page.getByRole('region', { name: 'Búsqueda de retiros' });
      await panel.getByRole('textbox').fill('NO-EXISTE');
      await panel.getByRole('button', { name: 'Buscar' }).click();
      await panel.getByText(/^No hay uso registrado de este lote/).waitFor();
    },
  },
  {
    name: 'inventory-item-lots',
    path: () => '/inventory',
    act: async (page) => {
      await page.getByRole('button', { name: /^Todos los artículos/ }).click();
      await page.getByRole('row').nth(1).getByRole('button', { name: /^Editar / }).click();
      await page.getByRole('dialog').getByRole('heading', { name: 'Lotes y caducidad' }).waitFor();
      await page.waitForLoadState('networkidle');
    },
  },
  {
    name: 'inventory-item-history',
    path: () => '/inventory',
    act: async (page) => {
      // The list of the stop before is still open, or the overview shows.
      const all = page.getByRole('button', { name: /^Todos los artículos/ });
      if ((await all.count()) > 0) await all.click();
      await page.getByRole('row').nth(1).getByRole('button', { name: /^Historial de existencias de / }).click();
      await page.getByRole('dialog').waitFor();
      await page.waitForLoadState('networkidle');
    },
  },
  {
    name: 'appointment-materials',
    path: () => '/appointments',
    act: async (page, c) => {
      await page.getByLabel('Fecha seleccionada').fill(c.visit.date);
      await page.getByRole('button', { name: `Materiales: ${c.visit.patientName}` }).first().click();
      await page.getByRole('dialog').getByText('Variación (real - planificado)').waitFor({ timeout: 10_000 });
    },
  },
  {
    name: 'odontogram',
    path: (c) => `/odontogram?patient=${c.patientId}`,
    act: async (page) => {
      await page.getByRole('heading', { name: 'Odontograma', level: 1 }).waitFor();
      await page.getByRole('region', { name: 'Periodontal' }).getByText(/16 MB: 4 ?mm/).first().waitFor();
    },
  },
  {
    name: 'treatment-plan-materials',
    path: () => '/treatment-plans',
    act: async (page) => {
      await page.getByTestId('template-row').first().locator('button[aria-expanded]').click();
      await page.getByTestId('planned-material').first().waitFor();
      // Each material's name is readable beside its quantity field.
      const cut = await page.getByTestId('planned-material').evaluateAll((rows) =>
        rows.map((row) => row.firstElementChild).filter((name) => name.scrollWidth > name.clientWidth).map((name) => name.textContent),
      );
      assert.deepEqual(cut, []);
    },
  },
  {
    name: 'prescription-medications',
    path: () => '/prescriptions',
    act: async (page) => {
      await page.getByTestId('template-row').first().locator('button[aria-expanded]').click();
      await page.getByText(/por dispensación/).first().waitFor();
    },
  },
  { name: 'records', path: () => '/records', act: (page) => page.getByRole('heading', { name: 'Expedientes', level: 1 }).waitFor() },
  {
    name: 'records-patient',
    path: (c) => `/records?patient=${c.patientId}`,
    act: async (page) => {
      // The visit holding the note written in English, opened.
      await page.locator('button[aria-expanded="false"]').filter({ hasText: /\b1 nota\b/ }).first().click();
      await page.getByText('Nota dental').first().waitFor({ timeout: 10_000 });
    },
  },
  { name: 'chart-records', path: (c) => `/patients/${c.patientId}?tab=records`, act: (page) => page.getByText('Nota dental').first().waitFor({ timeout: 10_000 }) },
  {
    name: 'invoice-details',
    path: () => '/billing',
    act: async (page, c) => {
      await page.getByRole('row').filter({ hasText: c.invoiceNumber }).getByRole('button', { name: 'Ver' }).click();
      await page.getByRole('dialog').filter({ hasText: c.invoiceNumber }).waitFor();
      await page.waitForLoadState('networkidle');
    },
  },
  {
    name: 'invoice-details-materials',
    path: () => '/billing',
    act: async (page, c) => {
      await page.getByRole('row').filter({ hasText: c.materialsInvoice }).getByRole('button', { name: 'Ver' }).click();
      await page.getByRole('dialog').filter({ hasText: c.materialsInvoice }).getByText(/^Materiales usados: Resina/).waitFor();
    },
  },
];

/** English found so far on Spanish pages inside longer texts, which the
 *  dictionary comparison cannot see: stored labels, line prefixes and raw
 *  appointment type codes. */
const ENGLISH_WORDS = [/\bMaterials used\b/, /\bDental note\b/, /\bChief complaint\b/, /\bTeeth involved\b/, /\b(?:procedure|consultation|checkup) \(/];

async function englishWords(page) {
  const text = await page.evaluate(() => document.body.innerText);
  return [...new Set(text.split('\n').filter((line) => ENGLISH_WORDS.some((word) => word.test(line))).map((line) => line.trim()))];
}

/** Quantities other than one written with a unit's singular name, in either
 *  language ("250 pieza", "16 piece"): a known unit must agree with its count. */
const SINGULAR_UNITS = ['pieza', 'unidad', 'caja', 'paquete', 'cápsula', 'tableta', 'frasco', 'rollo', 'litro', 'par', 'piece', 'unit', 'box', 'pack', 'pair', 'capsule', 'tablet', 'bottle', 'roll', 'liter', 'dose'];
const UNPLURALISED = new RegExp(`(?<![\\d.,])(?!1\\s)\\d+(?:[.,]\\d+)?\\s(?:${SINGULAR_UNITS.join('|')})(?![\\p{L}])`, 'u');

async function unpluralisedQuantities(page) {
  const text = await page.evaluate(() => document.body.innerText);
  return [...new Set(text.split('\n').filter((line) => UNPLURALISED.test(line)).map((line) => line.trim()))];
}

/** Moves the page to an address inside the interface, as a link would. */
async function goInside(page, path) {
  await page.evaluate((to) => {
    window.history.pushState({}, '', to);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, path);
  await page.waitForLoadState('networkidle');
  await page.waitForTimeout(400);
}

describe('the interface in Spanish', { skip: skip ?? false }, () => {
  let run;
  let page;
  const context = {};

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    await invokeInPage(page, 'create_sample_data', {});
    context.patientId = (await invokeInPage(page, 'get_all_patients', {}))[0].id;
    // A dental practice, so the odontogram and the perio chart are on offer;
    // a perio exam with a bleeding site for the walk's patient.
    await invokeInPage(page, 'save_practice_profile', { specialties: ['dental'], toothNumbering: 'fdi' });
    await invokeInPage(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['dental'] });
    const exam = await invokeInPage(page, 'create_perio_exam', { patientId: context.patientId, note: null });
    await invokeInPage(page, 'set_perio_measurement', {
      input: { perio_exam_id: exam.id, tooth_fdi: 16, site: 'MB', pocket_depth_mm: 4, recession_mm: 2, bleeding: 1 },
    });
    // A completed sample visit with materials used, and a sample invoice.
    const patients = new Map((await invokeInPage(page, 'get_all_patients', {})).map((p) => [p.id, p]));
    for (const visit of (await invokeInPage(page, 'get_appointments', {})).filter((a) => a.status === 'completed')) {
      const summary = await invokeInPage(page, 'get_appointment_materials_summary', { appointmentId: visit.id });
      if (!summary.used_materials.some((u) => !u.is_other_expense)) continue;
      const p = patients.get(visit.patient_id);
      context.visit = { date: visit.date, patientName: `${p.first_name} ${p.last_name}` };
      break;
    }
    assert.ok(context.visit, 'the sample data holds no completed visit with materials');
    context.invoiceNumber = (await invokeInPage(page, 'get_invoices', {}))[0].invoice.invoice_number;
    // A note and an invoice written while the interface was in English, as
    // the English screens write them, to be read later in Spanish.
    const ownVisit = (await invokeInPage(page, 'get_appointments_by_patient', { patientId: context.patientId }))[0];
    await invokeInPage(page, 'create_record', {
      input: { patient_id: context.patientId, appointment_id: ownVisit?.id ?? null, record_type: 'treatment', title: 'Dental note', content: 'Chief complaint: dolor al masticar\nTeeth involved: 36' },
    });
    const written = await invokeInPage(page, 'create_invoice', {
      input: {
        patient_id: context.patientId,
        items: [
          { description: 'Resina (12/16/2026)', quantity: 1, unit_price: 900, item_type: 'service' },
          { description: 'Materials used: Resina (12/16/2026)', quantity: 1, unit_price: 40, item_type: 'material' },
        ],
      },
    });
    context.materialsInvoice = written.invoice_number;
    // The same look at the English page, to show the walk sees what is shown.
    await goInside(page, '/patients');
    context.englishSeen = await englishOnlyTexts(page);
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('complementary', { name: 'Navegación principal' }).waitFor({ timeout: 20_000 });
  });

  after(async () => {
    await run?.stop();
  });

  it('recognises the English texts of a page shown in English', () => {
    for (const text of ['Patients', 'Add Patient', 'Settings']) assert.ok(context.englishSeen.includes(text), text);
  });

  it('shows and takes dates day first, by keyboard, keeping the day the core stores', async () => {
    await goInside(page, '/appointments');
    const picked = page.getByRole('textbox', { name: 'Fecha seleccionada' });
    await picked.waitFor();
    assert.match(await picked.inputValue(), /^\d\d\/\d\d\/\d{4}$/);
    await picked.fill('05/03/2031');
    await page.getByText('miércoles, 5 de marzo de 2031').waitFor();
    await picked.press('ArrowUp');
    await page.getByText('jueves, 6 de marzo de 2031').waitFor();
    assert.equal(await picked.inputValue(), '06/03/2031');

    // The booking form says the Spanish pattern and refuses a day that does not exist.
    await page.getByRole('button', { name: 'Nueva cita' }).click();
    const form = page.getByRole('dialog');
    const day = form.getByRole('textbox', { name: /^Fecha/ });
    assert.equal(await day.getAttribute('placeholder'), 'dd/mm/aaaa');
    await day.fill('31/02/2031');
    await day.press('Tab');
    await form.getByText('No es una fecha: escríbala como dd/mm/aaaa.').waitFor();
    assert.equal(await day.getAttribute('aria-invalid'), 'true');
    await day.fill('07/03/2031');
    await day.press('Tab');
    assert.equal(await day.inputValue(), '07/03/2031');
    await page.screenshot({ path: screenshotPath('es-date-field') });
    await form.getByRole('button', { name: 'Cancelar' }).click();
  });

  it('shows no text found only in the English dictionary on any page it walks', async () => {
    const found = {};
    for (const stop of WALK) {
      await goInside(page, stop.path(context));
      if (stop.act) await stop.act(page, context);
      await page.screenshot({ path: screenshotPath(`es-${stop.name}`), fullPage: true });
      const english = await englishOnlyTexts(page);
      if (english.length > 0) found[stop.name] = english;
      const words = await englishWords(page);
      if (words.length > 0) found[`${stop.name} (words)`] = words;
      const unagreed = await unpluralisedQuantities(page);
      if (unagreed.length > 0) found[`${stop.name} (units)`] = unagreed;
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(found, {});
  });
});
