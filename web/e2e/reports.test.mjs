// The reports page against the real core after sample data, in a dental
// practice: every tab shows, the CSV export writes the file chosen in the save
// dialog, and the page reads in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('reports against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let dialogScript;
  const pageErrors = [];

  before(async () => {
    dialogScript = join(mkdtempSync(join(tmpdir(), 'talvenora-reports-')), 'answers.json');
    writeFileSync(dialogScript, '[]');
    run = await startSignedIn({ env: { TALVENORA_DIALOG_SCRIPT: dialogScript } });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await invokeInPage(page, 'create_sample_data', {});
    await invokeInPage(page, 'save_practice_profile', { specialties: ['dental'], toothNumbering: 'fdi' });
    await invokeInPage(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['dental'] });
    // A chart whose DMFT is 2: tooth 16 decayed over its filling, 46 crowned;
    // 36 lost for another reason and the primary 55 do not count.
    const { id } = await invokeInPage(page, 'create_patient', { input: { first_name: 'Dora', last_name: 'Dientes', date_of_birth: '1985-03-01' } });
    const findings = [
      { tooth_fdi: 16, condition_code: 'filling', surface: 'O' },
      { tooth_fdi: 16, condition_code: 'caries', surface: 'M' },
      { tooth_fdi: 46, condition_code: 'crown' },
      { tooth_fdi: 36, condition_code: 'missing', indication: 'other' },
      { tooth_fdi: 55, condition_code: 'caries' },
    ];
    for (const f of findings) await invokeInPage(page, 'set_dental_condition', { input: { patient_id: id, ...f } });
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Reports' }).click();
    await page.getByRole('heading', { name: 'Reports & Analytics', level: 1 }).waitFor({ timeout: 15_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true }).first();
  const tab = (name) => page.getByRole('tab', { name, exact: true });

  it('shows each tab over the sample data', async () => {
    await page.getByText('Total Billed').first().waitFor({ timeout: 15_000 });
    await page.getByLabel('Date Range').selectOption('year');
    await page.getByRole('heading', { name: 'Appointments by Status' }).waitFor();
    await page.screenshot({ path: screenshotPath('reports-overview'), fullPage: true });

    await tab('Revenue').click();
    await page.getByRole('heading', { name: 'Revenue Trends' }).waitFor();
    // Six trend months in the table, one header row.
    assert.equal(await page.getByRole('row').count(), 7);
    await page.screenshot({ path: screenshotPath('reports-revenue'), fullPage: true });

    await tab('Appointments').click();
    await page.getByRole('heading', { name: 'Monthly Appointments' }).waitFor();
    await tab('Patients').click();
    await page.getByRole('heading', { name: 'Top Patients by Revenue (all time)' }).waitFor();
    await page.screenshot({ path: screenshotPath('reports-patients'), fullPage: true });
    await tab('Services').click();
    await page.getByRole('heading', { name: 'Top Services' }).waitFor();

    await tab('Dental').click();
    await page.getByText('Treatment plan, all time').waitFor({ timeout: 15_000 });
    await page.getByText('Select a patient to see their DMFT.').waitFor();
    await page.getByRole('button', { name: 'Select a patient' }).click();
    await page.getByRole('option', { name: 'Dora Dientes' }).click();
    const dmft = page.getByTestId('dmft');
    await dmft.waitFor();
    assert.deepEqual(await dmft.locator('dd').allTextContents(), ['2', '1', '0', '1']);
    await page.screenshot({ path: screenshotPath('reports-dental'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });

  it('exports the shown tab as CSV to the chosen file', async () => {
    await tab('Appointments').click();
    const target = join(run.core.root, 'appointments.csv');
    writeFileSync(dialogScript, JSON.stringify([{ kind: 'save', result: target }]));
    await page.getByRole('button', { name: 'Export CSV' }).click();
    await toast('Report exported').waitFor({ timeout: 15_000 });
    const lines = readFileSync(target, 'utf8').split('\n');
    assert.equal(lines[0], 'Type,Count');
    assert.match(lines.at(-2), /^Period,"\d{4}-01-01 to \d{4}-\d{2}-\d{2}"$/);
    assert.equal(lines.at(-1), '');
    const shownTypes = await page.getByRole('heading', { name: 'By Type' }).locator('..').locator('.flex.justify-between').count();
    assert.equal(lines.length - 4, shownTypes, 'one row per appointment type shown');
  });

  it('reads in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: 'Reportes y análisis', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByText('Total facturado').first().waitFor();
    await page.screenshot({ path: screenshotPath('es-reports-overview'), fullPage: true });
    await page.getByRole('tab', { name: 'Ingresos', exact: true }).click();
    await page.getByRole('heading', { name: 'Tendencia de ingresos' }).waitFor();
    await page.screenshot({ path: screenshotPath('es-reports-revenue'), fullPage: true });
  });
});
