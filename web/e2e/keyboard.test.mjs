// Every control of the patients, chart, settings and organizations pages and
// of the search dialogs can be reached with the Tab key (arrow-driven lists
// and tab strips with their own keys), and nothing that looks clickable is
// out of the keyboard's reach.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

/** Tabs through the open modal dialog (or the whole page when none is open)
 *  and answers the controls Tab never reached and the pointer-cursor elements
 *  that cannot take the focus, each described for the failure message. */
async function keyboardGaps(page) {
  const count = await page.evaluate(() => {
    const dialogs = document.querySelectorAll('[role="dialog"][aria-modal="true"], [role="alertdialog"]');
    const root = dialogs.length ? dialogs[dialogs.length - 1] : document.body;
    const describe = (el) =>
      `${el.tagName.toLowerCase()}${el.getAttribute('role') ? `[role=${el.getAttribute('role')}]` : ''} "${(
        el.getAttribute('aria-label') ||
        el.textContent ||
        el.getAttribute('placeholder') ||
        el.id ||
        ''
      )
        .trim()
        .slice(0, 40)}"`;
    const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden' && !el.closest('[inert]');
    const controls = [...root.querySelectorAll('a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]')].filter(
      (el) => visible(el) && !el.disabled && el.tabIndex >= 0,
    );
    // A radio group takes one Tab stop: its checked button, else its first.
    const groups = new Map();
    const wanted = controls.filter((el) => {
      if (el.type !== 'radio' || !el.name) return true;
      if (!groups.has(el.name)) groups.set(el.name, [...root.querySelectorAll(`input[type="radio"][name="${CSS.escape(el.name)}"]`)]);
      const group = groups.get(el.name);
      return el === (group.find((r) => r.checked) ?? group[0]);
    });
    document.querySelectorAll('[data-kb]').forEach((el) => el.removeAttribute('data-kb'));
    wanted.forEach((el, i) => {
      el.setAttribute('data-kb', String(i));
      el.setAttribute('data-kb-what', describe(el));
    });
    // What a click on it reaches from the keyboard too: a control, a label,
    // an arrow-driven option, or an element in the Tab order.
    const interactive = (el) =>
      el.matches('a[href], button, input, select, textarea, summary, label, [role="option"]') ||
      (el.hasAttribute('tabindex') && el.tabIndex >= 0);
    const withinInteractive = (el) => {
      for (let node = el; node && node !== root.parentElement; node = node.parentElement) if (interactive(node)) return true;
      return [...el.querySelectorAll('*')].some(interactive);
    };
    window.__kbStray = [...root.querySelectorAll('*')]
      .filter((el) => visible(el) && getComputedStyle(el).cursor === 'pointer' && !withinInteractive(el))
      .map(describe);
    window.__kbSeen = new Set();
    if (!window.__kbListening) {
      window.__kbListening = true;
      document.addEventListener('focusin', (e) => {
        const mark = e.target?.getAttribute?.('data-kb');
        if (mark !== null && mark !== undefined) window.__kbSeen.add(mark);
      });
    }
    const active = document.activeElement;
    if (active?.getAttribute?.('data-kb') != null) window.__kbSeen.add(active.getAttribute('data-kb'));
    return wanted.length;
  });
  // Date and time fields take several presses (one per part); the loop wraps.
  for (let i = 0; i < count * 4 + 20; i += 1) await page.keyboard.press('Tab');
  return page.evaluate(() => {
    const missed = [...document.querySelectorAll('[data-kb]')]
      .filter((el) => !window.__kbSeen.has(el.getAttribute('data-kb')))
      .map((el) => el.getAttribute('data-kb-what'));
    return { missed, stray: window.__kbStray };
  });
}

async function assertReachable(page, where) {
  const gaps = await keyboardGaps(page);
  assert.deepEqual(gaps, { missed: [], stray: [] }, `keyboard gaps on ${where}`);
}

