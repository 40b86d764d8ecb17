// A new user against the real core and the stand-in cloud service: signing
// in (a new account in Spanish, the browser hand-off in English), the
// first-run set-up through to a practice ready to use, and the main frame.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { animationsSettled, controlsUnderNotices, missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { invokeInPage, launchAgain, makeComputer, missingCloud, pageStorageText, startCloud } from './session.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

/** Log entries of level error the interface has kept so far. */
async function loggedErrors(page) {
  const entries = await page.evaluate(() => JSON.parse(localStorage.getItem('talvenora_logs') ?? '[]'));
  return entries.filter((e) => e.level === 'error').map((e) => `${e.message} ${JSON.stringify(e.data ?? '')}`);
}

const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 20_000 };

describe('a new account in Spanish sets its practice up with sample data', { skip: skip ?? false }, () => {
  let cloud;
  let computer;
  let core;
  let context;
  let page;
  const pageErrors = [];
  const issued = [];

  before(async () => {
    cloud = await startCloud();
    computer = makeComputer();
    core = await startCore({ env: computer.env({ TALVENORA_API_BASE_URL: cloud.url }) });
    context = await startBrowser(computer.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    // The tokens the core hands the interface, to look for them in web storage later.
    page.on('response', async (response) => {
      if (!/\/ipc\/(register|auth_refresh|exchange_desktop_code)$/.test(new URL(response.url()).pathname)) return;
      const body = await response.json().catch(() => null);
      if (body?.ok?.refreshToken) issued.push(body.ok.refreshToken);
    });
    await page.goto(core.url);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  it('starts at the sign-in screen and switches it to Spanish', async () => {
    await page.getByRole('heading', { name: 'Welcome' }).waitFor(SLOW);
    assert.equal(new URL(page.url()).pathname, '/login');
    await page.screenshot({ path: screenshotPath('signin-en'), fullPage: true });
    await page.getByRole('button', { name: 'Español' }).click();
    await page.getByRole('heading', { name: 'Bienvenido' }).waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'es');
    await page.getByRole('button', { name: 'English' }).waitFor();
  });

  it('refuses a weak password before asking the service', async () => {
    await page.getByRole('button', { name: 'Cree una' }).click();
    await page.getByRole('heading', { name: 'Cree su cuenta' }).waitFor();
    await page.getByLabel('Nombre', { exact: true }).fill('Lucía');
    await page.getByLabel('Apellido').fill('Márquez');
    await page.getByLabel('Correo electrónico').fill('lucia@clinica-norte.test');
    await page.getByLabel('Contraseña', { exact: true }).fill('soloLetras');
    await page.getByLabel('Confirmar contraseña').fill('soloLetras');
    await page.getByRole('button', { name: 'Crear cuenta' }).click();
    await page.getByText('La contraseña debe tener al menos 8 caracteres e incluir una letra y un número.').waitFor();
    const registrations = (await cloud.requests()).filter((r) => r.target === '/auth/register');
    assert.equal(registrations.length, 0);
    await page.screenshot({ path: screenshotPath('signup-es-error'), fullPage: true });
  });

  it('creates the account and lands in the set-up, in Spanish', async () => {
    await page.getByLabel('Contraseña', { exact: true }).fill('Norte2024');
    await page.getByLabel('Confirmar contraseña').fill('Norte2024');
    await page.getByRole('button', { name: 'Crear cuenta' }).click();
    await page.getByRole('heading', { name: 'Bienvenido a Talvenora' }).waitFor(SLOW);
    await page.getByRole('heading', { name: 'Información del consultorio' }).waitFor();
    const registration = (await cloud.requests()).find((r) => r.target === '/auth/register');
    assert.equal(JSON.parse(registration.body).preferredLanguage, 'es');
    await page.screenshot({ path: screenshotPath('setup-es-1-practice'), fullPage: true });
    assert.deepEqual(await englishOnlyTexts(page), []);
  });

  it('keeps the refresh token out of the page storage; the core remembers it', async () => {
    assert.ok(issued.length > 0, 'no refresh token was seen on the way to the page');
    const stored = await pageStorageText(page);
    for (const token of issued) assert.ok(!stored.includes(token), 'a refresh token sits in web storage');
    const remembered = await invokeInPage(page, 'load_remembered_session');
    assert.equal(remembered.ok?.refresh_token, issued.at(-1));
    assert.equal(JSON.parse(remembered.ok.user_json).email, 'lucia@clinica-norte.test');
  });

  it('keeps Continue off until the practice has a name, then saves the practice type', async () => {
    const next = page.getByRole('button', { name: 'Continuar' });
    assert.equal(await next.isDisabled(), true);
    await page.getByLabel('Nombre del consultorio *').fill('   ');
    assert.equal(await next.isDisabled(), true);
    await page.getByLabel('Nombre del consultorio *').fill('Clínica Dental Norte');
    await page.getByLabel('Lema (opcional)').fill('Sonrisas sanas desde 1998');
    await page.getByLabel('Tipo de consultorio').selectOption('dental');
    await next.click();
    await page.getByRole('heading', { name: 'Colores de la marca' }).waitFor();
    const profile = await invokeInPage(page, 'get_practice_profile');
    assert.deepEqual(JSON.parse(profile.ok.specialties), ['dental']);
  });

  it('takes the brand colours and shows them in the preview', async () => {
    await page.getByLabel('Color principal (hex)').fill('#0d9488');
    const preview = page.getByText('Clínica Dental Norte', { exact: true });
    assert.equal(await preview.evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(13, 148, 136)');
    await page.screenshot({ path: screenshotPath('setup-es-2-colors'), fullPage: true });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: 'Información de contacto' }).waitFor();
  });

  it('refuses contact details that are no e-mail, phone or web address, in Spanish, and keeps the step', async () => {
    const email = page.getByLabel('Correo electrónico (opcional)');
    const phone = page.getByLabel('Teléfono (opcional)');
    const website = page.getByLabel('Sitio web', { exact: true });
    await email.fill('no-es-un-correo');
    await phone.fill('llámame mañana');
    await website.fill('sitio');
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByText('Ingrese un correo electrónico válido').waitFor();
    await page.getByText('Ingrese un número de teléfono válido').waitFor();
    await page.getByText('Ingrese una dirección válida').waitFor();
    assert.equal(await website.getAttribute('aria-invalid'), 'true');
    // The notice asking for the corrections lies over none of the set-up's
    // fields and buttons, in the smallest window either, scrolled to Continue.
    const notices = page.getByRole('region', { name: 'Notificaciones' });
    await notices.getByText('Corrija primero los campos marcados').waitFor();
    for (const size of [{ width: 1024, height: 700 }, { width: 1280, height: 800 }]) {
      await page.setViewportSize(size);
      await page.getByRole('button', { name: 'Continuar' }).scrollIntoViewIfNeeded();
      if (size.width === 1024) await page.screenshot({ path: screenshotPath('setup-es-3-contact-refused-1024x700') });
      assert.deepEqual(await controlsUnderNotices(notices), [], `${size.width}x${size.height}`);
    }
    await page.screenshot({ path: screenshotPath('setup-es-3-contact-refused'), fullPage: true });
    assert.deepEqual(await englishOnlyTexts(page), []);
    assert.equal(await page.getByRole('heading', { name: 'Información de contacto' }).count(), 1);
    assert.equal((await invokeInPage(page, 'get_branding')).ok?.email ?? null, null);
    await email.fill('lucia@clinica-norte.test');
    await website.fill('clinica-norte.mx');
    await phone.fill('');
    await page.getByText('Ingrese un correo electrónico válido').waitFor({ state: 'detached' });
    await page.getByText('Ingrese una dirección válida').waitFor({ state: 'detached' });
  });

  it('saves contact details and invoice defaults', async () => {
    assert.equal(await page.getByLabel('Correo electrónico (opcional)').inputValue(), 'lucia@clinica-norte.test');
    await page.getByLabel('Teléfono (opcional)').fill('+52 81 5555 0101');
    await page.getByLabel('Ciudad').fill('Monterrey');
    await page.getByLabel('País').fill('México');
    await page.getByLabel('Nombre del impuesto').fill('IVA');
    await page.getByLabel('Tasa de impuesto (%)').fill('16');
    await page.getByLabel('Tipo de identificación del paciente').fill('RFC');
    await page.screenshot({ path: screenshotPath('setup-es-3-contact'), fullPage: true });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.getByRole('button', { name: 'Continuar' }).click();
    await page.getByRole('heading', { name: '¿Cargar datos de ejemplo?' }).waitFor(SLOW);
    const branding = (await invokeInPage(page, 'get_branding')).ok;
    assert.equal(branding.practice_name, 'Clínica Dental Norte');
    assert.equal(branding.primary_color, '#0d9488');
    assert.equal(branding.default_tax_rate, 16);
    assert.equal(branding.city, 'Monterrey');
    assert.equal(branding.email, 'lucia@clinica-norte.test');
    await page.screenshot({ path: screenshotPath('setup-es-4-sample-data'), fullPage: true });
    assert.deepEqual(await englishOnlyTexts(page), []);
  });

  it('loads the sample data it describes and reaches the main frame with the welcome dialog', async () => {
    const promised = await page.getByText(/^\d+ pacientes de ejemplo$/).textContent();
    await page.getByRole('button', { name: 'Cargar datos de ejemplo' }).click();
    await page.getByRole('complementary', { name: 'Navegación principal' }).waitFor({ timeout: 90_000 });
    const welcome = page.getByRole('dialog', { name: '¡Bienvenido, Lucía!' });
    await welcome.waitFor();
    await animationsSettled(page);
    await page.screenshot({ path: screenshotPath('main-es-welcome'), fullPage: true });
    // A first computer has no peer to send the practice's key to, and says nothing of it.
    assert.equal(await page.getByText('No se enviaron los sobres a los dispositivos pares').count(), 0);
    await welcome.getByRole('button', { name: 'Omitir' }).click();
    await welcome.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('talvenora_welcome_shown')), 'true');
    const patients = await invokeInPage(page, 'get_all_patients');
    assert.ok(Array.isArray(patients.ok) && patients.ok.length > 0, `no sample patients: ${JSON.stringify(patients)}`);
    assert.equal(patients.ok.length, Number.parseInt(promised, 10), `the set-up promised "${promised}"`);
    assert.equal((await invokeInPage(page, 'is_setup_complete')).ok, true);
    const sidebar = page.getByRole('complementary', { name: 'Navegación principal' });
    // The name's hover tooltip repeats it; the first is the name itself.
    await sidebar.getByText('Clínica Dental Norte').first().waitFor();
    // The dental pages are there at once, without a reload.
    await sidebar.getByRole('link', { name: 'Odontograma' }).waitFor();
    await page.screenshot({ path: screenshotPath('main-es'), fullPage: true });
  });

  it('starts a new patient\'s identifier on the practice\'s identifier type', async () => {
    await page.getByRole('link', { name: 'Pacientes' }).click();
    await page.getByRole('button', { name: 'Agregar paciente' }).first().click();
    const form = page.getByRole('dialog');
    await form.getByRole('button', { name: 'Agregar identificador' }).click();
    assert.equal(await form.getByLabel('Tipo de identificador 1').inputValue(), 'RFC');
    await page.keyboard.press('Escape');
    await form.waitFor({ state: 'detached' });
    await page.getByRole('link', { name: 'Configuración' }).click();
  });

  it('has logged no error along the way: no call to a command this build lacks', async () => {
    assert.deepEqual(await loggedErrors(page), []);
  });

  it('comes back signed in from the core alone when the page storage is gone', async () => {
    // The storage is emptied from a file of the origin that runs none of the
    // interface, so that no page is left calling the core without its token.
    const script = await page.evaluate(() => document.querySelector('script[src]').src);
    await page.goto(script);
    await page.evaluate(() => {
      const language = localStorage.getItem('language');
      localStorage.clear();
      sessionStorage.clear();
      localStorage.setItem('language', language ?? 'es');
      localStorage.setItem('talvenora_welcome_shown', 'true');
    });
    // The launch's token went with the storage: the launch URL gives it again.
    await page.goto(core.url);
    await page.getByRole('complementary', { name: 'Navegación principal' }).waitFor(SLOW);
    // The sign-in screen's heading; the dashboard the launch opens on greets "Bienvenido a …".
    assert.equal(await page.getByRole('heading', { name: 'Bienvenido', exact: true }).count(), 0);
    const stored = await pageStorageText(page);
    for (const token of issued) assert.ok(!stored.includes(token), 'a refresh token sits in web storage after the restore');
    assert.deepEqual(pageErrors, []);
  });

  it('signs out from the user menu back to the sign-in screen', async () => {
    await page.getByRole('button', { name: /Lucía/ }).click();
    await page.getByRole('menuitem', { name: 'Cerrar sesión' }).click();
    await page.getByRole('heading', { name: 'Bienvenido' }).waitFor(SLOW);
    // The screen changes at once; the core forgets the session right after,
    // in order behind any session call still running.
    let remembered;
    for (let i = 0; i < 100; i += 1) {
      remembered = (await invokeInPage(page, 'load_remembered_session')).ok;
      if (remembered === null) break;
      await page.waitForTimeout(100);
    }
    assert.equal(remembered, null);
    // The sign-out tells the cloud without holding the screen for it: wait
    // for the request to arrive rather than expecting it already there.
    let logout = [];
    for (let i = 0; i < 100 && logout.length === 0; i += 1) {
      logout = (await cloud.requests()).filter((r) => r.target === '/auth/logout');
      if (logout.length === 0) await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(logout.length, 1);
  });
});

