// Getting a signed-in owner of a shared practice past the encryption set-up
// gate in English, the way the practice's first computer does it.

import { screenshotPath } from './fixture.mjs';

/** When the gate offers to wait for a trusted computer, creates a new master
 *  key instead and confirms the word it asks for; when the layout (`nav`)
 *  comes first, the gate did not apply or finished by itself. */
export async function createKeyAtGate(page, nav) {
  const skip = page.getByRole('button', { name: 'Continue setup manually' });
  await skip.or(nav).first().waitFor({ timeout: 45_000 }).catch(async (error) => {
    // What the screen showed instead says where the sign-in stopped.
    await page.screenshot({ path: screenshotPath('sign-in-stopped') }).catch(() => {});
    const shown = await page.locator('body').innerText({ timeout: 2_000 }).catch(() => '');
    error.message += `\nThe screen showed: ${shown.replace(/\s+/g, ' ').slice(0, 1500)}`;
    throw error;
  });
  if (!(await skip.isVisible())) return;
  await skip.click();
  await page.getByRole('button', { name: /Create a new master key/ }).click();
  await page.getByRole('heading', { name: 'Save your recovery phrase' }).waitFor();
  const items = await page.getByRole('list', { name: 'Save your recovery phrase' }).getByRole('listitem').allTextContents();
  const words = items.map((item) => item.slice(2));
  await page.getByRole('checkbox').check();
  const label = await page.getByText(/^To confirm, type word number \d+$/).textContent();
  const position = Number(/(\d+)$/.exec(label)[1]);
  await page.getByLabel(label).fill(words[position - 1]);
  await page.getByRole('button', { name: 'Confirm and continue' }).click();
  return words;
}
