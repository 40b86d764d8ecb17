// Staff chat between computers of one practice, each a real core with its own
// home, credential store and machine id, finding the others by unicast
// discovery on 127.0.0.1. A third user's computer hosts; while Beto's
// computer is stopped, Alma opens a direct room with him and a group, sends
// fifty messages, edits one and deletes one. When Beto's computer returns,
// his window shows them in order, with unread badges and a mention notice,
// in English and in Spanish; the host keeps nothing of the direct room but
// sealed envelopes. A photo sent to Beto's open window loads there by itself
// once its bytes have come.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createKeyAtGate } from './encryptionGate.mjs';
import { dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { discoveryPorts, invokeInPage, mainNav, makeDesk, missingCloud, restartDesk, restoreMasterKey, signIn, startCloud, until } from './session.mjs';
import { answerSpecialtyQuestion } from './signedIn.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 30_000 };
const PRACTICE = 'Clínica Lago';
const CARLA = { email: 'carla@lago.test', password: 'LagoPractice8', firstName: 'Carla', lastName: 'Soto' };
const ALMA = { email: 'alma@lago.test', password: 'LagoMember8', firstName: 'Alma', lastName: 'Lago' };
const BETO = { email: 'beto@lago.test', password: 'LagoMember9', firstName: 'Beto', lastName: 'Ruiz' };
const COUNT = 25; // messages in each room
// A 2x2 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP8z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==',
  'base64',
);
const label = (room, i) => `${room} note ${String(i).padStart(2, '0')}`;
/** English words of the dock that must not be left on a Spanish page. */
const ENGLISH = /\b(Messages|Whole clinic|Search people|Minimize all|Load earlier|members|edited|This message was deleted|You were mentioned|mentioned you)\b/;

