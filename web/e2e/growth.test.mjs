// The growth page against the real core in a pediatrics practice: a boy born
// today whose birth-day weight is the WHO median gets his charts and the
// 50th-percentile badge; a boy of 40 days and a girl of 400 days get on each
// card the percentile their day's published row gives; a child of six gets
// the charts and, under each card, the reason there is no badge; a child
// without measurements gets the notice; and a dental practice has no growth
// entry.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { call, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const dayKey = (offsetDays) => new Date(Date.now() + offsetDays * 86_400_000).toISOString().slice(0, 10);

/** The published (L, M, S) row of a table for a sex code and an age in days. */
function publishedRow(file, sexCode, age) {
  const lines = readFileSync(new URL(`../../tools/who-growth/${file}`, import.meta.url), 'utf8').trim().split('\n');
  const row = lines.find((line) => line.startsWith(`${sexCode}\t${age}\t`));
  return row.split('\t').slice(2, 5).map(Number);
}

/** The percentile of a value on a row, by the LMS method and the series of erf. */
function percentileOn([l, m, s], value) {
  const z = l === 0 ? Math.log(value / m) / s : ((value / m) ** l - 1) / (l * s);
  const x = Math.abs(z) / Math.SQRT2;
  let term = x;
  let sum = x;
  for (let n = 1; n < 200; n += 1) {
    term *= (-x * x) / n;
    sum += term / (2 * n + 1);
  }
  return 50 * (1 + Math.sign(z) * (2 / Math.sqrt(Math.PI)) * sum);
}

const TABLE_FILES = [
  ['weight', 'weianthro.tsv'],
  ['height', 'lenanthro.tsv'],
  ['headCircumference', 'hcanthro.tsv'],
];

/** Measurements about one standard deviation above a row's median (z near 1),
 *  and the badges the page must show for them, in card order. */
function aboveMedian(sexCode, age) {
  const values = {};
  const badges = [];
  for (const [key, file] of TABLE_FILES) {
    const row = publishedRow(file, sexCode, age);
    const value = Number((row[1] * (1 + row[2])).toFixed(2));
    const p = percentileOn(row, value);
    assert.ok(Math.abs(p - Math.round(p)) < 0.45, `${key}: ${p} is too near a rounding edge to check`);
    values[key] = value;
    badges.push(Math.round(p));
  }
  return { values, badges };
}

describe('growth page against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const ids = {};
  const expected = {};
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
    expected.boy40 = aboveMedian('1', 40);
    expected.girl400 = aboveMedian('2', 400);
    await patientWithRecord('boy40', { first_name: 'Lucas', last_name: 'Vega', date_of_birth: dayKey(-40), gender: 'M' }, expected.boy40.values);
    await patientWithRecord('girl400', { first_name: 'Valeria', last_name: 'Soto', date_of_birth: dayKey(-400), gender: 'female' }, expected.girl400.values);
    await patientWithRecord('sixYears', { first_name: 'Diego', last_name: 'Lara', date_of_birth: dayKey(-6 * 365), gender: 'male' }, {
      weight: 20.5,
      height: 116,
      headCircumference: 51,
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

  it('badges a boy of 40 days and a girl of 400 days from their day of the tables', async () => {
    for (const [key, shot] of [['boy40', 'growth-boy-40-days'], ['girl400', 'growth-girl-400-days']]) {
      await page.goto(new URL(`/growth?patient=${ids[key]}`, page.url()).href);
      await page.getByRole('region', { name: 'Weight' }).getByText(`${expected[key].values.weight} kg`).first().waitFor({ timeout: 15_000 });
      await badges().nth(2).waitFor();
      assert.deepEqual(await badges().allInnerTexts(), expected[key].badges.map((p) => `WHO percentile: ${p}`));
      assert.equal(await page.getByText(/^No WHO percentile/).count(), 0);
      await page.screenshot({ path: screenshotPath(shot), fullPage: true });
    }
  });

  it('charts a child of six and says under each card why there is no badge', async () => {
    await page.goto(new URL(`/growth?patient=${ids.sixYears}`, page.url()).href);
    await page.getByRole('region', { name: 'Weight' }).getByText('20.5 kg').first().waitFor({ timeout: 15_000 });
    const why = page.getByText('No WHO percentile: the measurement is after 5 years of age', { exact: true });
    await why.nth(2).waitFor();
    assert.equal(await why.count(), 3);
    assert.equal(await cards().count(), 3);
    assert.equal(await badges().count(), 0);
    await page.screenshot({ path: screenshotPath('growth-six-years'), fullPage: true });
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
    for (const [key, shot] of [['boy40', 'growth-boy-40-days-es'], ['girl400', 'growth-girl-400-days-es']]) {
      await page.goto(new URL(`/growth?patient=${ids[key]}`, page.url()).href);
      const spanishBadges = page.getByText(/^Percentil OMS: /);
      await spanishBadges.nth(2).waitFor({ timeout: 15_000 });
      assert.deepEqual(await spanishBadges.allInnerTexts(), expected[key].badges.map((p) => `Percentil OMS: ${p}`));
      await page.screenshot({ path: screenshotPath(shot), fullPage: true });
    }
    await page.goto(new URL(`/growth?patient=${ids.sixYears}`, page.url()).href);
    await page.getByText('Sin percentil OMS: la medición es posterior a los 5 años de edad').nth(2).waitFor({ timeout: 15_000 });
    assert.equal((await page.getByRole('main').innerText()).includes('No WHO percentile'), false);
    await page.screenshot({ path: screenshotPath('growth-six-years-es'), fullPage: true });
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
