// Clinical notes, record templates and trends against the real core: a note
// written from the vitals template on a sample visit, edited and deleted; a
// built-in template cloned, edited and deleted while a note uses it.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { assertInViewAt, DIALOG_SIZES, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

/** A command's result through the page's bridge; a refusal throws. */
async function call(page, command, args = {}) {
  const answer = await invokeInPage(page, command, args);
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && 'error' in answer) {
    throw new Error(`${command}: ${answer.error}`);
  }
  return answer && typeof answer === 'object' && !Array.isArray(answer) && 'ok' in answer ? answer.ok : answer;
}

describe('clinical records against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let visit;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await call(page, 'create_sample_data');
    const history = await call(page, 'list_appointment_history', { limit: 500 });
    assert.ok(Array.isArray(history) && history.length > 0, 'no sample visits');
    visit = history[0];
  });

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  const dialog = () => page.getByRole('dialog');
  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const firstCard = () => page.locator('li.card').first();

  it('opens a sample visit on the records page', async () => {
    await page.getByRole('link', { name: 'Records' }).click();
    await page.getByRole('heading', { name: 'Records', level: 1 }).waitFor({ timeout: 15_000 });
    await firstCard().getByRole('button', { expanded: false }).first().click();
    await firstCard().getByRole('button', { name: 'Add clinical note' }).waitFor();
    assert.match(await firstCard().innerText(), new RegExp(visit.patient_name));
    await page.screenshot({ path: screenshotPath('records-visit'), fullPage: true });
  });

  it('adds a note from the vital signs template', async () => {
    await firstCard().getByRole('button', { name: 'Add clinical note' }).click();
    await dialog().getByRole('heading', { name: 'Add clinical note' }).waitFor();
    await dialog().getByLabel('Format').selectOption({ label: 'Vital signs' });
    assert.equal(await dialog().getByLabel('Title *').inputValue(), 'Vital signs');
    await dialog().getByLabel('Heart rate (bpm)').fill('72');
    await dialog().getByLabel('Blood pressure').fill('120/80');
    await page.screenshot({ path: screenshotPath('records-note-form') });
    // The fields scroll; the title and the actions stay in view, and so do
    // those of the template manager opened over the form.
    await assertInViewAt(page, DIALOG_SIZES, [dialog().getByRole('heading', { name: 'Add clinical note' }), dialog().getByRole('button', { name: 'Save' }), dialog().getByRole('button', { name: 'Cancel' })], 'Add clinical note');
    await page.screenshot({ path: screenshotPath('records-note-form-zoom200') });
    await dialog().getByRole('button', { name: 'Manage templates' }).click();
    const manager = dialog().filter({ has: page.getByRole('heading', { name: 'Manage templates' }) });
    await assertInViewAt(page, DIALOG_SIZES.slice(1), [manager.getByRole('button', { name: 'Done' }), manager.getByRole('button', { name: 'Close' })], 'Manage templates');
    await page.screenshot({ path: screenshotPath('records-templates-zoom200') });
    await manager.getByRole('button', { name: 'Done' }).click();
    await manager.waitFor({ state: 'detached' });
    await page.setViewportSize(DIALOG_SIZES[0]);
    assert.equal(await dialog().getByLabel('Heart rate (bpm)').inputValue(), '72');
    const sent = page.waitForRequest((r) => r.url().endsWith('/ipc/create_record'));
    await dialog().getByRole('button', { name: 'Save' }).click();
    const body = JSON.parse((await sent).postData());
    assert.equal(body.input.template_id, 'sys-vitals');
    assert.deepEqual(JSON.parse(body.input.field_values), { hr: 72, bp: '120/80' });
    assert.equal(body.input.content, 'Heart rate: 72 bpm\nBlood pressure: 120/80');
    await toast('Note added').waitFor();
    await dialog().waitFor({ state: 'detached' });
    await firstCard().getByText('Heart rate: 72 bpm').waitFor();
  });

  it('edits only the title of the note', async () => {
    await firstCard().getByRole('button', { name: 'Edit Vital signs' }).click();
    await dialog().getByRole('heading', { name: 'Edit clinical note' }).waitFor();
    await dialog().getByLabel('Heart rate (bpm)').waitFor();
    assert.equal(await dialog().getByLabel('Heart rate (bpm)').inputValue(), '72');
    await dialog().getByLabel('Title *').fill('Morning vitals');
    const sent = page.waitForRequest((r) => r.url().endsWith('/ipc/update_record'));
    await dialog().getByRole('button', { name: 'Save' }).click();
    assert.deepEqual(JSON.parse((await sent).postData()).input, { title: 'Morning vitals' });
    await toast('Note updated').waitFor();
    await firstCard().getByText('Morning vitals').waitFor();
    await page.screenshot({ path: screenshotPath('records-note-saved'), fullPage: true });
  });

  it("shows the note on the patient's Records tab and in the trend charts", async () => {
    await page.goto(new URL(`/patients/${visit.patient_id}?tab=records`, page.url()).href);
    const panel = page.getByRole('tabpanel');
    await panel.getByText('Morning vitals').waitFor({ timeout: 15_000 });
    await panel.getByText('Heart rate: 72 bpm').waitFor();
    await page.screenshot({ path: screenshotPath('records-patient-tab'), fullPage: true });

    await page.goto(new URL(`/trends?patient=${visit.patient_id}`, page.url()).href);
    const chart = page.getByRole('region', { name: 'Heart rate', exact: true });
    await chart.waitFor({ timeout: 15_000 });
    await chart.getByRole('img', { name: 'Heart rate over time' }).waitFor();
    assert.match(await chart.innerText(), /72 bpm/);
    await page.screenshot({ path: screenshotPath('records-trends'), fullPage: true });
  });

  it('deletes the note after a confirmation', async () => {
    await page.goto(new URL('/records', page.url()).href);
    await firstCard().getByRole('button', { expanded: false }).first().click();
    await firstCard().getByRole('button', { name: 'Delete Morning vitals' }).click();
    const confirm = page.getByRole('alertdialog').or(dialog()).filter({ hasText: 'Delete note' });
    await confirm.getByText(/Delete the note "Morning vitals" from the .* visit for /).waitFor();
    await assertInViewAt(page, DIALOG_SIZES, [confirm.getByRole('button', { name: 'Delete', exact: true }), confirm.getByRole('button', { name: 'Cancel' })], 'Delete note');
    await page.screenshot({ path: screenshotPath('records-delete-confirm-zoom200') });
    await page.setViewportSize(DIALOG_SIZES[0]);
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await toast('Morning vitals deleted').waitFor();
    await firstCard().getByText('Morning vitals').waitFor({ state: 'detached' });
    const left = await call(page, 'get_records_by_patient', { patientId: visit.patient_id });
    assert.equal(left.filter((r) => r.title === 'Morning vitals').length, 0);
  });

  it('clones, edits and deletes a template in the settings', async () => {
    await page.goto(new URL('/settings?tab=templates', page.url()).href);
    await page.getByRole('heading', { name: 'Record templates' }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Clone Vital signs' }).click();
    assert.equal(await page.getByLabel('Name').inputValue(), 'Vital signs (copy)');
    await page.getByRole('button', { name: 'Save' }).click();
    await toast('Template saved').waitFor();
    await page.getByRole('button', { name: 'Edit Vital signs (copy)' }).click();
    assert.equal(await page.getByLabel('Label').first().inputValue(), 'Temperature');
    await page.getByLabel('Name').fill('Quick vitals');
    await page.getByRole('button', { name: 'Save' }).click();
    await toast('Template saved').first().waitFor();
    await page.getByRole('button', { name: 'Delete Quick vitals' }).waitFor();

    const templates = await call(page, 'list_record_templates', { specialty: null });
    const mine = templates.find((t) => t.name === 'Quick vitals');
    assert.ok(mine && mine.is_system === 0);
    assert.equal(JSON.parse(mine.fields)[0].label, 'Temperature');
    const note = await call(page, 'create_record', {
      input: { patient_id: visit.patient_id, record_type: 'notes', title: 'Uses it', content: 'x', template_id: mine.id },
    });
    assert.equal(note.template_id, mine.id);

    await page.getByRole('button', { name: 'Delete Quick vitals' }).click();
    const confirm = page.getByRole('alertdialog').or(dialog()).filter({ hasText: 'Delete template' });
    await confirm.getByText('This template is used by 1 record. Deleting it will make those records read-only. Continue?').waitFor();
    await page.screenshot({ path: screenshotPath('records-template-delete') });
    await confirm.getByRole('button', { name: 'Delete', exact: true }).click();
    await toast('Quick vitals deleted').waitFor();
    await page.getByRole('button', { name: 'Delete Quick vitals' }).waitFor({ state: 'detached' });
    await page.screenshot({ path: screenshotPath('records-templates'), fullPage: true });
  });
});
