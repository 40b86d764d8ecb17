// What a person meets in ordinary use against the real core: notices that
// never lie over a button, a long practice name readable in the sidebar,
// and an application log free of errors nobody caused.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { controlsUnderNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();
const LONG_NAME = 'Clínica Dental Sol y Mar de la Bahía de Banderas';

/** The names of the visible, enabled controls of the scope (buttons, links
 *  and fields) that a click at their centre would not reach, because
 *  something else lies on top. */
async function coveredButtons(page, scope = 'body') {
  return page.evaluate((selector) => {
    const covered = [];
    for (const button of document.querySelector(selector).querySelectorAll('button, a[href], input, select, textarea')) {
      if (button.disabled || button.closest('[role="region"]')) continue;
      if (!button.checkVisibility({ checkVisibilityCSS: true, contentVisibilityAuto: true })) continue;
      const box = button.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || box.bottom < 0 || box.top > window.innerHeight) continue;
      // Only the part on show in its own scrolling box counts: wholly
      // scrolled out of it, a control is not covered.
      let [top, bottom] = [Math.max(box.top, 0), Math.min(box.bottom, window.innerHeight)];
      for (let el = button.parentElement; el && el !== document.body; el = el.parentElement) {
        if (getComputedStyle(el).overflowY === 'visible') continue;
        const view = el.getBoundingClientRect();
        [top, bottom] = [Math.max(top, view.top), Math.min(bottom, view.bottom)];
      }
      if (bottom <= top) continue;
      const hit = document.elementFromPoint(box.left + box.width / 2, (top + bottom) / 2);
      if (!hit || !button.contains(hit)) covered.push((button.getAttribute('aria-label') || button.textContent || button.id || button.tagName).trim());
    }
    return covered;
  }, scope);
}

/** Log entries of level error the interface has kept so far. */
async function loggedErrors(page) {
  const entries = await page.evaluate(() => JSON.parse(localStorage.getItem('talvenora_logs') ?? '[]'));
  return entries.filter((e) => e.level === 'error').map((e) => `${e.message} ${JSON.stringify(e.data ?? '')}`);
}