describe('Staff chat between computers', { skip: skip ?? false }, () => {
  let cloud;
  let discovery;
  const desks = [];
  let words;
  let c;
  let a;
  let b;
  let directId;
  let groupId;

  const nav = (desk) => mainNav(desk.page);
  const dock = (desk) => desk.page.getByTestId('chat-dock');
  const launcher = (desk) => dock(desk).getByRole('button', { name: /^(Messages|Mensajes)/ });
  const panel = (desk) => dock(desk).getByRole('region', { name: /^(Messages|Mensajes)$/ });
  const win = (desk, title) => dock(desk).getByRole('region', { name: title, exact: true });
  const composer = (desk, title) => win(desk, title).getByRole('textbox', { name: /^(Message|Mensaje)$/ });
  const bubbles = (desk, title) => win(desk, title).locator('[data-message-id]');
  const bubble = (desk, title, text) => bubbles(desk, title).filter({ hasText: text });
  /** A minimised conversation's tab: its title, then its unread badge. */
  const tab = (desk, title) => dock(desk).getByRole('button', { name: new RegExp(`^(Close|Cerrar): ${title}$`) }).locator('..');
  const status = async (desk) => (await invokeInPage(desk.page, 'local_sync_status')).ok;
  const rooms = async (desk) => (await invokeInPage(desk.page, 'chat_list_rooms')).ok ?? [];
  const chatRows = (desk, roomId, ...texts) =>
    JSON.parse(execFileSync('python3', [join(HERE, 'chatRows.py'), desk.computer.folders.XDG_DATA_HOME, desk.keyring, roomId, ...texts]).toString());
  const hostRows = (roomId, ...texts) => chatRows(c, roomId, ...texts);

  /** Screenshots show the page itself: notices of earlier steps are dismissed first. */
  async function shot(desk, name) {
    await dismissNotices(desk.page);
    await desk.page.screenshot({ path: screenshotPath(name) });
  }

  /** One computer of the practice, signed in as `account`: its folders and credential store outlive its core. */
  async function addDesk(name, deviceId, account) {
    const made = await makeDesk({
      name,
      deviceId,
      discoveryPort: discovery.own[desks.length],
      targets: discovery.targets,
      cloud,
      practice: PRACTICE,
      env: { TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY: cloud.deviceIdentityKey },
      desks,
    });
    made.account = account;
    return made;
  }

  /** Signs a member in on a computer of their own: the master key comes from the recovery phrase. */
  async function joinPractice(desk) {
    await signIn(desk.page, desk.account);
    const manual = desk.page.getByRole('button', { name: 'Continue setup manually' });
    await manual.or(nav(desk)).first().waitFor({ timeout: 45_000 });
    if (await manual.isVisible()) await restoreMasterKey(desk.page, words);
    await nav(desk).waitFor(SLOW);
    await answerSpecialtyQuestion(desk.page);
  }

  /** Admits a computer with an invitation of the host, which leads once it sees another computer. */
  async function admit(desk) {
    await until(() => status(c), (s) => s?.status === 'Leader', 'the host never led');
    const invite = await invokeInPage(c.page, 'local_sync_create_invite', { deviceId: c.deviceId });
    assert.ok(invite.ok?.code, JSON.stringify(invite));
    assert.deepEqual(await invokeInPage(desk.page, 'local_sync_join_with_invite', { inviteCode: invite.ok.code }), { ok: null });
    await until(() => status(desk), (s) => s?.status === 'Connected' && s.leader_device_id === c.deviceId && s.last_error === null, `${desk.name} never joined`, 45_000);
  }

  async function send(desk, title, text) {
    await composer(desk, title).fill(text);
    await composer(desk, title).press('Enter');
    await bubble(desk, title, text).first().waitFor();
  }

  before(async () => {
    cloud = await startCloud({ account: CARLA, organization: PRACTICE });
    assert.match(cloud.deviceIdentityKey ?? '', /^[A-Za-z0-9+/]{43}=$/);
    for (const member of [ALMA, BETO]) await cloud.addMember(cloud.organizationId, await cloud.addAccount(member), 'member');
    discovery = await discoveryPorts(4);
    // The host's device id sorts first.
    c = await addDesk('reception', '00000000-0000-4000-8000-00000000000c', CARLA);
    a = await addDesk('front-desk', '10000000-0000-4000-8000-00000000000a', ALMA);
    b = await addDesk('surgery', '20000000-0000-4000-8000-00000000000b', BETO);
  });

  after(async () => {
    for (const desk of desks) {
      await desk.context?.close().catch(() => {});
      await desk.core?.stop();
      desk.computer.remove();
    }
    await cloud?.stop();
  });

  it('three users\' computers share the practice; the third user\'s hosts', async () => {
    await signIn(c.page, c.account);
    words = await createKeyAtGate(c.page, nav(c));
    assert.equal(words?.length, 12, 'the host was not asked for the key');
    await nav(c).waitFor(SLOW);
    await answerSpecialtyQuestion(c.page);
    await Promise.all([joinPractice(a), joinPractice(b)]);
    await Promise.all([admit(a), admit(b)]);
    // Each computer comes to trust the others' device keys, which chat seals room keys with.
    const all = [c, a, b].map((desk) => desk.deviceId).sort();
    for (const desk of [c, a, b]) await until(() => chatRows(desk, '').devices, (ids) => all.every((id) => ids.includes(id)), `${desk.name} never trusted the others' devices`, 60_000);
    // Each contact list shows the others, as the devices announce them.
    await launcher(b).click();
    await panel(b).getByRole('button', { name: /Alma Lago/ }).waitFor(SLOW);
    await launcher(b).click();
  });

  /** Alma mentions Beto in the group, picking him from the mention list. */
  async function mentionBeto(text) {
    await composer(a, 'Front desk').fill('Please check @bet');
    await win(a, 'Front desk').getByRole('listbox', { name: 'People to mention' }).getByRole('option', { name: 'Beto Ruiz' }).waitFor();
    await composer(a, 'Front desk').press('Enter');
    await composer(a, 'Front desk').pressSequentially(text);
    await composer(a, 'Front desk').press('Enter');
    await bubble(a, 'Front desk', text).waitFor();
  }

  it('rooms made and filled while Beto\'s computer is stopped reach it in order, with badges and a mention', async () => {
    const [outBefore, errBefore] = [c.core.stdout().length, c.core.stderr().length];
    await b.core.stop();
    // The host ends its connection to the stopped computer on a close (its
    // output), or on a reset or a failed send when the stopped side left
    // frames unread (its error output): any of these means it is gone.
    const ended = new RegExp(`\\[LocalSync\\] (Client disconnected: ${b.deviceId}$|Read error from ${b.deviceId}: |.* to ${b.deviceId} failed: )`, 'm');
    await until(async () => ended.test(c.core.stdout().slice(outBefore)) || ended.test(c.core.stderr().slice(errBefore)), (x) => x, 'the host kept the stopped computer');

    await launcher(a).click();
    await panel(a).getByRole('button', { name: /Beto Ruiz/ }).click();
    await win(a, 'Beto Ruiz').waitFor();
    await launcher(a).click();
    await panel(a).getByRole('button', { name: 'New group' }).click();
    await panel(a).getByRole('textbox', { name: 'Group name' }).fill('Front desk');
    await panel(a).getByRole('button', { name: /Beto Ruiz/ }).click();
    await panel(a).getByRole('button', { name: /Carla Soto/ }).click();
    await panel(a).getByRole('button', { name: 'Create group (2)' }).click();
    await win(a, 'Front desk').waitFor();
    for (let i = 1; i <= COUNT; i += 1) {
      await send(a, 'Beto Ruiz', label('Direct', i));
      if (i === 13) {
        await mentionBeto(label('Group', i));
      } else {
        await send(a, 'Front desk', label('Group', i));
      }
    }
    await bubble(a, 'Beto Ruiz', label('Direct', 7)).getByRole('button', { name: 'Edit' }).click();
    const editor = win(a, 'Beto Ruiz').getByRole('textbox', { name: 'Edit message' });
    await editor.fill(`${label('Direct', 7)} (room 4)`);
    await editor.press('Enter');
    await bubble(a, 'Beto Ruiz', `${label('Direct', 7)} (room 4)`).getByText('edited').waitFor();
    await bubble(a, 'Front desk', label('Group', 20)).getByRole('button', { name: 'Delete' }).click();
    await a.page.getByRole('alertdialog', { name: 'Delete message' }).getByRole('button', { name: 'Delete' }).click();
    await win(a, 'Front desk').getByText('This message was deleted').waitFor();
    const listed = await rooms(a);
    directId = listed.find((s) => s.room.kind === 'direct')?.room.id;
    groupId = listed.find((s) => s.room.title === 'Front desk')?.room.id;
    assert.ok(directId && groupId, JSON.stringify(listed));
    await shot(a, 'lan-chat-sender');

    // The host holds Beto's envelopes sealed: no body in the clear, no row of the direct room.
    const waiting = hostRows(directId, label('Direct', 3), label('Group', 3));
    assert.ok(waiting.queued >= 2 * COUNT, JSON.stringify(waiting));
    assert.equal(waiting.queuedInClear, 0);

    await restartDesk(b, b.account);
    await answerSpecialtyQuestion(b.page);
    // Neither room was opened here: each waits as a tab with its unread count, the deleted message left out.
    await until(async () => [await tab(b, 'Alma Lago').innerText(), await tab(b, 'Front desk').innerText()],
      ([direct, group]) => /\b25$/.test(direct) && /\b24$/.test(group), 'the unread badges');
    await launcher(b).getByText('49').waitFor();
    await shot(b, 'lan-chat-returned');

    // A mention while Beto's window is up and the group is a tab: its notice
    // shows, naming Alma, and leaves the dock's buttons free. (One that came
    // while the window still started is not announced: the notice is live.)
    const mention = b.page.getByRole('region', { name: 'Notifications' }).getByText('Alma Lago mentioned you in Front desk');
    await mentionBeto('one more before lunch');
    await mention.waitFor({ timeout: 30_000 });
    // The message's own notice names the person mentioned, as its bubble does.
    await b.page.getByRole('region', { name: 'Notifications' }).getByText('Please check @Beto Ruiz one more before lunch').waitFor();
    await b.page.screenshot({ path: screenshotPath('lan-chat-mention') });
    const notice = await mention.boundingBox();
    assert.ok(notice, 'the mention notice went before it could be looked at');
    for (const button of await dock(b).getByRole('button').all()) {
      const box = await button.boundingBox();
      const apart = !box || box.y >= notice.y + notice.height || box.y + box.height <= notice.y || box.x >= notice.x + notice.width || box.x + box.width <= notice.x;
      assert.ok(apart, `the notice ${JSON.stringify(notice)} covers "${await button.innerText()}" ${JSON.stringify(box)}`);
    }

    await tab(b, 'Alma Lago').getByRole('button', { name: 'Alma Lago', exact: true }).click();
    await bubble(b, 'Alma Lago', label('Direct', COUNT)).waitFor(SLOW);
    const direct = await bubbles(b, 'Alma Lago').allInnerTexts();
    const order = direct.map((text) => /Direct note (\d\d)/.exec(text)?.[1]).filter(Boolean).map(Number);
    assert.deepEqual(order, Array.from({ length: COUNT }, (_, i) => i + 1));
    await bubble(b, 'Alma Lago', `${label('Direct', 7)} (room 4)`).getByText('edited').waitFor();
    await tab(b, 'Front desk').getByRole('button', { name: 'Front desk', exact: true }).click();
    await bubble(b, 'Front desk', label('Group', COUNT)).waitFor(SLOW);
    await win(b, 'Front desk').getByText('This message was deleted').waitFor();
    await bubble(b, 'Front desk', `@Beto Ruiz ${label('Group', 13)}`).waitFor();
    const group = (await bubbles(b, 'Front desk').allInnerTexts()).map((text) => /Group note (\d\d)/.exec(text)?.[1]).filter(Boolean).map(Number);
    assert.deepEqual(group, Array.from({ length: COUNT }, (_, i) => i + 1).filter((i) => i !== 20));
    await launcher(b).getByText(/^\d+$/).waitFor({ state: 'detached' });
    await shot(b, 'lan-chat-read');
  });

  it('the host keeps no room, member, read marker or message of the direct room', async () => {
    const group = hostRows(groupId);
    assert.ok(group.rows.chat_rooms === 1 && group.rows.chat_messages >= COUNT, `the host lost its own group: ${JSON.stringify(group)}`);
    const direct = hostRows(directId);
    assert.deepEqual(Object.values(direct.rows), Object.keys(direct.rows).map(() => 0), JSON.stringify(direct));
  });

  it('a photo Alma sends shows in Beto\'s open window once its bytes are there, with no tap', async () => {
    await win(b, 'Alma Lago').waitFor();
    const input = win(a, 'Beto Ruiz').getByTestId('chat-file-input');
    await input.setInputFiles({ name: 'smile.png', mimeType: 'image/png', buffer: PNG });
    await composer(a, 'Beto Ruiz').fill('the x-ray');
    await composer(a, 'Beto Ruiz').press('Enter');
    await bubble(a, 'Beto Ruiz', 'the x-ray').waitFor();
    // The message may come before its bytes; the bubble then waits for them and loads by itself.
    const photo = win(b, 'Alma Lago').getByRole('img', { name: 'smile.png' });
    await photo.waitFor(SLOW);
    await until(() => photo.evaluate((img) => img.complete && img.naturalWidth), (width) => width === 2, 'the photo never drew');
    assert.equal(await win(b, 'Alma Lago').getByRole('button', { name: /tap to retry/ }).count(), 0);
  });

  it('Beto\'s window speaks Spanish', async () => {
    await b.page.evaluate(() => localStorage.setItem('language', 'es'));
    await b.page.reload();
    await nav(b).waitFor(SLOW);
    await win(b, 'Front desk').waitFor(SLOW);
    await bubble(b, 'Front desk', label('Group', COUNT)).waitFor(SLOW);
    await win(b, 'Front desk').getByText('Este mensaje fue eliminado').waitFor();
    await shot(b, 'lan-chat-returned-es');
    assert.doesNotMatch(await dock(b).innerText(), ENGLISH);
    for (const desk of desks) assert.deepEqual(desk.errors, [], desk.name);
  });

  it('a second computer of Beto fills his direct room with Alma from the history of his first', async () => {
    const b2 = await addDesk('surgery-laptop', '30000000-0000-4000-8000-00000000000d', BETO);
    await joinPractice(b2);
    await admit(b2);
    // The history comes once Beto's first computer trusts this one's device key and seals the room keys to it.
    const notes = async () => {
      const listed = await invokeInPage(b2.page, 'chat_list_messages', { roomId: directId, before: null, limit: 100 });
      return (listed.ok ?? []).map((m) => /Direct note (\d\d)/.exec(m.body ?? '')?.[1]).filter(Boolean).map(Number).sort((x, y) => x - y);
    };
    await until(notes, (got) => got.length === COUNT && got.every((n, i) => n === i + 1), 'the second computer never held the direct room\'s messages', 90_000);
    assert.ok((await rooms(b2)).some((s) => s.room.id === directId && s.room.kind === 'direct'), 'the direct room is not listed');

    await launcher(b2).click();
    await panel(b2).getByRole('button', { name: /Alma Lago/ }).click();
    await bubble(b2, 'Alma Lago', label('Direct', COUNT)).waitFor(SLOW);
    const order = (await bubbles(b2, 'Alma Lago').allInnerTexts()).map((text) => /Direct note (\d\d)/.exec(text)?.[1]).filter(Boolean).map(Number);
    assert.deepEqual(order, Array.from({ length: COUNT }, (_, i) => i + 1));
    await bubble(b2, 'Alma Lago', `${label('Direct', 7)} (room 4)`).getByText('edited').waitFor();
    await shot(b2, 'lan-chat-second-computer');
    assert.deepEqual(b2.errors, [], b2.name);
  });
});
