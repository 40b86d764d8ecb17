// Reaching the working layout in an end-to-end run: the practice is set up
// (its branding saved through the core), and the owner of the fake cloud's
// organization signs in through the sign-in screen.

import { startFakeCloud } from './cloud.mjs';
import { createKeyAtGate } from './encryptionGate.mjs';
import { startBrowser, startCore } from './fixture.mjs';

export const OWNER = { email: 'owner@example.com', password: 'Owner-pass-2024', firstName: 'Olga', lastName: 'Owner' };
export const PRACTICE = 'Clinica Sol';
export { missingFakeCloud } from './cloud.mjs';

/** Calls a core command through the page's own bridge module. */
export async function invokeInPage(page, command, args) {
  return page.evaluate(
    async ({ command, args }) => {
      const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
      const bridge = await import(link.href);
      try {
        return await bridge.invoke(command, args);
      } catch (error) {
        // A failed command rejects with a CommandError; the core's text is its raw text.
        throw new Error(typeof error?.raw === 'string' ? error.raw : String(error), { cause: error });
      }
    },
    { command, args },
  );
}

/** Calls a core command and resolves with its result; a refusal rejects with the command's name and the core's text. */
export async function call(page, command, args = {}) {
  const answer = await invokeInPage(page, command, args);
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && 'error' in answer) throw new Error(`${command}: ${answer.error}`);
  return answer && typeof answer === 'object' && !Array.isArray(answer) && 'ok' in answer ? answer.ok : answer;
}

/** Starts the fake cloud, the core (with `env` added) and Chromium, and signs the owner in;
 *  resolves with the page showing the layout, in English. `organization`
 *  null signs in an account that belongs to no organization. */
export async function startSignedIn({ env = {}, organization = PRACTICE } = {}) {
  const cloud = await startFakeCloud({ ...OWNER, ...(organization ? { organization } : {}) });
  const core = await startCore({ env: { TALVENORA_API_BASE_URL: cloud.url, ...env } });
  const context = await startBrowser(core.root);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(core.url);
  await page.getByLabel('Email').waitFor({ timeout: 15_000 });
  await invokeInPage(page, 'save_branding', { branding: { practice_name: PRACTICE } });
  await page.evaluate(() => {
    localStorage.setItem('language', 'en');
    localStorage.setItem('talvenora_welcome_shown', 'true');
  });
  await page.reload();
  await page.getByLabel('Email').fill(OWNER.email);
  await page.getByLabel('Password').fill(OWNER.password);
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });
  // A member without a specialty is asked for one once; the practice's own is preselected.
  await answerSpecialtyQuestion(page);
  return {
    cloud,
    core,
    context,
    page,
    async stop() {
      await context.close().catch(() => {});
      await core.stop();
      await cloud.stop();
    },
  };
}

/** Signs `account` in through the sign-in screen in English: the key at the
 *  encryption gate when asked, the layout (`nav` finds it), and the specialty
 *  question answered when it shows. */
export async function signInThroughScreen(page, account, nav) {
  // Right after a sign-out the sign-in screen can be drawn anew once more,
  // which empties its fields: the fields are filled until they keep what was
  // typed, and a refusal of what the screen then held is tried once again.
  const fill = async () => {
    for (let attempt = 0; attempt < 5; attempt += 1) {
      await page.getByLabel('Email').fill(account.email);
      await page.getByLabel('Password').fill(account.password);
      await page.waitForTimeout(200);
      if ((await page.getByLabel('Email').inputValue()) === account.email &&
          (await page.getByLabel('Password').inputValue()) === account.password) return;
    }
  };
  await fill();
  await page.getByRole('button', { name: 'Sign In' }).click();
  const refused = page.getByText('The email or password is incorrect.');
  await refused
    .or(page.getByRole('button', { name: 'Continue setup manually' }))
    .or(nav())
    .first()
    .waitFor({ timeout: 45_000 })
    .catch(() => {});
  if (await refused.isVisible()) {
    await fill();
    await page.getByRole('button', { name: 'Sign In' }).click();
  }
  await createKeyAtGate(page, nav());
  await nav().waitFor({ timeout: 20_000 });
  await answerSpecialtyQuestion(page);
}

/** The specialty row the core holds for the signed-in member (null when there
 *  is none), or undefined when it cannot be read. */
async function signedInMemberSpecialty(page) {
  try {
    const userId = await page.evaluate(() => JSON.parse(localStorage.getItem('talvenora_user') ?? 'null')?.id ?? null);
    return userId ? await invokeInPage(page, 'get_member_specialty', { userId }) : undefined;
  } catch {
    return undefined;
  }
}

/** A member without a specialty of their own is asked once; Continue keeps the
 *  practice's. The layout asks the core whether the member has one; the same
 *  question here says whether the prompt is to come, so a member who was
 *  asked before is not waited for. */
export async function answerSpecialtyQuestion(page) {
  if (await signedInMemberSpecialty(page)) return;
  const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
  if (await prompt.waitFor({ timeout: 10_000 }).then(() => true, () => false)) {
    await prompt.getByRole('button', { name: 'Continue' }).click();
    await prompt.waitFor({ state: 'detached' });
  }
}

/** Signs out through the user menu. The core forgets the signed-in account in
 *  a call the sign-out does not wait for; this waits for it, or a following
 *  sign-in would be undone. */
export async function signOutThroughMenu(page, account) {
  await page.getByRole('banner').getByRole('button', { name: account.firstName }).click();
  const forgotten = page.waitForResponse((r) => r.url().includes('/ipc/clear_remembered_session'), { timeout: 15_000 });
  await page.getByRole('menuitem', { name: /Logout|Cerrar sesión/ }).click();
  await forgotten;
  await page.getByRole('button', { name: 'Sign In' }).waitFor({ timeout: 15_000 });
}
