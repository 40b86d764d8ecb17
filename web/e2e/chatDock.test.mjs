// The chat dock against the real core: what was minimised stays minimised
// and unread across a reload and while its user was away, the dock fits the
// window beside the sidebar from 480 px up in English and Spanish, and
// opening a conversation with large files reads none of them until one is
// opened.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { dismissNotices, missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { missingFakeCloud, startFakeCloud } from './cloud.mjs';
import { signInThroughScreen, signOutThroughMenu } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const OWNER = { email: 'olga@example.com', password: 'Owner-pass-1', firstName: 'Olga', lastName: 'Ortega' };
const MARIA = { email: 'maria@example.com', password: 'Member-pass-1', firstName: 'María', lastName: 'Núñez' };
const JOSE = { email: 'jose@example.com', password: 'Member-pass-2', firstName: 'José', lastName: 'Pérez' };

describe('the chat dock', { skip: skip ?? false }, () => {
  let cloud;
  let core;
  let context;
  let page;
  let mariaRoom;
  const pageErrors = [];

  const nav = () => page.getByRole('complementary', { name: /Main navigation|Navegación principal/ });
  const dock = () => page.getByTestId('chat-dock');
  const launcher = () => dock().getByRole('button', { name: /^(Messages|Mensajes)/ });
  const panel = () => dock().getByRole('region', { name: /^(Messages|Mensajes)$/ });
  const win = (title) => dock().getByRole('region', { name: title, exact: true });
  const tab = (title) => dock().getByRole('button', { name: title, exact: true });
  const composer = (title) => win(title).getByRole('textbox', { name: /^(Message|Mensaje)$/ });

  async function call(command, args = {}) {
    const answer = await page.evaluate(
      async ({ command, args }) => {
        const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
        const bridge = await import(link.href);
        return bridge.invoke(command, args);
      },
      { command, args },
    );
    return answer;
  }

  async function shot(name) {
    await dismissNotices(page);
    await page.screenshot({ path: screenshotPath(name) });
  }

  async function openWith(name) {
    await launcher().click();
    await panel().getByRole('button', { name }).click();
  }

  async function unreadOf(roomId) {
    const rooms = await call('chat_list_rooms');
    return rooms.find((r) => r.room.id === roomId)?.unread;
  }

  async function reload() {
    await page.reload();
    await launcher().waitFor({ timeout: 20_000 });
  }

  before(async () => {
    cloud = await startFakeCloud({ ...OWNER, organization: 'Clínica Norte' });
    for (const member of [MARIA, JOSE]) await cloud.addMember(cloud.organizationId, await cloud.addAccount(member), 'member');
    core = await startCore({ env: { TALVENORA_API_BASE_URL: cloud.url } });
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
    page.on('pageerror', (error) => pageErrors.push(error.message));
    await page.goto(core.url);
    await page.getByLabel('Email').waitFor({ timeout: 15_000 });
    await call('save_branding', { branding: { practice_name: 'Clínica Norte' } });
    await page.evaluate(() => {
      localStorage.setItem('talvenora_welcome_shown', 'true');
      localStorage.setItem('language', 'en');
    });
    await page.reload();
    await signInThroughScreen(page, MARIA, nav);
    await signOutThroughMenu(page, MARIA);
    await signInThroughScreen(page, OWNER, nav);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await core?.stop();
    await cloud?.stop();
    assert.deepEqual(pageErrors, []);
  });

  it('keeps a minimised conversation minimised and unread across a reload and while its user was away', async () => {
    await openWith(/María Núñez/);
    await win('María Núñez').getByRole('button', { name: 'Minimize' }).click();
    await tab('María Núñez').waitFor();
    mariaRoom = (await call('chat_list_rooms')).find((r) => r.room.kind === 'direct').room.id;
    const room = mariaRoom;

    // Olga is away while María writes twice.
    await signOutThroughMenu(page, OWNER);
    await signInThroughScreen(page, MARIA, nav);
    await openWith(/Olga Ortega/);
    for (const text of ['Yes, from ten', 'Room 2 is free']) {
      await composer('Olga Ortega').fill(text);
      await composer('Olga Ortega').press('Enter');
      await win('Olga Ortega').locator('[data-message-id]').filter({ hasText: text }).waitFor();
    }
    await signOutThroughMenu(page, MARIA);
    await signInThroughScreen(page, OWNER, nav);

    // Back: the conversation is still a tab with its badge, and stays so
    // across a reload, which draws the badge from the core's count again.
    const badge = tab('María Núñez').locator('xpath=..').getByText('2', { exact: true });
    await badge.waitFor({ timeout: 15_000 });
    assert.equal(await win('María Núñez').count(), 0);
    await reload();
    await badge.waitFor({ timeout: 15_000 });
    assert.equal(await win('María Núñez').count(), 0, 'the minimised conversation came back as a window');
    assert.equal(await unreadOf(room), 2);
    await shot('chat-dock-away-minimised');

    // Shown, it is read.
    await tab('María Núñez').click();
    await win('María Núñez').getByText('Room 2 is free').waitFor();
    await badge.waitFor({ state: 'detached' });
    assert.equal(await unreadOf(room), 0);
  });

  it('fits the window beside the sidebar at 480, 768 and 1280 px in English and Spanish', async () => {
    await openWith(/José Pérez/);
    // Opened, as staff would see, before the list is asked for again: a
    // second press while the conversation still opens closes the list.
    await win('José Pérez').waitFor({ timeout: 15_000 });
    // A group of the three: the fourth conversation open.
    await launcher().click();
    await panel().getByRole('button', { name: 'New group' }).click();
    await panel().getByRole('textbox', { name: 'Group name' }).fill('Front desk');
    for (const name of [/María Núñez/, /José Pérez/]) await panel().getByRole('button', { name }).click();
    await panel().getByRole('button', { name: /^Create group/ }).click();
    await win('Front desk').waitFor({ timeout: 15_000 });
    await openWith(/Whole clinic/);
    await win('Whole clinic').waitFor();
    const titles = {
      en: ['Whole clinic', 'Front desk', 'José Pérez', 'María Núñez'],
      es: ['Toda la clínica', 'Front desk', 'José Pérez', 'María Núñez'],
    };
    for (const language of ['en', 'es']) {
      await page.evaluate((l) => localStorage.setItem('language', l), language);
      for (const width of [1280, 768, 480]) {
        await page.setViewportSize({ width, height: 800 });
        await reload();
        await launcher().waitFor();
        const minimizeAll = dock().getByRole('button', { name: language === 'en' ? 'Minimize all' : 'Minimizar todo' });
        await minimizeAll.waitFor();
        // The conversation opened last is drawn first, once the list is in.
        await win(titles[language][0]).waitFor({ timeout: 15_000 });
        // Nothing of the dock may lie over the sidebar, expanded at 1280 px.
        const sidebar = await nav().boundingBox();
        if (width === 1280) assert.ok(sidebar.width > 200, `the sidebar is folded at ${width} px`);
        const pageLeft = sidebar.x + sidebar.width;
        const inside = (box) => box.x >= pageLeft && box.x + box.width <= width;
        const shown = [];
        for (const title of titles[language]) if ((await win(title).count()) > 0) shown.push(title);
        assert.ok(shown.length >= 1, `no window at ${width} px`);
        const boxes = [];
        for (const title of shown) {
          const box = await win(title).boundingBox();
          assert.ok(inside(box), `"${title}" is cut off or over the sidebar at ${width} px (${language})`);
          boxes.push(box);
        }
        const hidden = titles[language].filter((t) => !shown.includes(t));
        const more = dock().getByRole('button', { name: `+${hidden.length}` });
        for (const control of hidden.length > 0 ? [launcher(), minimizeAll, more] : [launcher(), minimizeAll]) {
          const box = await control.boundingBox();
          assert.ok(inside(box), `a dock control is cut off or over the sidebar at ${width} px (${language})`);
          for (const w of boxes) {
            const apart = box.x >= w.x + w.width || box.x + box.width <= w.x || box.y >= w.y + w.height || box.y + box.height <= w.y;
            assert.ok(apart, `a dock control lies over a window at ${width} px (${language})`);
          }
        }
        // The rest wait in the overflow, each a click away.
        if (hidden.length > 0) {
          await more.click();
          for (const title of hidden) await dock().getByRole('listitem').filter({ hasText: title }).waitFor();
          await shot(`chat-dock-${language}-${width}-overflow`);
          await more.click();
        }
        await shot(`chat-dock-${language}-${width}`);
      }
    }
    await page.evaluate(() => localStorage.setItem('language', 'en'));
    await page.setViewportSize({ width: 1280, height: 800 });
    await reload();
  });

  it('opens a conversation with two 100 MB files without reading either until one is opened', async () => {
    const room = mariaRoom;
    for (const name of ['panoramic-1.pdf', 'panoramic-2.pdf']) {
      const sent = await page.evaluate(
        async ({ room, name }) => {
          const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
          const bridge = await import(link.href);
          const bytes = new Uint8Array(100 * 1024 * 1024);
          bytes[0] = name.length;
          const up = await bridge.invokeBytes('chat_attach_upload', {}, { body: new Blob([bytes]), headers: { 'x-room-id': room, 'x-mime': 'application/pdf' } });
          const at = up.ok ?? up;
          return bridge.invoke('chat_send_message', {
            roomId: room,
            kind: 'file',
            body: null,
            attachment: { attachmentId: at.attachmentId, fileName: name, mime: 'application/pdf', byteSize: at.byteSize, sha256: at.sha256, durationMs: null },
          });
        },
        { room, name },
      );
      assert.ok(!sent?.error, JSON.stringify(sent));
    }
    const reads = [];
    page.on('request', (r) => {
      const m = /\/ipc\/(chat_attachment_[a-z_]+)/.exec(r.url());
      if (m) reads.push(m[1]);
    });
    await reload();
    await openWith(/María Núñez/);
    await win('María Núñez').getByText('panoramic-2.pdf').waitFor({ timeout: 15_000 });
    await win('María Núñez').getByText('panoramic-1.pdf').waitFor();
    assert.deepEqual(reads, [], 'opening the conversation read attachment bytes');

    const opened = page.waitForRequest((r) => r.url().includes('/ipc/chat_attachment_save_for_open'));
    await win('María Núñez').getByRole('button', { name: 'Open' }).last().click();
    await opened;
    assert.deepEqual(reads, ['chat_attachment_save_for_open']);
    await shot('chat-dock-large-files');
  });
});
