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
];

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

  it('shows no text found only in the English dictionary on any page it walks', async () => {
    const found = {};
    for (const stop of WALK) {
      await goInside(page, stop.path(context));
      if (stop.act) await stop.act(page);
      await page.screenshot({ path: screenshotPath(`es-${stop.name}`), fullPage: true });
      const english = await englishOnlyTexts(page);
      if (english.length > 0) found[stop.name] = english;
      await page.keyboard.press('Escape');
    }
    assert.deepEqual(found, {});
  });
});
