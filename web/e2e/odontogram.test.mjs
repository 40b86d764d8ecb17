// The odontogram page against the real core, in a dental practice: chart and
// supersede findings, record a tooth loss with its reason, clear a finding,
// measure a tooth in a periodontal exam, and plan treatment from a finding.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('odontogram against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let patientId;
  const pageErrors = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'save_practice_profile', { specialties: ['dental'], toothNumbering: 'fdi' });
    await invokeInPage(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['dental'] });
    const created = await invokeInPage(page, 'create_patient', {
      input: { first_name: 'Ana', last_name: 'López', date_of_birth: '1990-04-02' },
    });
    patientId = created.id;
    await page.reload();
    await page.getByRole('link', { name: 'Odontogram' }).click();
    await page.getByRole('heading', { name: 'Odontogram', level: 1 }).waitFor({ timeout: 15_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const chart = () => page.getByRole('region', { name: 'Odontogram' });
  const perio = () => page.getByRole('region', { name: 'Periodontal' });
  const plan = () => page.getByRole('region', { name: 'Treatment plan' });
  const tooth = (n) => chart().locator(`button[data-tooth="${n}"]`);
  const panel = (n) => chart().getByRole('region', { name: `Tooth ${n}` });
  const findings = async () => await invokeInPage(page, 'get_dental_conditions', { patientId });
  const dismissToasts = () => dismissNotices(page);

  async function chartOn(n, surfaces, condition) {
    await tooth(n).click();
    for (const letter of surfaces) await panel(n).getByRole('button', { name: letter, exact: true }).click();
    await panel(n).getByRole('button', { name: condition, exact: true }).click();
  }

  it('asks for a patient, then opens the adult chart', async () => {
    await page.getByText('Select a patient to view their tooth chart.').waitFor();
    await page.getByRole('button', { name: 'Select a patient' }).click();
    await page.getByRole('option', { name: 'Ana López' }).click();
    await tooth(16).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Permanent' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await chart().locator('button[data-tooth]').count(), 32);
  });

  it('charts caries on 16 MO and then a filling that supersedes it', async () => {
    await chartOn(16, ['M', 'O'], 'Caries');
    await toast('Charted Caries on tooth 16').waitFor();
    assert.match(await tooth(16).getAttribute('aria-label'), /^Tooth 16 - Upper right first molar, Caries$/);
    await page.screenshot({ path: screenshotPath('odontogram-caries'), fullPage: true });

    await chartOn(16, ['M', 'O'], 'Filling');
    await toast('Charted Filling on tooth 16').waitFor();
    assert.match(await tooth(16).getAttribute('aria-label'), /, Filling$/);
    const rows = await findings();
    const caries = rows.find((f) => f.condition_code === 'caries');
    const filling = rows.find((f) => f.condition_code === 'filling');
    assert.equal(caries.surface, 'MO');
    assert.notEqual(caries.resolved_at, null);
    assert.equal(filling.surface, 'MO');
    assert.equal(filling.resolved_at, null);
    await chart().getByRole('list', { name: 'Chart key' }).getByText('Filling').waitFor();
  });

  it('charts a missing tooth with the reason for its loss', async () => {
    await dismissToasts();
    await tooth(36).click();
    await panel(36).getByRole('button', { name: 'Missing', exact: true }).click();
    await panel(36).getByText('Why is tooth 36 being charted as Missing?').waitFor();
    await page.screenshot({ path: screenshotPath('odontogram-loss-reason'), fullPage: true });
    await panel(36).getByRole('button', { name: 'Caries', exact: true }).click();
    await toast('Charted Missing on tooth 36').waitFor();
    const missing = (await findings()).find((f) => f.tooth_fdi === 36);
    assert.equal(missing.condition_code, 'missing');
    assert.equal(missing.indication, 'caries');
    assert.equal(missing.surface, null);
  });

  it('clears a charted finding after confirmation', async () => {
    await dismissToasts();
    await tooth(36).click();
    await panel(36).getByRole('button', { name: 'Clear', exact: true }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText('Clear the charted "Missing" on tooth 36?', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await toast('Cleared the charted condition on tooth 36').waitFor();
    assert.equal((await findings()).some((f) => f.tooth_fdi === 36), false);
    assert.equal(await tooth(36).getAttribute('aria-label'), 'Tooth 36 - Lower left first molar');
  });

  it('records a periodontal exam for tooth 16 with bleeding and attachment level', async () => {
    await dismissToasts();
    await perio().getByRole('button', { name: 'New exam' }).click();
    await toast('Periodontal exam created').waitFor();
    await perio().getByLabel('Tooth').selectOption('16');
    await perio().getByLabel('Mesiobuccal Pocket (mm)', { exact: true }).fill('4');
    await perio().getByLabel('Mesiobuccal Recession (mm)', { exact: true }).fill('2');
    await perio().getByLabel('Mesiobuccal Bleeding', { exact: true }).check();
    await perio().getByLabel('Buccal Pocket (mm)', { exact: true }).fill('3');
    await perio().getByLabel('Mesiopalatal Pocket (mm)', { exact: true }).fill('16');
    await perio().getByRole('button', { name: 'Save tooth' }).click();
    await toast('These measurements are outside 0 to 15 mm: ML PD. Correct them before saving.').waitFor();
    await perio().getByLabel('Mesiopalatal Pocket (mm)', { exact: true }).fill('');
    await perio().getByRole('button', { name: 'Save tooth' }).click();
    await toast('Measurements saved for tooth 16').waitFor();
    await perio().getByText('50%').waitFor();
    await perio().getByText('3.5mm').waitFor();
    await perio().getByText('Tooth 16 MB: 4mm / 2mm · CAL 6 (BoP)').waitFor();
    await perio().getByText('Tooth 16 B: 3mm').waitFor();
    await dismissToasts();
    await page.screenshot({ path: screenshotPath('odontogram-perio'), fullPage: true });
  });

  it('adds a procedure and plans it from the charted finding', async () => {
    await dismissToasts();
    await plan().getByLabel('Procedure name').fill('Composite filling');
    await plan().getByLabel('Cost').fill('120');
    await plan().getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Procedure added to the catalogue').waitFor();

    await tooth(16).click();
    await panel(16).getByRole('button', { name: 'Create treatment item' }).click();
    await plan().getByText('Prefilled from the finding charted on tooth 16.', { exact: false }).waitFor();
    assert.equal(await plan().getByLabel('Tooth').inputValue(), '16');
    assert.equal(await plan().getByLabel('Surface (optional)').inputValue(), 'MO');
    await plan().getByRole('button', { name: 'Add to plan' }).click();
    await toast('Added to the treatment plan').waitFor();
    await plan().getByText('from tooth 16').waitFor();

    if (!(await panel(16).isVisible())) await tooth(16).click();
    await panel(16).getByText('Planned', { exact: true }).waitFor();
    const [item] = await invokeInPage(page, 'get_treatment_items', { patientId });
    assert.equal(item.tooth_fdi, 16);
    assert.equal(item.surface, 'MO');
    assert.equal(item.cost, 120);
    const filling = (await findings()).find((f) => f.condition_code === 'filling');
    assert.equal(filling.treatment_item_id, item.id);
    await dismissToasts();
    await page.screenshot({ path: screenshotPath('odontogram-plan'), fullPage: true });
  });

  it('changes the status of a plan item', async () => {
    await plan().getByLabel('Status: Composite filling').selectOption('approved');
    await page.waitForFunction(
      async (id) => {
        const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
        const bridge = await import(link.href);
        const answer = await bridge.invoke('get_treatment_items', { patientId: id });
        return answer?.[0]?.status === 'approved';
      },
      patientId,
      // Asked of the core ten times a second, not at every frame.
      { timeout: 10_000, polling: 100 },
    );
    // The list shows the stored status once its reload after the change is in.
    const status = await plan().getByLabel('Status: Composite filling').elementHandle();
    await page.waitForFunction((select) => select.value === 'approved', status, { timeout: 10_000 });
    assert.equal(await plan().getByLabel('Status: Composite filling').inputValue(), 'approved');
    assert.match(await plan().innerText(), /Total: \$120\.00/);
  });

  it('reads in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL(`/odontogram?patient=${patientId}`, page.url()).href);
    await page.getByRole('heading', { name: 'Odontograma', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Periodontal' }).getByText('Examen periodontal').waitFor();
    await page.getByRole('region', { name: 'Plan de tratamiento' }).getByText('Catálogo de procedimientos').waitFor();
    await page.screenshot({ path: screenshotPath('odontogram-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });

  it('raised no script errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
