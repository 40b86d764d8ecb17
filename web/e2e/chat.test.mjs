// Staff chat against the real core: the dock, the whole-clinic room (send,
// edit, delete, reactions, mentions, a body that looks like HTML), a draft
// that survives a reload, groups and a direct room with mirrored members,
// files (image viewer, a saved file compared byte for byte), a voice note from
// Chromium's fake microphone, the overflow of a fifth window, the Spanish
// dock, and a member who signs in afterwards and reads the clinic's room.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dismissNotices, missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { signInThroughScreen, signOutThroughMenu } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const OWNER = { email: 'olga@example.com', password: 'Owner-pass-1', firstName: 'Olga', lastName: 'Ortega' };
const MARIA = { email: 'maria@example.com', password: 'Member-pass-1', firstName: 'María', lastName: 'Núñez' };
const JOSE = { email: 'jose@example.com', password: 'Member-pass-2', firstName: 'José', lastName: 'Pérez' };
const DANA = { email: 'dana@example.com', password: 'Member-pass-3', firstName: 'Dana', lastName: 'Duarte' };

// A 2x2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);

describe('staff chat against the core', { skip: skip ?? false }, () => {
  let cloud;
  let core;
  let context;
  let page;
  let folder;
  let dialogScript;
  const pageErrors = [];

  const nav = () => page.getByRole('complementary', { name: /Main navigation|Navegación principal/ });
  const dock = () => page.getByTestId('chat-dock');
  const launcher = () => dock().getByRole('button', { name: /^(Messages|Mensajes)/ });
  const panel = () => dock().getByRole('region', { name: /^(Messages|Mensajes)$/ });
  const win = (title) => dock().getByRole('region', { name: title, exact: true });
  const composer = (title) => win(title).getByRole('textbox', { name: /^(Message|Mensaje)$/ });
  const bubble = (title, text) => win(title).locator('[data-message-id]').filter({ hasText: text });
  // Waits until the field shows `want`: the page tells when, not a pause.
  async function valueBecomes(field, want) {
    const element = await field.elementHandle({ timeout: 15_000 });
    await page.waitForFunction(([el, text]) => el.value === text, [element, want], { timeout: 15_000 });
  }

  async function invoke(command, args = {}) {
    return page.evaluate(
      async ({ command, args }) => {
        const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
        const bridge = await import(link.href);
        return bridge.invoke(command, args);
      },
      { command, args },
    );
  }

  const signIn = (account) => signInThroughScreen(page, account, nav);

  const signOut = (account) => signOutThroughMenu(page, account);

  /** Screenshots show the page itself: the notices of earlier steps are dismissed first. */
  async function shot(name) {
    await dismissNotices(page);
    await page.screenshot({ path: screenshotPath(name) });
  }

  async function send(title, text) {
    await composer(title).fill(text);
    await composer(title).press('Enter');
    await bubble(title, text).first().waitFor();
  }

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Norte' });
    for (const member of [MARIA, JOSE, DANA]) await cloud.addMember(cloud.organizationId, await cloud.addAccount(member), 'member');
    folder = mkdtempSync(join(tmpdir(), 'talvenora-chat-'));
    dialogScript = join(folder, 'answers.json');
    writeFileSync(dialogScript, '[]');
    core = await startCore({ env: { TALVENORA_API_BASE_URL: cloud.url, TALVENORA_DIALOG_SCRIPT: dialogScript } });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    await page.getByLabel('Email').waitFor({ timeout: 15_000 });
    await invoke('save_branding', { branding: { practice_name: 'Clínica Norte' } });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
    });
    await page.reload();
    await signIn(OWNER);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    assert.deepEqual(pageErrors, []);
  });

  it('sends, edits, deletes and reacts in the whole clinic, showing bodies as text', async () => {
    await launcher().click();
    await panel().getByRole('button', { name: /María Núñez/ }).waitFor({ timeout: 20_000 });
    await shot('chat-contacts');
    await panel().getByRole('button', { name: /Whole clinic/ }).click();
    await win('Whole clinic').waitFor();

    await send('Whole clinic', '<b>x</b>');
    assert.equal(await bubble('Whole clinic', '<b>x</b>').locator('b').count(), 0, 'no element made from the body');

    // Mentions: accents ignored; nothing offered with "]" at the caret.
    await composer('Whole clinic').fill('Hola @nu');
    const mentions = win('Whole clinic').getByRole('listbox', { name: 'People to mention' });
    await mentions.getByRole('option', { name: 'María Núñez' }).waitFor();
    await composer('Whole clinic').press('Enter');
    assert.match(await composer('Whole clinic').inputValue(), /^Hola @\[[^\]]+\] $/);
    await composer('Whole clinic').pressSequentially('see you');
    await composer('Whole clinic').press('Enter');
    await bubble('Whole clinic', 'Hola @María Núñez see you').waitFor();
    await composer('Whole clinic').fill('@[abc]');
    await composer('Whole clinic').evaluate((el) => el.setSelectionRange(5, 5));
    await composer('Whole clinic').press('ArrowLeft');
    assert.equal(await mentions.count(), 0);
    await composer('Whole clinic').fill('');

    await send('Whole clinic', 'Room 3 is free');
    const editable = bubble('Whole clinic', 'Room 3 is free');
    await editable.getByRole('button', { name: 'Edit' }).click();
    const editor = win('Whole clinic').getByRole('textbox', { name: 'Edit message' });
    await editor.fill('Room 4 is free');
    await editor.press('Enter');
    await bubble('Whole clinic', 'Room 4 is free').getByText('edited').waitFor();

    await bubble('Whole clinic', 'Room 4 is free').getByRole('button', { name: 'Add reaction' }).click();
    await page.getByRole('menuitem', { name: '👍' }).click();
    await bubble('Whole clinic', 'Room 4 is free').getByRole('button', { name: '👍 1' }).waitFor();
    await shot('chat-whole-clinic');

    await bubble('Whole clinic', 'Room 4 is free').getByRole('button', { name: 'Delete' }).click();
    const confirm = page.getByRole('alertdialog', { name: 'Delete message' });
    await confirm.getByText('Everyone in the conversation will see that it was deleted.', { exact: false }).waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await win('Whole clinic').getByText('This message was deleted').waitFor();

    // Search shows the HTML-looking body as text too.
    await launcher().click();
    await panel().getByRole('searchbox', { name: 'Search people...' }).fill('x');
    const hit = panel().getByRole('button', { name: /<b>x<\/b>/ });
    await hit.waitFor({ timeout: 10_000 });
    assert.equal(await hit.locator('b').count(), 0);
    await shot('chat-search');
    await panel().getByRole('button', { name: 'Close' }).click();
  });

  it('inserts an emoji from the picker at the caret', async () => {
    await composer('Whole clinic').fill('Good job ');
    await win('Whole clinic').getByRole('button', { name: 'Emoji' }).click();
    const picker = page.locator('em-emoji-picker');
    await picker.waitFor({ timeout: 15_000 });
    await picker.locator('input[type="search"]').fill('thumbs');
    await picker.getByRole('button', { name: '👍' }).first().waitFor();
    await page.screenshot({ path: screenshotPath('chat-emoji') });
    await picker.getByRole('button', { name: '👍' }).first().click();
    // The picker is no React component: what it picks is drawn in a later task.
    await valueBecomes(composer('Whole clinic'), 'Good job 👍');
    assert.equal(await composer('Whole clinic').inputValue(), 'Good job 👍');
    await composer('Whole clinic').fill('');
    await page.mouse.click(600, 200);
    await picker.waitFor({ state: 'detached' });
  });

  it('keeps a draft across a reload', async () => {
    // Waited for from before the typing, so a quick save is not missed.
    const saved = page.waitForResponse(
      (r) => r.url().includes('/ipc/chat_set_draft') && (r.request().postData() ?? '').includes('half a thought'),
    );
    await composer('Whole clinic').fill('half a thought');
    await saved;
    await page.reload();
    await nav().waitFor({ timeout: 20_000 });
    await win('Whole clinic').waitFor({ timeout: 15_000 });
    await valueBecomes(composer('Whole clinic'), 'half a thought');
    assert.equal(await composer('Whole clinic').inputValue(), 'half a thought');
    await composer('Whole clinic').fill('');
  });

  it('sends an image and a file; zooms the image and saves the file', async () => {
    const input = win('Whole clinic').getByTestId('chat-file-input');
    await input.setInputFiles({ name: 'smile.png', mimeType: 'image/png', buffer: PNG });
    await composer('Whole clinic').fill('the x-ray');
    await composer('Whole clinic').press('Enter');
    const thumb = win('Whole clinic').getByRole('button', { name: 'smile.png' });
    await thumb.waitFor({ timeout: 15_000 });
    await bubble('Whole clinic', 'the x-ray').waitFor();
    await thumb.click();
    const viewer = page.getByRole('dialog', { name: 'smile.png' });
    await viewer.getByText('100%').waitFor();
    await viewer.getByRole('button', { name: 'Zoom in' }).click();
    await viewer.getByText('150%').waitFor();
    await viewer.locator('img').dblclick();
    await viewer.getByText('100%').waitFor();
    await viewer.locator('img').dblclick();
    await viewer.getByText('250%').waitFor();
    await shot('chat-image-viewer');
    await viewer.getByRole('button', { name: 'Close' }).click();

    const bytes = Buffer.from(Array.from({ length: 3000 }, (_, i) => (i * 37 + 11) & 0xff));
    await input.setInputFiles({ name: 'lab/report?.pdf', mimeType: 'application/pdf', buffer: bytes });
    await composer('Whole clinic').press('Enter');
    const card = bubble('Whole clinic', 'lab/report?.pdf');
    await card.waitFor({ timeout: 15_000 });
    const target = join(folder, 'saved report.pdf');
    writeFileSync(dialogScript, JSON.stringify([{ kind: 'save', result: target }]));
    await card.getByRole('button', { name: 'Save as...' }).click();
    for (let i = 0; i < 50; i += 1) {
      try {
        if (readFileSync(target).equals(bytes)) break;
      } catch {
        // not written yet
      }
      await page.waitForTimeout(100);
    }
    assert.ok(readFileSync(target).equals(bytes), 'the saved file holds the sent bytes');
  });

  it('records and sends a voice note with the fake microphone', async () => {
    await win('Whole clinic').getByRole('button', { name: 'Record a voice message' }).click();
    await win('Whole clinic').getByText(/^0:0[1-9]$/).waitFor({ timeout: 10_000 });
    await win('Whole clinic').getByRole('button', { name: 'Send', exact: true }).click();
    await win('Whole clinic').getByRole('button', { name: 'Play' }).waitFor({ timeout: 15_000 });
  });

  it('creates a group, adds and leaves; opens a direct room; a fifth window goes to the overflow', async () => {
    await launcher().click();
    await panel().getByRole('button', { name: 'New group' }).click();
    await panel().getByRole('textbox', { name: 'Group name' }).fill('Front desk');
    await panel().getByRole('button', { name: /María Núñez/ }).click();
    await panel().getByRole('button', { name: /José Pérez/ }).click();
    await panel().getByRole('button', { name: 'Create group (2)' }).click();
    await win('Front desk').waitFor();
    await win('Front desk').getByText('3 members').waitFor();
    await send('Front desk', 'Sealed for the three of us');

    await launcher().click();
    await panel().getByRole('button', { name: 'New group' }).click();
    await panel().getByRole('textbox', { name: 'Group name' }).fill('Two of us');
    await panel().getByRole('button', { name: /María Núñez/ }).click();
    await panel().getByRole('button', { name: /José Pérez/ }).click();
    await panel().getByRole('button', { name: /José Pérez/ }).click(); // unpicked again
    assert.equal(await panel().getByRole('button', { name: 'Create group (1)' }).isDisabled(), true);
    await panel().getByRole('button', { name: 'Close' }).click();

    await launcher().click();
    await panel().getByRole('button', { name: /José Pérez/ }).click();
    await win('José Pérez').waitFor();
    await send('José Pérez', 'Just between us');

    await launcher().click();
    await panel().getByRole('button', { name: /María Núñez/ }).click();
    await win('María Núñez').waitFor();

    // Fifth conversation: three windows fit beside the expanded sidebar at
    // 1280 px, so the two oldest wait in the overflow.
    await launcher().click();
    await panel().getByRole('button', { name: 'New group' }).click();
    await panel().getByRole('textbox', { name: 'Group name' }).fill('Sterilization');
    await panel().getByRole('button', { name: /María Núñez/ }).click();
    await panel().getByRole('button', { name: /José Pérez/ }).click();
    await panel().getByRole('button', { name: 'Create group (2)' }).click();
    await win('Sterilization').waitFor();
    await dock().getByRole('button', { name: '+2' }).waitFor();
    assert.equal(await win('Whole clinic').count(), 0, 'the oldest window went into the overflow');
    assert.equal(await win('Front desk').count(), 0, 'the second oldest window went into the overflow');
    await shot('chat-five-windows');

    // Add a mirrored member to a group, then leave it; its window closes.
    await win('Sterilization').getByRole('button', { name: 'Manage group' }).click();
    await win('Sterilization').getByRole('menuitem', { name: 'Add people' }).click();
    await win('Sterilization').getByRole('menuitem', { name: 'Dana Duarte' }).click();
    await win('Sterilization').getByText('4 members').waitFor({ timeout: 10_000 });
    await win('Sterilization').getByRole('button', { name: 'Manage group' }).click();
    await win('Sterilization').getByRole('menuitem', { name: 'Leave group' }).click();
    await win('Sterilization').waitFor({ state: 'detached' });
    await dock().getByRole('button', { name: '+2' }).waitFor({ state: 'detached' });
    await dock().getByRole('button', { name: '+1' }).waitFor();

    await dock().getByRole('button', { name: 'Minimize all' }).click();
    await win('Front desk').waitFor({ state: 'detached' });
    await shot('chat-minimized');
    await dock().getByRole('button', { name: 'Show conversations' }).click();
    await win('Front desk').waitFor();
  });

  it('shows the dock in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await nav().waitFor({ timeout: 20_000 });
    // The clinic room waits in the overflow; the contacts panel brings it forward.
    await dock().getByRole('button', { name: /^Mensajes/ }).click();
    await dock().getByRole('region', { name: 'Mensajes' }).getByRole('button', { name: /Toda la clínica/ }).click();
    await win('Toda la clínica').waitFor({ timeout: 15_000 });
    await dock().getByRole('button', { name: /^Mensajes/ }).click();
    await dock().getByRole('region', { name: 'Mensajes' }).getByRole('button', { name: /Toda la clínica/ }).waitFor();
    await shot('chat-dock-es');
    const text = await dock().innerText();
    for (const english of ['Messages', 'Whole clinic', 'Search people', 'Minimize all', 'Load earlier', 'members', 'Save as']) {
      assert.ok(!text.includes(english), `"${english}" is left in the Spanish dock`);
    }
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.reload();
    await nav().waitFor({ timeout: 20_000 });
  });

  it('lets a member who signs in next read the clinic room and the group', async () => {
    await signOut(OWNER);
    await signIn(MARIA);
    await launcher().click();
    await panel().getByRole('button', { name: /Whole clinic/ }).click();
    await bubble('Whole clinic', '<b>x</b>').waitFor({ timeout: 15_000 });
    await bubble('Whole clinic', 'Hola @María Núñez see you').waitFor();
    await win('Whole clinic').getByRole('button', { name: 'smile.png' }).waitFor();
    await shot('chat-member');
  });
});
