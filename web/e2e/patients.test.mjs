// The patients page and the patient's chart against the real core: create,
// find, edit, archive and restore a patient through the interface.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { assertInViewAt, DIALOG_SIZES, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('patients against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Patients' }).click();
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const row = (name) => page.getByRole('row').filter({ has: page.getByRole('link', { name, exact: true }) });

  async function fillNewPatient({ first, last, email, phone, city, allergies }) {
    await page.getByRole('button', { name: 'Add Patient' }).first().click();
    await dialog().getByRole('heading', { name: 'New Patient' }).waitFor();
    await dialog().getByLabel('First Name').fill(first);
    await dialog().getByLabel('Last Name').fill(last);
    if (email) await dialog().getByLabel('Email').fill(email);
    if (phone) await dialog().getByLabel('Phone', { exact: true }).fill(phone);
    if (city) await dialog().getByLabel('City').fill(city);
    if (allergies) await dialog().getByLabel('Allergies').fill(allergies);
  }

  it('starts on the empty list with its add action', async () => {
    await page.getByRole('heading', { name: 'Patients', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByText('No patients yet').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Add Patient' }).count(), 2);
    await page.screenshot({ path: screenshotPath('patients-empty'), fullPage: true });
  });

  it('keeps the form open and names the problems when required fields are missing', async () => {
    await page.getByRole('button', { name: 'Add Patient' }).first().click();
    await dialog().getByRole('button', { name: 'Create' }).click();
    await toast('Validation error').waitFor();
    assert.equal(await dialog().getByText('This field is required').count(), 2);
    assert.equal(await dialog().getByLabel('First Name').getAttribute('aria-invalid'), 'true');
    // Focus stays inside the dialog: tabbing from the last control wraps to the first.
    await dialog().getByRole('button', { name: 'Create' }).focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.closest('[role="dialog"]') !== null), true);
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });

  it('creates a patient with an identifier through the form', async () => {
    await fillNewPatient({
      first: 'Ana',
      last: 'López',
      email: 'ana@example.com',
      phone: '5551234567',
      city: 'Puebla',
      allergies: 'Penicillin\nLatex',
    });
    await dialog().getByLabel('Date of Birth').fill('1990-04-02');
    await dialog().getByLabel('Gender').selectOption('Female');
    await dialog().getByLabel('Blood type').selectOption('O+');
    await dialog().getByRole('button', { name: 'Add ID' }).click();
    await dialog().getByLabel('ID type 1').selectOption('CURP');
    await dialog().getByLabel('ID number 1').fill('LOAA900402MPLPNN09');
    await dialog().getByRole('button', { name: 'Add ID' }).click();
    await dialog().getByLabel('ID type 2').selectOption('RFC');
    await dialog().getByLabel('ID number 2').fill(' LOAA900402AB1 ');
    await page.screenshot({ path: screenshotPath('patients-form') });
    // The form scrolls; its title and actions stay in view. The notice of the
    // earlier refusal goes first so the screenshot shows the title.
    for (const close of await page.getByRole('region', { name: 'Notifications' }).getByRole('button').all()) await close.click();
    await assertInViewAt(page, DIALOG_SIZES, [dialog().getByRole('heading', { name: 'New Patient' }), dialog().getByRole('button', { name: 'Create' }), dialog().getByRole('button', { name: 'Cancel' })], 'New Patient');
    await page.screenshot({ path: screenshotPath('patients-form-zoom200') });
    await page.setViewportSize(DIALOG_SIZES[0]);
    // Enter in a field submits the form, whose buttons sit outside its body.
    await dialog().getByLabel('City').press('Enter');
    await toast('Patient created').waitFor();
    await dialog().waitFor({ state: 'detached' });
    await row('Ana López').waitFor();
    assert.match(await row('Ana López').innerText(), /ana@example\.com[\s\S]*5551234567[\s\S]*04\/02\/1990[\s\S]*Puebla/);
  });

  it('finds a patient by search and by an identifier value', async () => {
    await fillNewPatient({ first: 'Bruno', last: 'Díaz', phone: '5559876543' });
    await dialog().getByRole('button', { name: 'Create' }).click();
    await toast('Patient created').first().waitFor();
    await row('Bruno Díaz').waitFor();

    const search = page.getByRole('searchbox', { name: 'Search patients' });
    await search.fill('bruno');
    await row('Ana López').waitFor({ state: 'detached' });
    assert.equal(await row('Bruno Díaz').count(), 1);

    await search.fill('LOAA900402AB1');
    await row('Ana López').waitFor();
    assert.equal(await row('Bruno Díaz').count(), 0);

    await search.fill('nobody-here');
    await page.getByText('No results found').waitFor();

    await page.getByRole('button', { name: 'Clear search' }).click();
    await row('Bruno Díaz').waitFor();
    await row('Ana López').waitFor();
  });

  it('edits a patient and sends only what changed', async () => {
    await row('Ana López').getByRole('button', { name: 'Edit Ana López' }).click();
    await dialog().getByRole('heading', { name: 'Edit Patient' }).waitFor();
    assert.equal(await dialog().getByLabel('Email').inputValue(), 'ana@example.com');
    assert.equal(await dialog().getByLabel('ID number 2').inputValue(), 'LOAA900402AB1');
    await dialog().getByLabel('City').fill('Oaxaca');
    const sent = page.waitForRequest((r) => r.url().endsWith('/ipc/update_patient'));
    await dialog().getByRole('button', { name: 'Update' }).click();
    const body = JSON.parse((await sent).postData());
    assert.deepEqual(body.input, { city: 'Oaxaca' });
    await toast('Patient updated').waitFor();
    await row('Ana López').getByText('Oaxaca').waitFor();
  });

  it('shows the chart with the allergy alert, identifiers, history and follow-ups', async () => {
    await page.getByRole('link', { name: 'Ana López', exact: true }).click();
    await page.getByRole('heading', { name: 'Ana López', level: 1 }).waitFor();
    assert.match(new URL(page.url()).pathname, /^\/patients\/[0-9a-f-]{36}$/);
    await page.getByText('Allergy alert').waitFor();
    await page.getByText(/years old/).waitFor();
    await page.getByText('RFC (Mexico, SAT)').waitFor();
    await page.getByText('CURP (Mexico)').waitFor();
    await page.screenshot({ path: screenshotPath('patient-detail-overview'), fullPage: true });

    // Keyboard: arrows move between tabs and the address follows the tab.
    await page.getByRole('tab', { name: 'Overview' }).focus();
    await page.keyboard.press('ArrowRight');
    await page.getByText('No visits on record yet.').waitFor();
    assert.equal(new URL(page.url()).searchParams.get('tab'), 'history');

    await page.getByRole('tab', { name: 'Follow-ups' }).click();
    await page.getByText('No open follow-ups.').waitFor();
    await page.getByRole('button', { name: 'New follow-up' }).click();
    await page.getByLabel('Reason').fill('Post-op check');
    await page.getByLabel('Due').fill('2030-05-01T09:30');
    await page.getByLabel('Channel').selectOption('sms');
    await page.getByRole('button', { name: 'Save' }).click();
    await toast('Follow-up scheduled').waitFor();
    await page.getByRole('heading', { name: 'Open (1)' }).waitFor();
    await page.getByText(/Due: 05\/01\/2030 09:30 AM · SMS/).waitFor();
    await page.screenshot({ path: screenshotPath('patient-detail-followups'), fullPage: true });

    // An edit of the reason alone sends the reason alone, not the due time.
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.getByLabel('Reason').fill('Suture removal');
    const edited = page.waitForRequest((r) => r.url().endsWith('/ipc/update_patient_followup'));
    await page.getByRole('button', { name: 'Save' }).click();
    assert.deepEqual(JSON.parse((await edited).postData()).input, { reason: 'Suture removal' });
    await toast('Follow-up updated').waitFor();
    await page.getByText(/Due: 05\/01\/2030 09:30 AM · SMS/).waitFor();

    await page.getByRole('button', { name: 'Mark complete' }).click();
    await page.getByPlaceholder('What happened on the call?').fill('Healing well');
    await page.getByRole('button', { name: 'Confirm complete' }).click();
    await toast('Follow-up marked complete').waitFor();
    await page.getByRole('heading', { name: 'Completed (1)' }).waitFor();
    await page.getByText('Healing well').waitFor();

    await page.getByRole('button', { name: 'New follow-up' }).click();
    await page.getByLabel('Reason').fill('Lab results call');
    await page.getByLabel('Due').fill('2030-06-01T10:00');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('heading', { name: 'Open (1)' }).waitFor();
    await page.getByRole('button', { name: 'Cancel follow-up' }).click();
    await page.getByText('Cancel the follow-up "Lab results call"? It will be removed from the worklist.', { exact: false }).waitFor();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Cancel follow-up' }).click();
    await toast('Follow-up cancelled').waitFor();
    await page.getByText('No open follow-ups.').waitFor();

    // A reload on the tab's address opens the same tab.
    await page.reload();
    await page.getByRole('heading', { name: 'Completed (1)' }).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByRole('tab', { name: 'Follow-ups' }).getAttribute('aria-selected'), 'true');
  });

  it('opens the edit form from the chart through the patients page', async () => {
    await page.getByRole('link', { name: 'Edit Patient' }).click();
    await dialog().getByRole('heading', { name: 'Edit Patient' }).waitFor({ timeout: 15_000 });
    assert.equal(await dialog().getByLabel('First Name').inputValue(), 'Ana');
    assert.equal(new URL(page.url()).search, '');
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    await dialog().waitFor({ state: 'detached' });
  });

  it('archives a patient and restores it from the removed list', async () => {
    await row('Ana López').getByRole('button', { name: 'Delete Ana López' }).click();
    const confirm = page.getByRole('alertdialog').or(page.getByRole('dialog'));
    await confirm.getByText(/Delete Ana López\? Any upcoming appointments are cancelled/).waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await toast('Patient deleted').waitFor();
    await row('Ana López').waitFor({ state: 'detached' });

    await page.getByLabel('Removed patients').check();
    assert.equal(await page.getByLabel('Show inactive').isDisabled(), true);
    await page.getByText('These patients were removed from the practice.', { exact: false }).waitFor();
    await row('Ana López').waitFor();
    await page.screenshot({ path: screenshotPath('patients-removed'), fullPage: true });

    // The removed list is searched on this side, identifier types included.
    await page.getByRole('searchbox', { name: 'Search patients' }).fill('rfc');
    await row('Ana López').waitFor();
    await page.getByRole('button', { name: 'Clear search' }).click();

    await row('Ana López').getByRole('button', { name: 'Restore Ana López' }).click();
    await confirm.getByRole('button', { name: 'Restore' }).click();
    await toast('Patient restored').waitFor();
    await page.getByText('No removed patients.').waitFor();

    await page.getByLabel('Removed patients').uncheck();
    await row('Ana López').waitFor();
  });

  it('speaks Spanish when the language is Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Pacientes', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Agregar paciente' }).click();
    await dialog().getByRole('heading', { name: 'Nuevo paciente' }).waitFor();
    await page.screenshot({ path: screenshotPath('patients-form-es') });
    await assertInViewAt(page, DIALOG_SIZES.slice(1), [dialog().getByRole('button', { name: 'Crear' }), dialog().getByRole('button', { name: 'Cancelar' })], 'Nuevo paciente');
    await page.screenshot({ path: screenshotPath('patients-form-es-zoom200') });
    await page.setViewportSize(DIALOG_SIZES[0]);
    await page.keyboard.press('Escape');
    await page.screenshot({ path: screenshotPath('patients-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });

  it('draws the first hundred matches of a search and shows all of them on request', async () => {
    for (let i = 1; i <= 104; i += 1) {
      await call(page, 'create_patient', { input: { first_name: `Serie ${String(i).padStart(3, '0')}`, last_name: 'Prueba' } });
    }
    await page.reload();
    const search = page.getByRole('searchbox', { name: 'Search patients' });
    await search.fill('serie');
    await page.getByText('Showing the first 100 of 104 matches.').waitFor({ timeout: 15_000 });
    await row('Serie 001 Prueba').waitFor();
    await page.screenshot({ path: screenshotPath('patients-search-first'), fullPage: true });
    await page.getByRole('button', { name: 'Show all' }).click();
    await page.getByText(/Showing the first/).waitFor({ state: 'detached' });
    // All 104 are now in the list, 25 to a page: the last of them on the fifth.
    const pages = page.getByRole('navigation', { name: 'Patient pages' });
    await pages.getByText('Page 1 of 5').waitFor();
    for (let n = 0; n < 4; n += 1) await pages.getByRole('button', { name: 'Next' }).click();
    await row('Serie 104 Prueba').waitFor();

    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('searchbox', { name: 'Buscar pacientes' }).fill('serie');
    await page.getByText('Se muestran las primeras 100 de 104 coincidencias.').waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Mostrar todas' }).waitFor();
    await page.screenshot({ path: screenshotPath('patients-search-first-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.reload();
  });

  it('reads the list without a search a page at a time, with its length', async () => {
    const whole = await call(page, 'get_patients');
    const pageCount = Math.ceil(whole.length / 25);
    assert.ok(pageCount >= 5);
    const asked = [];
    const onRequest = (request) => {
      if (request.url().includes('/ipc/')) asked.push({ command: request.url().split('/ipc/')[1], body: request.postData() });
    };
    page.on('request', onRequest);
    try {
      await page.reload();
      const pages = page.getByRole('navigation', { name: 'Patient pages' });
      await pages.getByText(`Page 1 of ${pageCount}`).waitFor({ timeout: 15_000 });
      const nameOf = (p) => `${p.first_name} ${p.last_name}`;
      await row(nameOf(whole[0])).waitFor();
      assert.equal(await page.getByRole('table').getByRole('link').count(), 25);
      for (let n = 2; n <= pageCount; n += 1) {
        await pages.getByRole('button', { name: 'Next' }).click();
        await pages.getByText(`Page ${n} of ${pageCount}`).waitFor();
      }
      await row(nameOf(whole.at(-1))).waitFor();
      assert.equal(await page.getByRole('table').getByRole('link').count(), whole.length - (pageCount - 1) * 25);
      await page.screenshot({ path: screenshotPath('patients-last-page'), fullPage: true });
    } finally {
      page.off('request', onRequest);
    }
    const commands = asked.map((a) => a.command);
    assert.ok(!commands.includes('get_patients') && !commands.includes('get_all_patients'), commands.join(' '));
    const reads = asked.filter((a) => a.command === 'get_patients_page').map((a) => JSON.parse(a.body));
    assert.deepEqual(reads.at(-1), { list: 'active', limit: 25, offset: (pageCount - 1) * 25 });
  });

  it('raised no page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
