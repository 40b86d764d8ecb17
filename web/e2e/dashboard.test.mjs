// The dashboard against the real core after sample data: the boards show the
// practice's figures, the member hides, resizes and reorders boards (by the
// customise dialog, the board menu and the keyboard) and the layout survives
// a reload; the page reads in Spanish.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { animationsSettled, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, PRACTICE, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('dashboard against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];
  const board = (title) => page.locator('section[data-board]').filter({ has: page.getByRole('heading', { name: title, exact: true, level: 2 }) });
  const storedLayout = () => page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), `talvenora_dashboard_layout_v1:${run.cloud.accountId}`);
  const shownBoards = () => page.locator('section[data-board]').evaluateAll((nodes) => nodes.map((n) => n.getAttribute('data-board')));
  /** How far the monthly trends table, put in the narrowest board shown,
   *  runs past that board's width (0: it fits with no sideways scroll). */
  const trendsOverrun = () =>
    page.evaluate(() => {
      const table = document.querySelector('section[data-board="monthlyTrends"] table');
      const narrowest = [...document.querySelectorAll('section[data-board]')].sort((a, b) => a.clientWidth - b.clientWidth)[0];
      const host = table.parentElement.cloneNode(false);
      host.appendChild(table.cloneNode(true));
      narrowest.appendChild(host);
      const overrun = host.scrollWidth - host.clientWidth;
      host.remove();
      return overrun;
    });

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
  });

  after(async () => {
    await run?.stop();
  });

  it('shows a new practice its getting-started checklist at the top', async () => {
    await page.goto(new URL('/', page.url()).href);
    await page.getByRole('heading', { name: `Welcome to ${PRACTICE}`, level: 1 }).waitFor({ timeout: 20_000 });
    const checklist = page.getByRole('region', { name: 'Set up your practice' });
    await checklist.waitFor({ timeout: 15_000 });
    await checklist.getByRole('link', { name: 'Start: Add your services and prices' }).waitFor();
    await page.screenshot({ path: screenshotPath('dashboard-new-practice'), fullPage: true });
    await invokeInPage(page, 'create_sample_data', {});
    await page.evaluate(() => localStorage.setItem('talvenora_getting_started_complete', 'true'));
    await page.reload();
  });

  it('greets the practice and shows the sample figures on every board', async () => {
    await page.getByRole('heading', { name: `Welcome to ${PRACTICE}`, level: 1 }).waitFor({ timeout: 20_000 });
    await page.getByTestId('kpi-totalPatients').waitFor();
    const patients = await invokeInPage(page, 'get_all_patients', {});
    assert.match(await page.getByTestId('kpi-totalPatients').innerText(), new RegExp(`\\b${patients.length}\\b`));
    assert.equal((await shownBoards()).length, 16);
    assert.equal(await page.getByText('Some dashboard sections failed to load').count(), 0);
    await board('Financial Insights').getByText('vs last month').first().waitFor();
    await board('Quick Actions').getByRole('link', { name: 'New Patient' }).waitFor();
    await board('Top Patients by Visits').getByRole('button', { name: 'About this board: Top Patients by Visits' }).click();
    await page.getByRole('dialog', { name: 'Top Patients by Visits' }).getByText('Patients with the most completed appointments.').waitFor();
    await page.keyboard.press('Escape');
    await page.screenshot({ path: screenshotPath('dashboard'), fullPage: true });
    assert.equal(await trendsOverrun(), 0, 'the monthly trends fit a board one column wide at 1280 px');
  });

  it('keeps the widest key-stat figures inside their cards at 1280 x 800 and at 200 % zoom', async () => {
    // Every card gets a clone beside it holding the widest amounts a practice
    // shows; the clones take grid cells like the cards and go once measured.
    // A card reads: its label, its figure, its small print.
    const widest = ['MX$9,999,999.99', '-MX$9,999,999.99', '9.999.999,99 US$', 'CA$9,999,999.99'];
    const overflowing = () =>
      page.evaluate((figures) => {
        const cards = [...document.querySelectorAll('[data-testid^="kpi-"]')];
        const grid = cards[0].parentElement;
        const clones = figures.map((figure, i) => {
          const clone = cards[i % cards.length].cloneNode(true);
          clone.removeAttribute('data-testid');
          clone.children[1].textContent = figure;
          grid.appendChild(clone);
          return clone;
        });
        const bad = [];
        for (const card of [...cards, ...clones]) {
          const value = card.children[1];
          const box = card.getBoundingClientRect();
          if (value.scrollWidth > value.clientWidth + 0.5 || card.scrollWidth > card.clientWidth + 0.5 || box.right > document.documentElement.clientWidth + 0.5)
            bad.push(`${value.textContent} (${value.scrollWidth} in ${value.clientWidth})`);
        }
        for (const clone of clones) clone.remove();
        return bad;
      }, widest);
    for (const [width, height, name] of [[1280, 800, 'dashboard-kpis-1280'], [640, 400, 'dashboard-kpis-zoom200']]) {
      await page.setViewportSize({ width, height });
      await page.getByTestId('kpi-totalPatients').waitFor();
      assert.deepEqual(await overflowing(), [], `at ${width} x ${height}`);
      await page.getByTestId('kpi-totalPatients').screenshot({ path: screenshotPath(name) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('hides boards and key stats from the customise dialog, keeping at least one stat', async () => {
    await page.getByRole('button', { name: 'Customize dashboard' }).click();
    const dialog = page.getByRole('dialog', { name: 'Customize dashboard' });
    await dialog.getByRole('checkbox', { name: 'Quick Actions' }).uncheck();
    for (const stat of ['Today', 'This week', 'Completed', 'Revenue', 'Net profit']) await dialog.getByRole('checkbox', { name: stat, exact: true }).uncheck();
    const last = dialog.getByRole('checkbox', { name: 'Total patients' });
    assert.equal(await last.isChecked(), true);
    assert.equal(await last.isDisabled(), true);
    await page.screenshot({ path: screenshotPath('dashboard-customize'), fullPage: true });
    await dialog.getByRole('button', { name: 'Close' }).click();
    assert.equal(await board('Quick Actions').count(), 0);
    assert.equal(await page.getByTestId('kpi-today').count(), 0);
    const layout = await storedLayout();
    assert.deepEqual(layout.hidden, ['quickActions']);
    assert.deepEqual(layout.options.kpis, ['totalPatients']);
  });

  it('resizes and hides a board from its menu and reorders boards from the keyboard', async () => {
    const target = board('Monthly Trends (6 Months)');
    await target.getByRole('button', { name: 'Board options: Monthly Trends (6 Months)' }).click();
    await page.getByRole('dialog', { name: 'Board options: Monthly Trends (6 Months)' }).getByRole('button', { name: '2', exact: true }).click();
    await board('Top Materials Used').getByRole('button', { name: 'Board options: Top Materials Used' }).click();
    await page.getByRole('dialog', { name: 'Board options: Top Materials Used' }).getByRole('button', { name: 'Hide' }).click();
    assert.equal(await board('Top Materials Used').count(), 0);

    const before = await shownBoards();
    const moved = before[3];
    const onto = before[2];
    const handle = page.locator(`section[data-board="${moved}"]`).getByRole('button', { name: /^Drag to reorder/ });
    await handle.focus();
    // Picked up with Space, carried one row up, put down with Space.
    await page.keyboard.press('Space');
    await page.locator(`section[data-board="${moved}"] button[aria-pressed="true"][aria-label^="Drag to reorder"]`).waitFor();
    await page.keyboard.press('ArrowUp');
    // The board is put down once the drag is over another board's place, as the
    // drag's live region tells a screen reader (at pick-up it is over its own).
    const overAnother = new RegExp(`Draggable item ${moved} was moved over droppable area (?!${moved}\\.)`);
    await page.getByRole('status').filter({ hasText: overAnother }).waitFor({ state: 'attached' });
    await page.keyboard.press('Space');
    await page.waitForFunction(([m, o]) => {
      const ids = [...document.querySelectorAll('section[data-board]')].map((n) => n.getAttribute('data-board'));
      return ids.indexOf(m) < ids.indexOf(o);
    }, [moved, onto]);
    const layout = await storedLayout();
    assert.ok(layout.order.indexOf(moved) < layout.order.indexOf(onto), `${moved} now comes before ${onto}`);
    assert.equal(layout.colSpans.monthlyTrends, 2);
    await animationsSettled(page); // the dropped board's flight back into the grid
    await page.screenshot({ path: screenshotPath('dashboard-arranged'), fullPage: true });
  });

  it('keeps the layout across a reload and reads in Spanish', async () => {
    const arranged = await shownBoards();
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('heading', { name: `Bienvenido a ${PRACTICE}`, level: 1 }).waitFor({ timeout: 20_000 });
    assert.deepEqual(await shownBoards(), arranged);
    assert.equal(await page.getByTestId('kpi-today').count(), 0);
    await page.getByText('Análisis financiero', { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('dashboard-es'), fullPage: true });
    assert.equal(await trendsOverrun(), 0, 'the monthly trends fit a board one column wide at 1280 px in Spanish');
    assert.deepEqual(pageErrors, []);
  });
});