describe('ordinary use', { skip: skip ?? false }, () => {
  let run;
  let page;

  const called = new Set();

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    // Every command the page calls from here on, the start of the layout included.
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/')) called.add(decodeURIComponent(path.slice(5)));
    });
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');
  const notices = () => page.getByRole('region', { name: /^(Notifications|Notificaciones)$/ });

  it('leaves every button of the new-patient form usable while a notice shows', async () => {
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Patients' }).click();
    for (const [first, last] of [
      ['Ana', 'Muñoz'],
      ['Ángel', 'Ruiz'],
    ]) {
      await page.getByRole('button', { name: 'Add Patient' }).first().click();
      await dialog().getByLabel('First Name').fill(first);
      await dialog().getByLabel('Last Name').fill(last);
      await dialog().getByRole('button', { name: 'Create' }).click();
      await dialog().waitFor({ state: 'detached' });
    }
    // The next patient, at once, while both notices still show.
    await page.getByRole('button', { name: 'Add Patient' }).first().click();
    await dialog().getByRole('button', { name: 'Create' }).click();
    await notices().getByText('Validation error').waitFor();
    assert.equal(await notices().getByRole('status').count(), 3);
    await page.screenshot({ path: screenshotPath('notice-over-new-patient-form') });
    assert.deepEqual(await coveredButtons(page, '[role="dialog"]'), []);
    assert.deepEqual(await controlsUnderNotices(notices()), []);
    // At 200 % zoom the frame gives up body height to the notices; its
    // title bar and its actions stay whole and clear of them.
    await page.setViewportSize({ width: 640, height: 400 });
    await page.screenshot({ path: screenshotPath('notice-over-new-patient-form-zoom200') });
    assert.deepEqual(await coveredButtons(page, '[role="dialog"]'), []);
    assert.deepEqual(await controlsUnderNotices(notices()), []);
    for (const name of ['Close', 'Cancel', 'Create']) {
      const box = await dialog().getByRole('button', { name, exact: true }).boundingBox();
      assert.ok(box && box.y >= 0 && box.y + box.height <= 400, `${name} ${JSON.stringify(box)}`);
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });

  it('finds capital accented letters in the patients search and the global search', async () => {
    const search = page.getByRole('searchbox', { name: 'Search patients' });
    await search.fill('MUÑOZ');
    await page.getByRole('link', { name: 'Ángel Ruiz', exact: true }).waitFor({ state: 'detached' });
    await page.getByRole('link', { name: 'Ana Muñoz', exact: true }).waitFor();
    await search.fill('');
    await page.getByRole('button', { name: /Search\.\.\./ }).click();
    const palette = page.getByRole('dialog', { name: 'Search' }).getByRole('combobox', { name: 'Search' });
    await palette.fill('ÁNGEL');
    await page.getByRole('option', { name: /Ángel Ruiz/ }).waitFor();
    // Accents are ignored both ways: the name typed without its accent finds it too.
    await palette.fill('angel');
    await page.getByRole('option', { name: /Ángel Ruiz/ }).waitFor();
    await palette.fill('angeles');
    await page.getByText('No results found for "angeles"').waitFor();
    await page.keyboard.press('Escape');
  });

  it('schedules a follow-up', async () => {
    await page.getByRole('link', { name: 'Ana Muñoz', exact: true }).click();
    await page.getByRole('tab', { name: 'Follow-ups' }).click();
    await page.getByRole('button', { name: 'New follow-up' }).click();
    await page.getByLabel('Reason').fill('Control');
    await page.getByLabel('Due').fill('2030-05-01T09:30');
    await page.getByRole('button', { name: 'Save' }).click();
    await notices().getByText('Follow-up scheduled').waitFor();
  });

  it('leaves Save Changes and every branding control usable after saves, and shows the whole practice name', async () => {
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Branding' }).click();
    await page.getByLabel('Practice Name').fill(LONG_NAME);
    for (const tagline of ['Sonrisas', 'Sonrisas sanas', 'Sonrisas sanas siempre']) {
      await page.getByLabel('Tagline').fill(tagline);
      await page.getByRole('button', { name: 'Save Changes' }).click();
      await notices().getByText('Branding saved successfully').first().waitFor({ timeout: 15_000 });
    }
    // Saved three times, said once.
    assert.equal(await notices().getByText('Branding saved successfully').count(), 1);
    await page.getByLabel('Tagline').fill('Sonrisas sanas, siempre');
    await page.getByRole('button', { name: 'Save Changes' }).scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('notice-over-branding') });
    assert.deepEqual(await coveredButtons(page), []);
    assert.deepEqual(await controlsUnderNotices(notices()), []);
    await page.getByRole('button', { name: 'Save Changes' }).click();

    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    const name = nav.getByText(LONG_NAME, { exact: true });
    assert.ok(await name.evaluate((el) => el.scrollWidth > el.clientWidth), 'the name should be too long for the sidebar');
    // The whole name is drawn beside it on focus and on hover.
    const tip = () =>
      name.evaluate((el) => {
        const after = getComputedStyle(el.parentElement, '::after');
        return after.display === 'none' ? null : { content: after.content, width: Number.parseFloat(after.width) };
      });
    assert.equal(await tip(), null);
    await name.focus();
    const shown = await tip();
    assert.equal(shown?.content, JSON.stringify(LONG_NAME));
    const left = await name.evaluate((el) => el.getBoundingClientRect().left);
    assert.ok(left + shown.width <= 1280, JSON.stringify(shown));
    await page.screenshot({ path: screenshotPath('sidebar-long-name') });
    await name.blur();
    assert.equal(await tip(), null);
    await name.hover();
    assert.equal((await tip())?.content, JSON.stringify(LONG_NAME));
  });

  it('keeps a notice off every control of a scrolled page, in Spanish and in English, at 1280x800 and in the smallest window', async () => {
    const languages = [
      { code: 'es', preferences: 'Preferences', choose: /Spanish/, settings: 'Configuración', branding: 'Identidad', tagline: 'Lema', save: 'Guardar cambios', saved: 'Identidad guardada correctamente' },
      { code: 'en', preferences: 'Preferencias', choose: /Inglés/, settings: 'Settings', branding: 'Branding', tagline: 'Tagline', save: 'Save Changes', saved: 'Branding saved successfully' },
    ];
    for (const l of languages) {
      await page.getByRole('button', { name: l.preferences, exact: true }).click();
      await page.getByRole('button', { name: l.choose }).click();
      await page.getByRole('heading', { name: l.settings, level: 1 }).waitFor();
      await page.getByRole('button', { name: l.branding, exact: true }).click();
      // The earlier notices, in the other language, are read and closed.
      const close = notices().getByRole('button', { name: /^(Dismiss notification|Descartar notificación)$/ });
      // (One may leave by itself meanwhile.)
      while ((await close.count()) > 0) await close.first().click({ timeout: 2_000 }).catch(() => {});
      // The window full of the form's fields and buttons: scrolled to the
      // middle of it, then, in the smallest window, to its Save button.
      for (const [size, control, block] of [
        [{ width: 1280, height: 800 }, page.getByLabel(l.tagline), 'center'],
        [{ width: 1024, height: 700 }, page.getByRole('button', { name: l.save }), 'end'],
      ]) {
        await page.setViewportSize(size);
        await page.getByLabel(l.tagline).fill(`Sonrisas ${size.width}`);
        await control.evaluate((el, where) => el.scrollIntoView({ block: where }), block);
        await page.getByRole('button', { name: l.save }).click();
        const notice = notices().getByRole('status').filter({ hasText: l.saved });
        await notice.waitFor({ timeout: 15_000 });
        await notice.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)));
        assert.ok(await page.evaluate(() => document.querySelector('main').getBoundingClientRect().top < 0 || document.querySelector('main').scrollTop > 0), 'the page is not scrolled');
        await page.screenshot({ path: screenshotPath(`notice-scrolled-page-${l.code}-${size.width}x${size.height}`) });
        assert.deepEqual(await controlsUnderNotices(notices()), [], `${l.code} ${size.width}x${size.height}`);
        // The page ends above the notices; the button just pressed stays in sight.
        const [saveBox, pageBox] = [await page.getByRole('button', { name: l.save }).boundingBox(), await page.locator('main').boundingBox()];
        assert.ok(saveBox.y >= pageBox.y && saveBox.y + saveBox.height <= pageBox.y + pageBox.height, `${JSON.stringify(saveBox)} out of ${JSON.stringify(pageBox)}`);
        await notice.getByRole('button').click();
        await notice.waitFor({ state: 'detached' });
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('switches theme and language, and has logged no error along the way', async () => {
    await page.getByRole('button', { name: 'Preferences' }).click();
    await page.getByRole('button', { name: 'Dark' }).click();
    await page.getByRole('button', { name: /Spanish/ }).click();
    await page.getByRole('heading', { name: 'Configuración', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Claro' }).click();
    await page.getByRole('button', { name: /Inglés/ }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    assert.deepEqual(await loggedErrors(page), []);
    // The page called no command this build lacks.
    const present = await page.evaluate(
      async () => (await (await fetch('/ipc', { headers: { 'X-Talvenora-Token': localStorage.getItem('talvenora_bridge_token') } })).json()).ok,
    );
    assert.ok(called.has('get_patients_page') && called.has('save_branding'), [...called].join(' '));
    assert.deepEqual(
      [...called].filter((name) => !name.startsWith('plugin:') && !present.includes(name)),
      [],
    );
    // Nor does the core's own copy of the log hold one.
    await page.waitForTimeout(1500);
    const saved = await invokeInPage(page, 'load_app_logs', {});
    assert.ok(saved.length > 0, 'the core holds no copy of the log');
    assert.deepEqual(
      saved.filter((e) => e.level === 'error').map((e) => e.message),
      [],
    );
  });
});
