// The global search and the quick actions palette against the real core,
// driven from the keyboard.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('global search and quick actions', { skip: skip ?? false }, () => {
  let run;
  let page;
  let ana;
  const pageErrors = [];
  const asked = [];

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const input = (first, last, extra = {}) => ({ first_name: first, last_name: last, ...extra });
    ana = await invokeInPage(page, 'create_patient', { input: input('Ana', 'López', { email: 'ana@example.com' }) });
    await invokeInPage(page, 'create_patient', { input: input('Anabel', 'Ruiz', { phone: '5551112222' }) });
    await invokeInPage(page, 'create_patient', { input: input('Bruno', 'Díaz') });
    // Namesakes the picker must tell apart, and a phone stored with marks.
    await invokeInPage(page, 'create_patient', {
      input: input('María', 'González', { date_of_birth: '1980-03-04', phone: '55 6953-5953' }),
    });
    await invokeInPage(page, 'create_patient', { input: input('María', 'González', { date_of_birth: '1991-12-30' }) });
    await invokeInPage(page, 'create_patient', { input: input('Pilar', 'Romero') });
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/')) asked.push({ command: path.slice('/ipc/'.length), args: request.postDataJSON?.() ?? null });
    });
  });

  after(async () => {
    await run?.stop();
  });

  const searchDialog = () => page.getByRole('dialog', { name: 'Search' });
  const palette = () => page.getByRole('dialog', { name: 'Quick actions' });
  const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
  // The dialog moves the focus to its field once it has opened: typing waits for that, not for a pause.
  const focusSettlesOn = (label) =>
    page.waitForFunction((wanted) => document.activeElement?.getAttribute('aria-label') === wanted, label);

  it('opens with Ctrl+K, offers the quick actions whose pages exist, and closes with Escape', async () => {
    await page.locator('body').click({ position: { x: 600, y: 400 } });
    await page.keyboard.press('Control+k');
    await searchDialog().waitFor();
    await focusSettlesOn('Search');
    assert.equal(await focusedLabel(), 'Search');
    assert.equal(await searchDialog().getByRole('button', { name: 'New Patient' }).count(), 1);
    assert.equal(await searchDialog().getByRole('button', { name: 'New Invoice' }).count(), 1);
    assert.equal(await searchDialog().getByRole('button', { name: 'New Appointment' }).count(), 1);
    await page.keyboard.press('Escape');
    await searchDialog().waitFor({ state: 'detached' });
  });

  it('finds patients as one types and opens the chosen one from the keyboard', async () => {
    await page.getByRole('button', { name: /Search\.\.\./ }).click();
    await searchDialog().waitFor();
    await focusSettlesOn('Search');
    await page.keyboard.type('ana');
    const options = searchDialog().getByRole('option');
    await options.nth(1).waitFor();
    assert.deepEqual(
      (await options.allInnerTexts()).map((text) => text.replace(/\s+/g, ' ').trim()),
      ['Ana López ana@example.com Patient', 'Anabel Ruiz 5551112222 Patient'],
    );
    assert.equal(await options.nth(0).getAttribute('aria-selected'), 'true');
    await page.screenshot({ path: screenshotPath('search-results') });
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await options.nth(1).getAttribute('aria-selected'), 'true');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await searchDialog().waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Ana López', level: 1 }).waitFor();
    assert.equal(new URL(page.url()).pathname, `/patients/${ana.id}`);
  });

  it('says so when nothing matches', async () => {
    await page.keyboard.press('Control+k');
    await searchDialog().waitFor();
    await focusSettlesOn('Search');
    await page.keyboard.type('zzz');
    await searchDialog().getByText('No results found for "zzz"').waitFor();
    await page.keyboard.press('Escape');
    await searchDialog().waitFor({ state: 'detached' });
  });

  it('finds people by both names in any order, without accents, and a phone by its digits', async () => {
    const cases = [
      ['romero pilar', ['Pilar Romero']],
      ['gonzalez maria', ['María González', 'María González']],
      ['DIAZ', ['Bruno Díaz']],
      ['5569535953', ['María González']],
    ];
    for (const [query, titles] of cases) {
      asked.length = 0;
      await page.keyboard.press('Control+k');
      await searchDialog().waitFor();
      await focusSettlesOn('Search');
      await page.keyboard.type(query);
      const options = searchDialog().getByRole('option');
      await options.nth(titles.length - 1).waitFor();
      // Rows for the partly typed query may still be on show: the palette has
      // settled once it shows the rows asked for, or after a generous wait.
      const showing = async () => (await options.allInnerTexts()).map((text) => text.split('\n')[0].trim());
      let shown = await showing();
      for (const end = Date.now() + 10_000; JSON.stringify(shown) !== JSON.stringify(titles) && Date.now() < end; ) {
        await new Promise((r) => setTimeout(r, 50));
        shown = await showing();
      }
      assert.deepEqual(shown, titles, query);
      // The patient search is asked for no more rows than the palette shows.
      const patientAsks = asked.filter((a) => a.command === 'search_patients');
      assert.ok(patientAsks.length > 0, query);
      for (const a of patientAsks) assert.ok(typeof a.args?.limit === 'number' && a.args.limit <= 20, JSON.stringify(a));
      // No source reads a whole table to show its five rows.
      const whole = ['get_all_patients', 'get_appointments', 'get_records', 'get_invoices', 'get_inventory_items', 'get_services'];
      assert.deepEqual(asked.filter((a) => whole.includes(a.command)), [], query);
      await page.keyboard.press('Escape');
      await searchDialog().waitFor({ state: 'detached' });
    }
  });

  it('the patient picker shows birth date and phone beside namesakes, and Enter picks a single match', async () => {
    await page.goto(new URL('/records', page.url()).href);
    const picker = page.getByRole('button', { name: 'Filter by patient' });
    await picker.click();
    const search = page.getByPlaceholder('Search patients...');
    await search.fill('gonzalez maria');
    const options = page.getByRole('listbox').getByRole('option');
    // The list answers the query a moment after typing stops: wait until it holds only the two and "All Patients".
    await options.nth(2).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[role="listbox"] [role="option"]').length === 3, null, { timeout: 10_000 });
    const texts = (await options.allInnerTexts()).map((text) => text.replace(/\s+/g, ' ').trim());
    // Namesakes come in the order of their ids, which are random: the two are compared as a set.
    assert.equal(texts[0], 'All Patients');
    assert.deepEqual(texts.slice(1).sort(), ['María González 03/04/1980 · 55 6953-5953', 'María González 12/30/1991']);
    await page.screenshot({ path: screenshotPath('patient-picker-namesakes') });
    await search.fill('romero');
    await options.nth(1).waitFor();
    await search.press('Enter');
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    assert.equal((await picker.innerText()).trim(), 'Pilar Romero');
  });

  it('runs palette actions: filtering by category, the theme switch and a new patient', async () => {
    await page.keyboard.press('Control+Shift+P');
    await palette().waitFor();
    await focusSettlesOn('Quick actions');
    assert.equal(await focusedLabel(), 'Quick actions');
    const titles = async () =>
      (await palette().getByRole('option').allInnerTexts()).map((text) => text.split('\n')[0].trim());
    const all = await titles();
    assert.ok(all.includes('Go to Patients'), all.join(', '));
    assert.ok(all.includes('New Patient'), all.join(', '));
    assert.ok(all.includes('Go to Billing'), all.join(', '));
    // The odontogram belongs to dental practices; this one is not.
    assert.ok(!all.includes('Go to Odontogram'), all.join(', '));
    await page.screenshot({ path: screenshotPath('quick-actions') });

    await page.keyboard.type('settings');
    const filtered = await titles();
    assert.ok(filtered.includes('Toggle Dark Mode'), filtered.join(', '));
    const dark = await page.evaluate(() => document.documentElement.classList.contains('dark'));
    // The filter selects the first row; move down to the theme action.
    const index = filtered.indexOf('Toggle Dark Mode');
    for (let i = 0; i < index; i += 1) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await palette().waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), !dark);
    await page.screenshot({ path: screenshotPath('patient-detail-dark') });

    await page.keyboard.press('Control+Shift+P');
    await palette().waitFor();
    await focusSettlesOn('Quick actions');
    await page.keyboard.type('nothing like this');
    await palette().getByText('No results found for "nothing like this"').waitFor();
    await page.keyboard.press('Control+a');
    await page.keyboard.type('new patient');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'New Patient' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/patients');
    assert.equal(new URL(page.url()).search, '');
    await page.keyboard.press('Escape');
  });

  it('raised no page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