describe('keyboard reach of every control', { skip: skip ?? false }, () => {
  let run;
  let page;
  const pageErrors = [];
  let patientId;

  before(async () => {
    run = await startSignedIn();
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const created = await invokeInPage(page, 'create_patient', {
      input: { first_name: 'Ana', last_name: 'López', email: 'ana@example.com', allergies: 'Latex' },
    });
    patientId = created.id;
    await invokeInPage(page, 'create_patient_followup', {
      input: {
        patient_id: patientId,
        appointment_id: null,
        treatment_template_id: null,
        reason: 'Post-op check',
        notes: null,
        channel: 'phone',
        due_at: '2030-05-01T09:30:00',
        assigned_to_staff_id: null,
      },
    });
  });

  after(async () => {
    await run?.stop();
  });

  const dialog = () => page.getByRole('dialog');

  it('reaches the patients list, the patient form and its delete confirmation', async () => {
    await page.getByRole('complementary', { name: 'Main navigation' }).getByRole('link', { name: 'Patients' }).click();
    await page.getByRole('link', { name: 'Ana López', exact: true }).waitFor({ timeout: 15_000 });
    await assertReachable(page, 'the patients list');

    // The form opened, filled and sent from the keyboard alone.
    await page.getByRole('button', { name: 'Add Patient' }).focus();
    await page.keyboard.press('Enter');
    await dialog().getByRole('heading', { name: 'New Patient' }).waitFor();
    await dialog().getByText('Fiscal data (CFDI)').click();
    await dialog().getByRole('button', { name: 'Add ID' }).click();
    await assertReachable(page, 'the patient form');
    await dialog().getByLabel('First Name').focus();
    await page.keyboard.type('Bruno');
    await page.keyboard.press('Tab');
    await page.keyboard.type('Díaz');
    await page.keyboard.press('Enter');
    await dialog().waitFor({ state: 'detached' });
    await page.getByRole('link', { name: 'Bruno Díaz', exact: true }).waitFor();

    await page.getByRole('button', { name: 'Delete Bruno Díaz' }).focus();
    await page.keyboard.press('Enter');
    await page.getByRole('alertdialog').waitFor();
    await assertReachable(page, 'the delete confirmation');
    await page.keyboard.press('Escape');
    await page.getByRole('alertdialog').waitFor({ state: 'detached' });
  });

  it('reaches every tab of the chart and the follow-up forms', async () => {
    await page.goto(new URL(`/patients/${patientId}`, page.url()).href);
    await page.getByRole('heading', { name: 'Ana López', level: 1 }).waitFor({ timeout: 15_000 });
    await assertReachable(page, 'the chart overview');
    await page.getByRole('tab', { name: 'Overview' }).focus();
    await page.keyboard.press('End');
    await page.getByRole('heading', { name: 'Open (1)' }).waitFor();
    await page.getByRole('button', { name: 'New follow-up' }).focus();
    await page.keyboard.press('Enter');
    await page.getByLabel('Reason').waitFor();
    await assertReachable(page, 'the follow-ups tab with the new follow-up form');
    await page.getByRole('button', { name: 'Mark complete' }).focus();
    await page.keyboard.press('Enter');
    await page.getByPlaceholder('What happened on the call?').waitFor();
    await assertReachable(page, 'the follow-up outcome box');
  });

  it('reaches every settings tab, the colour picker included', async () => {
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor({ timeout: 15_000 });
    for (const tab of ['Profile', 'Preferences', 'Branding', 'Invoicing', 'Application Logs']) {
      await page.getByRole('button', { name: tab, exact: true }).focus();
      await page.keyboard.press('Enter');
      assert.equal(await page.getByRole('button', { name: tab, exact: true }).getAttribute('aria-current'), 'page');
      await assertReachable(page, `the ${tab} tab`);
    }
    await page.getByRole('button', { name: 'Branding', exact: true }).click();
    const swatch = page.getByRole('button', { name: 'Choose a color: Primary Color' });
    await swatch.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Primary Color' }).waitFor();
    await assertReachable(page, 'the colour picker');
    // The picker's own controls move the colour with the arrow keys.
    const before = await page.getByRole('textbox', { name: 'Primary Color', exact: true }).inputValue();
    await page.getByRole('dialog', { name: 'Primary Color' }).getByRole('slider').first().focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    assert.notEqual(await page.getByRole('textbox', { name: 'Primary Color', exact: true }).inputValue(), before);
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Primary Color' }).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Cancel' }).first().click();
  });

  it('reaches the organizations page and its dialogs', async () => {
    await page.getByRole('link', { name: 'Organizations' }).click();
    await page.getByRole('heading', { name: 'Access roles' }).waitFor({ timeout: 15_000 });
    await page.getByRole('button', { name: 'Edit', exact: true }).first().waitFor();
    await assertReachable(page, 'the organizations page');
    for (const [button, title] of [
      ['Invite Member', 'Invite Member'],
      ['Create Role', 'Create Role'],
    ]) {
      await page.getByRole('button', { name: button }).first().focus();
      await page.keyboard.press('Enter');
      await dialog().getByRole('heading', { name: title }).waitFor();
      await assertReachable(page, `the ${title} dialog`);
      await page.keyboard.press('Escape');
      await dialog().waitFor({ state: 'detached' });
    }
    await page.getByRole('row').nth(1).getByRole('button', { name: 'Edit', exact: true }).focus();
    await page.keyboard.press('Enter');
    await dialog().getByRole('heading', { name: 'Edit person' }).waitFor();
    await assertReachable(page, 'the person editor');
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });

  it('reaches the search results and the quick actions', async () => {
    await page.keyboard.press('Control+k');
    await page.getByRole('dialog', { name: 'Search' }).waitFor();
    await page.keyboard.type('ana');
    await page.getByRole('option').first().waitFor();
    await assertReachable(page, 'the global search');
    await page.keyboard.press('Escape');
    await page.keyboard.press('Control+Shift+P');
    await page.getByRole('dialog', { name: 'Quick actions' }).waitFor();
    await assertReachable(page, 'the quick actions palette');
    await page.keyboard.press('Escape');
  });

  it('raised no page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
