// A member of two organizations: the selection screen after sign-in, the
// database of the chosen one, and the switcher in the sidebar.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath, startCore } from './fixture.mjs';
import { invokeInPage, makeComputer, missingCloud, openSignInScreen, startCloud } from './session.mjs';

const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 20_000 };

describe('choosing between two organizations', { skip: skip ?? false }, () => {
  const account = { email: 'irene@twoclinics.test', password: 'TwoClinics7', firstName: 'Irene', lastName: 'Vidal' };
  let cloud;
  let computer;
  let core;
  let context;
  let page;
  let secondOrg;
  const pageErrors = [];

  before(async () => {
    cloud = await startCloud({ account, organization: 'Centro Médico Sur' });
    secondOrg = (await cloud.control('organizations', { name: 'Clínica Pediátrica Luna', ownerId: cloud.accountId })).id;
    computer = makeComputer();
    core = await startCore({ env: computer.env({ TALVENORA_API_BASE_URL: cloud.url }) });
    // This computer's practice is already set up; the choice is what is tested here.
    ({ context, page } = await openSignInScreen(computer, core, 'Consultorio Vidal', pageErrors));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  it('asks which organization to open after the sign-in', async () => {
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByRole('heading', { name: 'Select Organization' }).waitFor(SLOW);
    assert.equal(await page.getByRole('radio').count(), 2);
    assert.equal(await page.getByRole('button', { name: 'Continue' }).isDisabled(), true);
    const database = (await invokeInPage(page, 'get_current_database_info')).ok;
    assert.equal(database?.organization_id ?? null, null, 'an organization database is open before the choice');
    await page.screenshot({ path: screenshotPath('organization-select'), fullPage: true });
    // Work entered while no organization is open stays in the personal workspace.
    const entered = await invokeInPage(page, 'create_patient', { input: { first_name: 'Olga', last_name: 'Prieto' } });
    assert.ok(entered.ok?.id, JSON.stringify(entered));
  });

  it('opens the chosen organization and comes back to the main frame', async () => {
    await page.locator('label').filter({ hasText: 'Clínica Pediátrica Luna' }).click();
    assert.equal(await page.getByRole('radio', { name: /Clínica Pediátrica Luna/ }).isChecked(), true);
    // The window reloads once the organization's database is open.
    await Promise.all([page.waitForEvent('load', SLOW), page.getByRole('button', { name: 'Continue' }).click()]);
    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    await nav.waitFor(SLOW);
    const database = (await invokeInPage(page, 'get_current_database_info')).ok;
    assert.equal(database.organization_id, secondOrg);
    assert.equal(await page.evaluate(() => localStorage.getItem('talvenora_selected_org')), secondOrg);
    // Choosing writes the organization's name into the practice branding.
    await nav.getByText('Clínica Pediátrica Luna').first().waitFor(SLOW);
  });

  it('says that the patient entered before stays in the personal workspace, once', async () => {
    const notices = page.getByRole('region', { name: 'Notifications' });
    const notice = notices.getByRole('status').filter({ hasText: 'Your personal workspace keeps its work' });
    await notice.waitFor(SLOW);
    assert.match(
      await notice.innerText(),
      /Clínica Pediátrica Luna has a database of its own\. Your earlier work \(1 patient\) stays in the personal workspace/,
    );
    await notice.getByRole('button', { name: 'Open personal workspace' }).waitFor();
    // The specialty prompt that opens with the organization keeps clear of it.
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    await prompt.waitFor(SLOW);
    const [over, under] = [await notice.boundingBox(), await prompt.boundingBox()];
    const apart = over.y + over.height <= under.y || under.y + under.height <= over.y || over.x + over.width <= under.x || under.x + under.width <= over.x;
    assert.ok(apart, `notice ${JSON.stringify(over)} over prompt ${JSON.stringify(under)}`);
    await page.screenshot({ path: screenshotPath('organization-personal-work-stays') });
    await notice.getByRole('button', { name: 'Dismiss notification' }).click();
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor(SLOW);
    await page.waitForTimeout(1000); // a pause for the notice to come back, which it must not
    assert.equal(await notice.count(), 0);
  });

  it('asks the member for a specialty in the newly opened organization', async () => {
    const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
    await prompt.waitFor(SLOW);
    await page.keyboard.press('Escape');
    assert.equal(await prompt.isVisible(), true, 'the specialty prompt can be dismissed');
    await prompt.getByRole('combobox').selectOption('pediatrics');
    await prompt.getByLabel('License number (optional)').fill('MX-4471');
    await page.screenshot({ path: screenshotPath('specialty-prompt'), fullPage: true });
    await prompt.getByRole('button', { name: 'Continue' }).click();
    await prompt.waitFor({ state: 'detached' });
    const row = (await invokeInPage(page, 'get_member_specialty', { userId: cloud.accountId })).ok;
    assert.deepEqual(JSON.parse(row.specialties), ['pediatrics']);
    assert.equal(row.license_number, 'MX-4471');
  });

  it('switches organization from the sidebar', async () => {
    const switcher = page.getByRole('button', { name: /Clínica Pediátrica Luna/ });
    await switcher.click();
    const menu = page.getByRole('menu', { name: 'Switch to' });
    await menu.waitFor();
    assert.equal(await menu.getByRole('menuitemradio', { checked: true }).count(), 1);
    await page.screenshot({ path: screenshotPath('organization-switcher'), fullPage: true });
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await switcher.click();
    await Promise.all([page.waitForEvent('load', SLOW), menu.getByRole('menuitemradio', { name: /Centro Médico Sur/ }).click()]);
    await page.getByRole('button', { name: /Centro Médico Sur/ }).waitFor(SLOW);
    const database = (await invokeInPage(page, 'get_current_database_info')).ok;
    assert.equal(database.organization_id, cloud.organizationId);
    assert.deepEqual(pageErrors, []);
  });
});
