// The settings and organizations pages against the real core and the stand-in
// cloud service: practice branding seen in the frame, invoice defaults, the
// application log, theme and language, an access role that restricts a member,
// and switching organization.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { createKeyAtGate } from './encryptionGate.mjs';
import { answerSpecialtyQuestion, signOutThroughMenu } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const OWNER = { email: 'olga@example.com', password: 'Owner-pass-1', firstName: 'Olga', lastName: 'Ortega' };
const MEMBER = { email: 'marta@example.com', password: 'Member-pass-1', firstName: 'Marta', lastName: 'Molina' };

describe('settings and organizations against the core', { skip: skip ?? false }, () => {
  let cloud;
  let core;
  let context;
  let page;
  let dialogScript;
  const pageErrors = [];

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Norte' });
    const memberId = await cloud.addAccount(MEMBER);
    await cloud.addMember(cloud.organizationId, memberId, 'member');
    dialogScript = join(mkdtempSync(join(tmpdir(), 'talvenora-dialogs-')), 'answers.json');
    writeFileSync(dialogScript, '[]');
    core = await startCore({ env: { TALVENORA_API_BASE_URL: cloud.url, TALVENORA_DIALOG_SCRIPT: dialogScript } });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    // The practice was set up earlier on this computer: the wizard is not part of these tests.
    assert.deepEqual(await invoke('save_branding', { branding: { practice_name: 'Clínica Norte', primary_color: '#2563eb' } }), { ok: null });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
      localStorage.setItem('theme', 'light');
    });
    await signIn(OWNER);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
  });

  /** Calls a command through the page's own bridge, as the interface does. */
  async function invoke(command, args = {}) {
    return page.evaluate(
      async ({ command, args }) => {
        const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
        const bridge = await import(link.href);
        try {
          return { ok: await bridge.invoke(command, args) };
        } catch (error) {
          // A failed command rejects with a CommandError: the core's text is its raw text.
          return { error: typeof error?.raw === 'string' ? error.raw : String(error), code: error?.code };
        }
      },
      { command, args },
    );
  }

  const nav = () => page.getByRole('complementary', { name: 'Main navigation' });
  const toast = (text) =>
    page.getByRole('region', { name: /Notifications|Notificaciones/ }).getByText(text, typeof text === 'string' ? { exact: true } : {});
  const tab = (name) => page.getByRole('navigation', { name: /Settings sections|Secciones de configuración/ }).getByRole('button', { name });

  async function submitSignIn(account) {
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill(account.password);
    await page.getByRole('button', { name: 'Sign In' }).click();
  }

  async function signIn(account) {
    await submitSignIn(account);
    // The organization has two members: its first sign-in here creates the key.
    await createKeyAtGate(page, nav());
    await nav().waitFor({ timeout: 20_000 });
    await answerSpecialtyPrompt();
  }

  const answerSpecialtyPrompt = () => answerSpecialtyQuestion(page);

  const signOut = (account) => signOutThroughMenu(page, account);

  async function openSettings(tabName) {
    await page.goto(`${core.origin}/settings`);
    await page.getByRole('heading', { name: /^(Settings|Configuración)$/, level: 1 }).waitFor({ timeout: 15_000 });
    if (tabName) await tab(tabName).click();
  }

  /** Waits, as staff would, for the branding form to hold the stored values:
   *  until then its fields are closed to typing. */
  const formReady = (label) => page.getByLabel(label, { exact: true }).and(page.locator(':enabled')).waitFor({ timeout: 15_000 });

  const rootVar = (name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

  it('opens the tab the address names, and Profile for anything else', async () => {
    await page.goto(`${core.origin}/settings?tab=appearance`);
    await tab('Preferences').waitFor({ timeout: 15_000 });
    assert.equal(await tab('Preferences').getAttribute('aria-current'), 'page');
    await page.goto(`${core.origin}/settings?tab=nonsense`);
    await tab('Profile').waitFor();
    assert.equal(await tab('Profile').getAttribute('aria-current'), 'page');
    const account = page.getByRole('region', { name: 'Account' });
    await account.getByText('Olga Ortega').waitFor();
    await account.getByText('olga@example.com').waitFor();
    await account.getByText('Clínica Norte').waitFor();
    await account.getByText('owner').waitFor();
    await page.screenshot({ path: screenshotPath('settings-profile'), fullPage: true });
  });

  it('previews a colour preset across the frame, and saves it with the new practice name', async () => {
    await openSettings('Branding');
    const practice = page.getByLabel('Practice Name');
    await formReady('Practice Name');
    assert.equal(await practice.inputValue(), 'Clínica Norte');
    assert.equal(await rootVar('--color-primary-600'), '37 99 235');

    await page.getByRole('button', { name: 'Warm Rose' }).click();
    await page.getByText('Live Preview').waitFor();
    assert.equal(await rootVar('--color-primary-600'), '225 29 72');
    assert.equal(await page.getByRole('button', { name: 'Warm Rose' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByLabel('Primary Color', { exact: true }).inputValue(), '#e11d48');

    // Cancel puts the saved colours back everywhere.
    await page.getByRole('status').getByRole('button', { name: 'Cancel' }).click();
    assert.equal(await rootVar('--color-primary-600'), '37 99 235');
    assert.equal(await page.getByText('Live Preview').count(), 0);

    // Typing a preset's colours by hand highlights it.
    await page.getByLabel('Primary Color', { exact: true }).fill('#0d9488');
    await page.getByLabel('Secondary Color', { exact: true }).fill('#0F766E');
    assert.equal(await page.getByRole('button', { name: 'Medical Teal' }).getAttribute('aria-pressed'), 'true');

    await page.getByRole('button', { name: 'Warm Rose' }).click();
    await practice.fill('Clínica Sol');
    await page.getByLabel('Tagline').fill('Sonrisas sanas');
    await page.getByRole('button', { name: 'Save Changes' }).click();
    await toast('Branding saved successfully').waitFor({ timeout: 15_000 });

    // The frame shows the saved branding: sidebar name and primary colour.
    // The name's hover tooltip repeats it; the first is the name itself.
    await nav().getByText('Clínica Sol').first().waitFor();
    assert.equal(await rootVar('--color-primary-600'), '225 29 72');
    const badge = nav().locator('span[aria-hidden="true"]').filter({ hasText: /^C$/ }).first();
    assert.equal(await badge.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(225, 29, 72)');
    const stored = await invoke('get_branding');
    assert.equal(stored.ok.practice_name, 'Clínica Sol');
    assert.equal(stored.ok.tagline, 'Sonrisas sanas');
    assert.equal(stored.ok.primary_color, '#e11d48');
    assert.equal(stored.ok.card_colors.today, '#f97316');
    await page.screenshot({ path: screenshotPath('settings-branding'), fullPage: true });

    // The organization was renamed in the cloud account too.
    await page.goto(`${core.origin}/organizations`);
    await page.getByRole('heading', { name: 'Clínica Sol', level: 2 }).waitFor({ timeout: 15_000 });
  });

  it('saves invoice defaults: a negative tax rate is left unset, the currency is stored', async () => {
    await openSettings('Invoicing');
    await formReady('Tax label');
    await page.getByLabel('Tax label').fill('IVA');
    await page.getByLabel('Tax rate (%)').fill('-5');
    await page.getByLabel('Currency').selectOption('MXN');
    await page.getByLabel('Invoice footer').fill('Gracias por su preferencia');
    await page.getByLabel('Legal name').fill('Clínica Sol S.C.');
    await page.screenshot({ path: screenshotPath('settings-invoicing'), fullPage: true });
    await page.getByRole('button', { name: 'Save Changes' }).click();
    await toast('Branding saved successfully').waitFor({ timeout: 15_000 });
    const stored = (await invoke('get_branding')).ok;
    assert.equal(stored.default_tax_name, 'IVA');
    assert.equal(stored.default_tax_rate, null);
    assert.equal(stored.default_currency, 'MXN');
    assert.equal(stored.invoice_footer, 'Gracias por su preferencia');
    assert.equal(stored.fiscal_name, 'Clínica Sol S.C.');
    assert.equal(stored.practice_name, 'Clínica Sol');

    // A refused value keeps the form and names the reason.
    await page.getByLabel('Tax rate (%)').fill('150');
    await page.getByRole('button', { name: 'Save Changes' }).click();
    await toast(/^Failed to save branding: Default tax rate must be between 0 and 100/).waitFor({ timeout: 15_000 });
    assert.equal(await page.getByLabel('Tax rate (%)').inputValue(), '150');
    assert.equal((await invoke('get_branding')).ok.default_tax_rate, null);
  });

  it('shows, filters and exports the application log', async () => {
    await openSettings('Application Logs');
    const log = page.getByRole('region', { name: 'Application log' });
    await log.getByText('Application started').first().waitFor({ timeout: 15_000 });
    await log.getByRole('searchbox').fill('application started');
    await log.getByText(/^\d+ of \d+ entr(y|ies)$/).waitFor();
    const count = await log.getByText(/^\d+ of \d+ entr(y|ies)$/).textContent();
    assert.match(count, /^[1-9]\d* of \d+ entr/);
    await log.getByRole('searchbox').fill('no entry says this');
    await log.getByText('No logs match the current filters').waitFor();
    await log.getByRole('button', { name: 'Clear search' }).click();
    await page.screenshot({ path: screenshotPath('settings-logs'), fullPage: true });

    const target = join(core.root, 'exported-logs.json');
    writeFileSync(dialogScript, JSON.stringify([{ kind: 'save', result: target }]));
    await log.getByRole('button', { name: 'Export' }).click();
    await toast('Logs exported').waitFor({ timeout: 15_000 });
    assert.ok(existsSync(target));
    const exported = JSON.parse(readFileSync(target, 'utf8'));
    assert.ok(Array.isArray(exported) && exported.some((e) => e.message === 'Application started'));
  });

  it('switches the theme and the language at once', async () => {
    await openSettings('Preferences');
    await page.getByRole('button', { name: 'Dark' }).click();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
    assert.equal(await page.getByRole('button', { name: 'Dark' }).getAttribute('aria-pressed'), 'true');
    await page.getByRole('button', { name: /Spanish/ }).click();
    await page.getByRole('heading', { name: 'Configuración', level: 1 }).waitFor();
    await page.getByText('Idioma actual:').waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'es');
    assert.equal(await page.evaluate(() => localStorage.getItem('language')), 'es');
    await page.screenshot({ path: screenshotPath('settings-preferences-es-dark'), fullPage: true });
    await page.getByRole('button', { name: /Inglés/ }).click();
    await page.getByRole('button', { name: 'Light' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), false);
  });

  it('invites a member from the address that asks for it, refusing one\'s own address', async () => {
    await page.goto(`${core.origin}/organizations?action=invite`);
    const invite = page.getByRole('dialog', { name: 'Invite Member' });
    await invite.waitFor({ timeout: 15_000 });
    assert.equal(new URL(page.url()).search, '');
    await invite.getByLabel(/Email Address/).fill('  OLGA@Example.com ');
    await invite.getByRole('button', { name: 'Send Invitation' }).click();
    await invite.getByRole('alert').getByText('You are already a member of this organization and cannot invite yourself.').waitFor();
    await invite.getByLabel(/Email Address/).fill('Nuevo@Example.com');
    await invite.getByLabel('Role').selectOption({ label: 'View Only' });
    await invite.getByRole('button', { name: 'Send Invitation' }).click();
    await toast('Invitation sent').waitFor({ timeout: 15_000 });
    await toast('nuevo@example.com').waitFor();
    await invite.waitFor({ state: 'detached' });

    // The invitation waits in the pending list until it is cancelled.
    const pending = page.getByRole('region', { name: 'Pending invitations' });
    await pending.getByText(/nuevo@example\.com · View Only · Expires /).waitFor({ timeout: 15_000 });
    await pending.getByRole('button', { name: 'Cancel invitation: nuevo@example.com' }).click();
    await page.getByRole('alertdialog', { name: 'Cancel Invitation' }).getByRole('button', { name: 'Yes' }).click();
    await toast('Invitation to nuevo@example.com cancelled').waitFor({ timeout: 15_000 });
    await pending.waitFor({ state: 'detached' });
  });

  it('creates an access role and gives it to a member through their staff record', async () => {
    await page.goto(`${core.origin}/organizations`);
    const roles = page.getByRole('region', { name: 'Access roles' });
    await roles.waitFor({ timeout: 15_000 });
    await roles.getByRole('button', { name: 'Create Role' }).click();
    const editor = page.getByRole('dialog', { name: 'Create Role' });
    await editor.getByLabel('Role Name').fill('Hygienist');
    await editor.getByLabel('Patients: View').check();
    await editor.getByRole('button', { name: 'Save' }).click();
    await toast('Role created successfully').waitFor();
    const role = roles.getByRole('listitem').filter({ hasText: 'Hygienist' });
    await role.getByText('1 permissions').waitFor();

    // The member's row comes from the cloud organization; editing it creates their staff record.
    const people = page.getByRole('region', { name: 'People' });
    const row = people.getByRole('row').filter({ hasText: MEMBER.email });
    await row.waitFor({ timeout: 15_000 });
    await row.getByRole('button', { name: 'Edit' }).click();
    const person = page.getByRole('dialog', { name: 'Edit person' });
    assert.equal(await person.getByLabel('First Name').inputValue(), 'Marta');
    assert.equal(await person.getByLabel('Last Name').inputValue(), 'Molina');
    await person.getByLabel('Position').selectOption({ label: 'Other (custom)...' });
    await person.getByPlaceholder('Custom role').fill('Hygienist');
    await page.screenshot({ path: screenshotPath('organizations-person-editor'), fullPage: true });
    await person.getByRole('button', { name: 'Save' }).click();
    await toast('Saved').waitFor();
    await person.waitFor({ state: 'detached' });
    await row.getByRole('cell', { name: 'Hygienist' }).waitFor();
    const staff = (await invoke('get_staff_members')).ok;
    assert.deepEqual(
      staff.map((s) => [s.first_name, s.last_name, s.email, s.role]),
      [['Marta', 'Molina', MEMBER.email, 'Hygienist']],
    );
    await page.screenshot({ path: screenshotPath('organizations'), fullPage: true });
  });

  it('refuses the restricted member with the permission sentence, in English and in Spanish', async () => {
    await signOut(OWNER);
    await signIn(MEMBER);
    // The core holds the member to the role of their position once the
    // member's sign-in has reached it and the organization's database is open;
    // the interface gets there a moment after the frame appears.
    const restricted = async (ms) => {
      const deadline = Date.now() + ms;
      for (;;) {
        const permissions = (await invoke('get_my_permissions')).ok;
        if (Array.isArray(permissions) || Date.now() > deadline) return permissions;
        await page.waitForTimeout(250);
      }
    };
    const permissions = await restricted(15_000);
    assert.deepEqual(permissions, ['patients:view']);
    await openSettings('Branding');
    await formReady('Tagline');
    await page.getByLabel('Tagline').fill('Un cambio que no se guarda');
    await page.getByRole('button', { name: 'Save Changes' }).click();
    await toast(
      'Failed to save branding: Your access role does not allow this (Settings: Manage). If you need it, ask an owner or an administrator of this practice to change your role.',
    ).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('settings-refused'), fullPage: true });
    // Read, the English notice is put away before the page turns Spanish.
    await page.getByRole('button', { name: 'Dismiss notification' }).first().click();

    await tab('Preferences').click();
    await page.getByRole('button', { name: /Spanish/ }).click();
    await tab('Identidad').click();
    await page.getByLabel('Lema').fill('Otro cambio');
    await page.getByRole('button', { name: 'Guardar cambios' }).click();
    await toast(
      'No se pudo guardar la identidad: Su rol de acceso no le permite hacer esto (Configuración: administrar). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.',
    ).waitFor({ timeout: 15_000 });
    assert.equal((await invoke('get_branding')).ok.tagline, 'Sonrisas sanas');
    await page.screenshot({ path: screenshotPath('settings-refused-es'), fullPage: true });
    await tab('Preferencias').click();
    await page.getByRole('button', { name: /Inglés/ }).click();
    await signOut(MEMBER);
  });

  it('switches to another organization', async () => {
    await cloud.addOrganization('Clínica Sur', cloud.accountId);
    await submitSignIn(OWNER);
    // With two organizations and none chosen on this computer, the choice comes first.
    await page.getByRole('heading', { name: 'Select Organization' }).waitFor({ timeout: 20_000 });
    await page.getByText('Clínica Sol', { exact: true }).click();
    // The choice reloads the window on the chosen organization's database.
    await Promise.all([page.waitForEvent('load', { timeout: 20_000 }), page.getByRole('button', { name: 'Continue' }).click()]);
    await nav().waitFor({ timeout: 20_000 });
    await answerSpecialtyPrompt();
    const switcher = nav().getByRole('button', { name: /Clínica Sol/ });
    await switcher.waitFor({ timeout: 15_000 });
    await switcher.click();
    // Choosing another organization reloads the window on its database.
    await Promise.all([
      page.waitForEvent('load', { timeout: 20_000 }),
      page.getByRole('menuitemradio', { name: /Clínica Sur/ }).click(),
    ]);
    await nav().getByRole('button', { name: /Clínica Sur/ }).waitFor({ timeout: 20_000 });
    await answerSpecialtyPrompt();
    await openSettings('Profile');
    await page.getByRole('region', { name: 'Account' }).getByText('Clínica Sur').waitFor();
    await page.goto(`${core.origin}/organizations`);
    await page.getByRole('heading', { name: 'Clínica Sur', level: 2 }).waitFor({ timeout: 15_000 });
    // The new organization's database holds none of the first one's staff.
    assert.deepEqual((await invoke('get_staff_members')).ok, []);
    await page.screenshot({ path: screenshotPath('organizations-switched'), fullPage: true });
  });

  it('raised no uncaught page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
