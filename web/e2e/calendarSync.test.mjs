// Calendar sync against the real core, the stand-in cloud service and the
// stand-in calendar providers, with a stand-in browser that follows the
// sign-in redirect: the Calendar Sync section of the Connections tab in both
// languages, the rule on patient details, and the appointments page's offer.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { missingFakeCalendar, startFakeCalendar, stubBrowserFolder } from './calendar.mjs';
import { signInThroughScreen, signOutThroughMenu } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud() ?? missingFakeCalendar();

const OWNER = { email: 'olga@example.com', password: 'Owner-pass-1', firstName: 'Olga', lastName: 'Ortega' };
const MEMBER = { email: 'marta@example.com', password: 'Member-pass-1', firstName: 'Marta', lastName: 'Molina', googleId: 'google-marta' };

describe('calendar sync against the core', { skip: skip ?? false }, () => {
  let cloud;
  let calendar;
  let core;
  let context;
  let page;
  const pageErrors = [];

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Norte' });
    const memberId = await cloud.addAccount(MEMBER);
    await cloud.addMember(cloud.organizationId, memberId, 'member');
    calendar = await startFakeCalendar();
    await calendar.setCalendars('microsoft', [
      { id: 'AAMk-main', name: 'Calendar', isDefaultCalendar: true },
      { id: 'AAMk-clinic', name: 'Clínica Norte – citas', isDefaultCalendar: false },
    ]);
    const stubRoot = (await import('node:fs')).mkdtempSync((await import('node:path')).join((await import('node:os')).tmpdir(), 'talvenora-stub-'));
    core = await startCore({
      env: {
        TALVENORA_API_BASE_URL: cloud.url,
        ...calendar.env,
        PATH: `${stubBrowserFolder(stubRoot)}:${process.env.PATH ?? '/usr/bin:/bin'}`,
      },
    });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    assert.deepEqual(await invoke('save_branding', { branding: { practice_name: 'Clínica Norte', primary_color: '#2563eb' } }), { ok: null });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
      localStorage.setItem('theme', 'light');
    });
    await page.reload();
    await signIn(OWNER);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await calendar?.stop();
    await cloud?.stop();
  });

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

  /** The value `read` gives once it equals `wanted`, or its last value after 10 s. */
  async function eventually(read, wanted) {
    const deadline = Date.now() + 10_000;
    for (;;) {
      const value = await read();
      if (value === wanted || Date.now() > deadline) return value;
      await page.waitForTimeout(100);
    }
  }

  const nav = () => page.getByRole('complementary', { name: /^(Main navigation|Navegación principal)$/ });
  const section = () => page.getByRole('region', { name: /^(Calendar Sync|Sincronización de calendario)$/ });

  const signIn = (account) => signInThroughScreen(page, account, nav);

  const signOut = (account) => signOutThroughMenu(page, account);

  async function openConnections() {
    await page.goto(`${core.origin}/settings?tab=connections`);
    await section().waitFor({ timeout: 15_000 });
  }

  async function setLanguage(language) {
    await page.evaluate((l) => localStorage.setItem('language', l), language);
    await page.reload();
    await nav().waitFor({ timeout: 20_000 });
  }

  it('shows the not-set-up layout while no provider has a client id', async () => {
    await openConnections();
    await section().getByText('Calendar sync is not set up yet, so no appointments are being sent to an outside calendar.').waitFor();
    // The own-application block is open, with a field for each provider.
    await section().getByLabel('Microsoft 365 / Outlook').waitFor();
    await section().getByLabel('Google Calendar').waitFor();
    assert.equal(await section().getByRole('button', { name: 'Connect account' }).count(), 0);
    await page.screenshot({ path: screenshotPath('calendar-not-set-up-en'), fullPage: true });
  });

  it('saves a Microsoft client id, connects, and picks a calendar, detail and zone', async () => {
    await section().getByLabel('Microsoft 365 / Outlook').fill('  ms-client-e2e ');
    await section().getByRole('button', { name: 'Save' }).first().click();
    await section().getByText('Saved. You can connect this provider now.').waitFor();
    const connect = section().getByRole('button', { name: 'Connect account' });
    await connect.waitFor();
    await section().getByText('One calendar account at a time. Disconnect before switching provider.').waitFor();
    await page.screenshot({ path: screenshotPath('calendar-ready-en'), fullPage: true });

    await connect.click();
    await section().getByRole('button', { name: 'Sync now' }).waitFor({ timeout: 30_000 });
    const status = (await invoke('calendar_status')).ok;
    assert.equal(status.connected, true);
    assert.equal(status.provider, 'microsoft');
    assert.equal(status.enabled, true);
    const exchanges = (await calendar.requests()).filter((r) => r.target === '/common/oauth2/v2.0/token');
    assert.ok(exchanges.some((r) => r.body.startsWith('client_id=ms-client-e2e&grant_type=authorization_code&')));

    await section().getByLabel('Calendar', { exact: true }).selectOption({ label: 'Clínica Norte – citas' });
    await section().getByText('Clínica Norte – citas', { exact: true }).first().waitFor();
    assert.equal(await eventually(async () => (await invoke('calendar_status')).ok.calendar_name, 'Clínica Norte – citas'), 'Clínica Norte – citas');
    assert.equal((await invoke('calendar_status')).ok.calendar_id, 'AAMk-clinic');

    await section().getByLabel('Event detail').selectOption('full');
    await section().getByText(/Patient names and notes will be stored in your Microsoft account/).waitFor();
    assert.equal(await eventually(async () => (await invoke('calendar_status')).ok.detail_level, 'full'), 'full');
    await page.screenshot({ path: screenshotPath('calendar-connected-full-en'), fullPage: true });
    await section().getByLabel('Event detail').selectOption('busy');
    await page.waitForFunction(() => !document.body.innerText.includes('Patient names and notes will be stored'));

    const zone = section().getByLabel('Time zone');
    await zone.fill('Mars/Olympus_Mons');
    await zone.press('Enter');
    await section().getByText('Enter a valid IANA time zone, for example America/Mexico_City.').waitFor();
    assert.notEqual((await invoke('calendar_status')).ok.tz, 'Mars/Olympus_Mons');
    await page.screenshot({ path: screenshotPath('calendar-invalid-zone-en'), fullPage: true });
    await zone.fill('America/Mexico_City');
    await zone.press('Enter');
    await page.waitForFunction(() => !document.body.innerText.includes('Enter a valid IANA time zone'));
    assert.equal(await eventually(async () => (await invoke('calendar_status')).ok.tz, 'America/Mexico_City'), 'America/Mexico_City');

    await setLanguage('es');
    await openConnections();
    await section().getByRole('button', { name: 'Sincronizar ahora' }).waitFor();
    await section().getByLabel('Detalle de los eventos').waitFor();
    await page.screenshot({ path: screenshotPath('calendar-connected-es'), fullPage: true });
    await setLanguage('en');
  });

  it('refuses patient details to a member who is not an owner or administrator', async () => {
    await signOut(OWNER);
    await signIn(MEMBER);
    await openConnections();
    await section().getByRole('button', { name: 'Sync now' }).waitFor({ timeout: 15_000 });
    await section().getByLabel('Event detail').selectOption('full');
    await section().getByText('Only an owner or administrator can send patient details to the calendar.').waitFor();
    assert.equal((await invoke('calendar_status')).ok.detail_level, 'busy');
    assert.equal(await section().getByLabel('Event detail').inputValue(), 'busy');
    await page.screenshot({ path: screenshotPath('calendar-member-refused-en'), fullPage: true });

    await setLanguage('es');
    await openConnections();
    await section().getByLabel('Detalle de los eventos').selectOption('full');
    await section().getByText('Solo un propietario o un administrador puede enviar los datos de los pacientes al calendario.').waitFor();
    await page.screenshot({ path: screenshotPath('calendar-member-refused-es'), fullPage: true });
    await setLanguage('en');
  });

  it('disconnects after confirmation', async () => {
    await openConnections();
    await section().getByRole('button', { name: 'Disconnect' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Disconnect this calendar?' });
    await dialog.waitFor();
    await dialog.getByText('Clínica Norte – citas').waitFor();
    await page.screenshot({ path: screenshotPath('calendar-disconnect-dialog-en'), fullPage: true });
    await dialog.getByRole('button', { name: 'Disconnect' }).click();
    await section().getByRole('button', { name: 'Connect account' }).waitFor({ timeout: 15_000 });
    const status = (await invoke('calendar_status')).ok;
    assert.equal(status.connected, false);
    assert.equal(status.enabled, false);
  });

  it('offers Google Calendar on the appointments page to an account linked to Google', async () => {
    // Google becomes available on this computer.
    await section().getByRole('button', { name: /Use your own OAuth application/ }).click();
    await section().getByLabel('Google Calendar').fill('google-client-e2e');
    await section().getByRole('button', { name: 'Save' }).nth(1).click();
    await section().getByText('Saved. You can connect this provider now.').waitFor();

    // The link to Google comes with the sign-in; moving between pages keeps it.
    await signOut(MEMBER);
    await signIn(MEMBER);
    const goTo = async (name) => {
      await nav().getByRole('link', { name }).click();
    };
    await goTo(/^(Appointments|Citas)$/);
    const offer = page.getByRole('region', { name: 'Sync appointments to Google Calendar' });
    await offer.waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('calendar-offer-en'), fullPage: true });
    // "Not now" puts it aside for good.
    await offer.getByRole('button', { name: 'Not now' }).click();
    await offer.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tvz.googleCalendarOffer.dismissed')), '1');
    await goTo(/^(Dashboard|Panel)$/);
    await goTo(/^(Appointments|Citas)$/);
    await page.getByRole('heading', { name: 'Appointments', level: 1 }).waitFor({ timeout: 15_000 });
    await page.waitForResponse((r) => r.url().includes('/ipc/get_appointments_by_date'), { timeout: 5000 }).catch(() => {});
    await page.waitForTimeout(1000); // a pause for an offer that must not show
    assert.equal(await offer.count(), 0);

    // Offered again (the mark removed), in Spanish, and then it connects Google.
    await page.evaluate(() => localStorage.removeItem('tvz.googleCalendarOffer.dismissed'));
    await goTo(/^(Settings|Configuración)$/);
    await page.getByRole('navigation', { name: 'Settings sections' }).getByRole('button', { name: 'Preferences' }).click();
    await page.getByRole('button', { name: /Spanish/ }).click();
    await goTo('Citas');
    const oferta = page.getByRole('region', { name: 'Sincronice sus citas con Google Calendar' });
    await oferta.waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('calendar-offer-es'), fullPage: true });
    await oferta.getByRole('button', { name: 'Conectar Google Calendar' }).click();
    const listo = page.getByRole('region', { name: 'Google Calendar conectado' });
    await listo.waitFor({ timeout: 30_000 });
    await page.mouse.move(0, 0);
    await page.screenshot({ path: screenshotPath('calendar-offer-connected-es'), fullPage: true });
    const status = (await invoke('calendar_status')).ok;
    assert.equal(status.provider, 'google');
    assert.equal(status.connected, true);
    await listo.getByRole('button', { name: 'Listo' }).click();
    await listo.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => localStorage.getItem('tvz.googleCalendarOffer.dismissed')), '1');
    assert.deepEqual(pageErrors, []);
  });
});
