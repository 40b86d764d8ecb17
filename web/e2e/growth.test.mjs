// The growth page against the real core in a pediatrics practice: a boy born
// today whose birth-day weight is the WHO median gets his charts and the
// 50th-percentile badge; a boy born yesterday gets the charts and no badge
// (only the day-0 reference rows ship); a child without measurements gets the
// notice; and a dental practice has no growth entry.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const dayKey = (offsetDays) => new Date(Date.now() + offsetDays * 86_400_000).toISOString().slice(0, 10);

describe('growth page against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const ids = {};
  const pageErrors = [];

  async function patientWithRecord(key, input, fieldValues) {
    const created = await call(page, 'create_patient', { input });
    ids[key] = created.id;
    await call(page, 'create_record', {
      input: {
        patient_id: created.id,
        record_type: 'note',
        title: 'Control',
        content: fieldValues ? 'Growth check' : 'Well visit, no measurements taken',
        field_values: fieldValues ? JSON.stringify(fieldValues) : null,
      },
    });
  }

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await call(page, 'save_practice_profile', { specialties: ['pediatrics'], toothNumbering: 'fdi' });
    await call(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['pediatrics'] });
    const today = dayKey(0);
    await patientWithRecord('newborn', { first_name: 'Mateo', last_name: 'Ruiz', date_of_birth: today, gender: 'male' }, {
      weight: 3.3464,
      height: '49.8842',
      headCircumference: 34.4618,
    });
    await patientWithRecord('dayOld', { first_name: 'Lucas', last_name: 'Vega', date_of_birth: dayKey(-1), gender: 'M' }, {
      weight: 3.3464,
      height: 50,
      headCircumference: 34.5,
    });
    await patientWithRecord('unmeasured', { first_name: 'Sofía', last_name: 'Mora', date_of_birth: '2024-05-01', gender: 'female' }, null);
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });
  });

  after(async () => {
    await run?.stop();
    assert.deepEqual(pageErrors, []);
  });

  const cards = () => page.getByRole('main').locator('section.card');
  const badges = () => page.getByText(/^WHO percentile: /);

  it('charts a newborn at the WHO median and badges his weight, height and head at 50', async () => {
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Growth' }).waitFor();
    await page.goto(new URL(`/growth?patient=${ids.newborn}`, page.url()).href);
    await page.getByRole('heading', { name: 'Growth', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Weight' }).waitFor();
    assert.equal(await cards().count(), 3);
    for (const title of ['Weight', 'Height', 'Head circumference']) {
      assert.equal(await page.getByRole('region', { name: title }).getByRole('img').count(), 1, `${title} has no chart`);
    }
    await page.getByRole('region', { name: 'Weight' }).getByText('3.3464 kg').first().waitFor();
    await page.getByText('WHO percentile: 50').first().waitFor();
    assert.deepEqual(await badges().allInnerTexts(), ['WHO percentile: 50', 'WHO percentile: 50', 'WHO percentile: 50']);
    await page.screenshot({ path: screenshotPath('growth-newborn'), fullPage: true });
  });

  it('charts a boy born yesterday without a badge', async () => {
    await page.goto(new URL(`/growth?patient=${ids.dayOld}`, page.url()).href);
    await page.getByRole('region', { name: 'Weight' }).getByText('3.3464 kg').first().waitFor({ timeout: 15_000 });
    assert.equal(await cards().count(), 3);
    assert.equal(await badges().count(), 0);
  });

  it('tells when a child has records but no growth measurements', async () => {
    await page.goto(new URL(`/growth?patient=${ids.unmeasured}`, page.url()).href);
    await page
      .getByText('No growth measurements recorded yet - add weight, height or head circumference in a structured record.')
      .waitFor({ timeout: 15_000 });
    assert.equal(await cards().count(), 0);
  });

  it('reads in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(new URL(`/growth?patient=${ids.newborn}`, page.url()).href);
    await page.getByRole('heading', { name: 'Crecimiento', level: 1 }).waitFor({ timeout: 15_000 });
    await page.getByRole('region', { name: 'Perímetro cefálico' }).waitFor();
    await page.getByText('Percentil OMS: 50').first().waitFor();
    await page.screenshot({ path: screenshotPath('growth-newborn-es'), fullPage: true });
    const text = await page.getByRole('main').innerText();
    for (const english of ['Weight', 'Height', 'Head circumference', 'WHO percentile', 'Select a patient', 'Date', 'Value']) {
      assert.equal(text.includes(english), false, `"${english}" is left in English`);
    }
    await page.goto(new URL(`/growth?patient=${ids.unmeasured}`, page.url()).href);
    await page.getByText('Aún no hay mediciones de crecimiento', { exact: false }).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('growth-unmeasured-es'), fullPage: true });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });

  it('has no growth entry in a dental practice', async () => {
    await call(page, 'save_practice_profile', { specialties: ['dental'], toothNumbering: 'fdi' });
    await call(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['dental'] });
    await page.goto(new URL('/', page.url()).href);
    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    await nav.getByRole('link', { name: 'Odontogram' }).waitFor({ timeout: 15_000 });
    assert.equal(await nav.getByRole('link', { name: 'Growth' }).count(), 0);
  });
});