describe('an existing account signs in through the browser in English', { skip: skip ?? false }, () => {
  const account = { email: 'sam@eastside.test', password: 'Eastside99', firstName: 'Sam', lastName: 'Okafor' };
  let cloud;
  let computer;
  let core;
  let env;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    cloud = await startCloud({ account });
    computer = makeComputer();
    env = computer.env({ TALVENORA_API_BASE_URL: cloud.url });
    core = await startCore({ env });
    context = await startBrowser(computer.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.reload();
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    computer?.remove();
  });

  it('shows a wrong password as such and stays on the sign-in screen', async () => {
    await page.getByLabel('Email').fill(account.email);
    await page.getByLabel('Password').fill('wrong-password-1');
    await page.getByRole('button', { name: 'Sign In' }).click();
    await page.getByText('The email or password is incorrect.').waitFor(SLOW);
    await page.screenshot({ path: screenshotPath('signin-en-error'), fullPage: true });
  });

  it('opens the browser sign-in and waits for it', async () => {
    await page.getByRole('button', { name: 'Continue with Quillfen' }).click();
    await page.getByText('Waiting for browser sign-in...').waitFor();
    await page.getByText(/Expires in [45]:\d\d/).waitFor();
    await page.screenshot({ path: screenshotPath('signin-en-waiting'), fullPage: true });
    let opened = [];
    for (let i = 0; i < 50 && opened.length === 0; i += 1) {
      opened = computer.openedAddresses();
      if (opened.length === 0) await page.waitForTimeout(100);
    }
    assert.equal(opened.length, 1, 'the sign-in page was not handed to the desktop');
    const login = new URL(opened[0]);
    assert.equal(login.pathname, '/login');
    assert.equal(login.searchParams.get('app'), 'talvenora');
    const callback = new URL(login.searchParams.get('redirect'));
    assert.equal(callback.pathname, '/auth/desktop-callback');
    assert.match(callback.searchParams.get('state'), /^[0-9a-f]{64}$/);
  });

  it('finishes when a second launch hands over the talvenora:// link', async () => {
    const callback = new URL(new URL(computer.openedAddresses()[0]).searchParams.get('redirect'));
    const state = callback.searchParams.get('state');
    const code = await cloud.desktopCode(cloud.accountId);
    const exit = await launchAgain(env, [`talvenora://auth?code=${encodeURIComponent(code)}&state=${state}`]);
    assert.equal(exit, 0);
    await page.getByRole('heading', { name: 'Welcome to Talvenora' }).waitFor(SLOW);
    const exchanges = (await cloud.requests()).filter((r) => r.target === '/auth/desktop/exchange-code');
    assert.equal(exchanges.length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('talvenora_oauth_state')), null);
  });

  it('refuses the same link handed over again', async () => {
    const callback = new URL(new URL(computer.openedAddresses()[0]).searchParams.get('redirect'));
    const state = callback.searchParams.get('state');
    const code = await cloud.desktopCode(cloud.accountId);
    assert.equal(await launchAgain(env, [`talvenora://auth?code=${code}&state=${state}`]), 0);
    await page.waitForTimeout(500); // a pause for a second exchange that must not come
    const exchanges = (await cloud.requests()).filter((r) => r.target === '/auth/desktop/exchange-code');
    assert.equal(exchanges.length, 1, 'a used sign-in state was exchanged again');
    await page.getByRole('heading', { name: 'Welcome to Talvenora' }).waitFor();
  });

  it('sets up a general practice without sample data and reaches the main frame', async () => {
    await page.screenshot({ path: screenshotPath('setup-en-1-practice'), fullPage: true });
    await page.getByLabel('Practice Name *').fill('Eastside Family Clinic');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Brand Colors' }).waitFor();
    await page.screenshot({ path: screenshotPath('setup-en-2-colors'), fullPage: true });
    await page.getByRole('button', { name: 'Back' }).click();
    assert.equal(await page.getByLabel('Practice Name *').inputValue(), 'Eastside Family Clinic');
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Contact Information' }).waitFor();
    await page.getByLabel('Tax rate (%)').fill('-5');
    await page.screenshot({ path: screenshotPath('setup-en-3-contact'), fullPage: true });
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.getByRole('heading', { name: 'Load sample data?' }).waitFor(SLOW);
    const branding = (await invokeInPage(page, 'get_branding')).ok;
    assert.equal(branding.default_tax_rate, null);
    assert.equal(branding.email, account.email);
    assert.deepEqual(JSON.parse((await invokeInPage(page, 'get_practice_profile')).ok.specialties), []);
    await page.getByRole('button', { name: 'Skip' }).click();
    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    await nav.waitFor(SLOW);
    const welcome = page.getByRole('dialog', { name: 'Welcome, Sam!' });
    await welcome.waitFor();
    await page.keyboard.press('Escape');
    await welcome.waitFor({ state: 'detached' });
    await nav.getByText('Eastside Family Clinic').first().waitFor();
    assert.deepEqual((await invokeInPage(page, 'get_all_patients')).ok, []);
    await page.screenshot({ path: screenshotPath('main-en'), fullPage: true });
    assert.deepEqual(pageErrors, []);
  });
});
