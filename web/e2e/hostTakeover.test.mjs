// Three computers of one practice, each a real core with its own home,
// credential store and machine id, finding the others by unicast discovery
// on 127.0.0.1, one browser window each: the practice's host and two
// computers that joined it with its invitations. The host's core is killed
// as a crash would end it. From then on each remaining window is read every
// quarter second: its status bar's sync line and the header's sync indicator
// must tell the same state in every reading, while another computer takes
// over and a patient made on one remaining computer shows on the other's
// open Patients page. The status bar and the open sync panel of both are
// shown in English and in Spanish; the old host, started again, follows the
// new one, and there are never two hosts.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createKeyAtGate } from './encryptionGate.mjs';
import { dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { discoveryPorts, invokeInPage, mainNav, makeDesk, missingCloud, restartDesk, restoreMasterKey, signIn, startCloud, until } from './session.mjs';
import { answerSpecialtyQuestion } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingCloud();
const SLOW = { timeout: 30_000 };
const PRACTICE = 'Clínica Lago';
const OWNER = { email: 'alma@lago.test', password: 'LagoPractice8', firstName: 'Alma', lastName: 'Lago' };
const MEMBER = { email: 'beto@lago.test', password: 'LagoMember8', firstName: 'Beto', lastName: 'Ruiz' };
/** How often each remaining window is read while the practice finds its new host. */
const SAMPLE_MS = 250;
/** English words of the sync panel and the status bar that must not be left on a Spanish page. */
const ENGLISH = /\b(Sync|Connected|Online|syncing|Mode|Local Network|Devices|online|Role|Leader|leader|connected|peers?|offline|Offline|since|waiting|discovering|Computer)\b/;

/**
 * What one window shows of sync, read in a single turn of the page so that
 * the two parts come from the same render: the status bar's sync line and
 * the header indicator's name and dot.
 */
function readWindow(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('footer[aria-label] [aria-live]');
    const items = bar ? [...bar.children].map((s) => s.textContent.replace(/^·/, '').trim()) : [];
    const line = items.find((text) => /^(Sync|Sincronización)\b/.test(text)) ?? null;
    const button = [...document.querySelectorAll('header button[aria-label]')].find((b) => /^(Sync|Sincronización): /.test(b.getAttribute('aria-label')));
    const dot = button?.querySelector('span')?.className ?? '';
    return {
      line,
      indicator: button ? button.getAttribute('aria-label') : null,
      dot: /bg-green-500/.test(dot) ? 'green' : /bg-amber-500/.test(dot) ? 'amber' : /bg-red-500/.test(dot) ? 'red' : button ? 'other' : null,
    };
  });
}

/** The status bar's sync line as a state and the admitted computers it counts connected. */
function barState(line) {
  if (line === null) return { state: 'none', connected: 0 };
  let m;
  if ((m = /^(?:Sync: leader|Sincronización: líder)(?: \((\d+)\))?$/.exec(line))) return { state: 'leader', connected: Number(m[1] ?? 0) };
  if ((m = /^(?:Sync: connected|Sincronización: conectada) \((\d+) (?:peers?|dispositivos?)\)$/.exec(line))) return { state: 'connected', connected: Number(m[1]) };
  if (/^(Sync: discovering peers|Sincronización: buscando dispositivos)$/.test(line)) return { state: 'discovering', connected: 0 };
  if (/^(Sync off|Sincronización apagada)$/.test(line)) return { state: 'off', connected: 0 };
  if (/^(Sync error|Error de sincronización|Sync: not admitted|Sincronización: no admitida|Sync: revoked|Sincronización: revocada)$/.test(line))
    return { state: 'failed', connected: 0 };
  return { state: 'unknown', connected: 0 };
}

/** The indicator as a state and the computers it counts (this one included, 0 when it counts none). */
function indicatorState(name, dot) {
  if (name === null) return { state: 'none', count: 0 };
  const m = /^(?:Sync|Sincronización): (.+?)(?: \((\d+)\))?$/.exec(name);
  const state = { green: 'connected', amber: 'away', red: 'error' }[dot] ?? 'unknown';
  return { state, count: Number(m?.[2] ?? 0), label: m?.[1] };
}

/**
 * Whether the two parts of one reading tell the same thing. The bar says
 * "leader (n)" or "connected (n)" exactly while the indicator counts those n
 * computers and this one, green or amber (amber: another admitted computer
 * is away); the bar says its host is still being looked for, or shows no line,
 * exactly while the indicator counts nobody and is not green; the bar says
 * sync failed exactly while the indicator is red.
 */
function agree(reading) {
  const bar = barState(reading.line);
  const ind = indicatorState(reading.indicator, reading.dot);
  if (bar.state === 'unknown' || ind.state === 'unknown') return false;
  if (bar.state === 'failed') return ind.state === 'error';
  if (ind.state === 'error') return false;
  if (bar.connected > 0) return (ind.state === 'connected' || ind.state === 'away') && ind.count === bar.connected + 1;
  if (bar.state === 'connected') return false;
  return ind.state !== 'connected' && ind.count === 0;
}

describe('The host of three computers killed', { skip: skip ?? false }, () => {
  let cloud;
  let discovery;
  const desks = [];
  let words;
  let a;
  let b;
  let c;
  /** The remaining computer that takes over, and the one that follows it. */
  let host;
  let follower;

  const nav = (desk) => mainNav(desk.page);
  const status = async (desk) => (await invokeInPage(desk.page, 'local_sync_status')).ok;
  const statusBar = (desk) => desk.page.getByRole('contentinfo', { name: /^(App status|Estado de la aplicación)$/ });
  const dialog = (desk) => desk.page.getByRole('dialog');
  const row = (desk, name) => desk.page.getByRole('row').filter({ has: desk.page.getByRole('link', { name, exact: true }) });

  /** Screenshots show the page itself: notices of earlier steps are dismissed first. */
  async function shot(desk, name) {
    await dismissNotices(desk.page);
    await desk.page.screenshot({ path: screenshotPath(name) });
  }

  async function openPatients(desk) {
    await nav(desk).getByRole('link', { name: /^(Patients|Pacientes)$/ }).click();
    await desk.page.getByRole('heading', { name: /^(Patients|Pacientes)$/, level: 1 }).waitFor(SLOW);
  }

  /** Signs the practice's member in on another computer of theirs: the master key comes from the recovery phrase. */
  async function joinPractice(desk) {
    await signIn(desk.page, OWNER);
    const manual = desk.page.getByRole('button', { name: 'Continue setup manually' });
    await manual.or(nav(desk)).first().waitFor({ timeout: 45_000 });
    if (await manual.isVisible()) await restoreMasterKey(desk.page, words);
    await nav(desk).waitFor(SLOW);
    await answerSpecialtyQuestion(desk.page);
  }

  /** Admits a computer with an invitation of the host. */
  async function admit(desk) {
    const invite = await invokeInPage(a.page, 'local_sync_create_invite', { deviceId: a.deviceId });
    assert.ok(invite.ok?.code, JSON.stringify(invite));
    assert.deepEqual(await invokeInPage(desk.page, 'local_sync_join_with_invite', { inviteCode: invite.ok.code }), { ok: null });
    await until(() => status(desk), (s) => s?.status === 'Connected' && s.leader_device_id === a.deviceId && s.last_error === null, `${desk.name} never joined`, 45_000);
  }

  /**
   * Reads each of `windows` every quarter second until stopped; every
   * reading is kept with its time, and one whose two parts disagree is kept
   * apart.
   */
  function sampler(windows) {
    const readings = [];
    const disagreeing = [];
    let running = true;
    const done = (async () => {
      while (running) {
        for (const desk of windows) {
          const reading = await readWindow(desk.page).catch(() => null);
          if (!reading) continue;
          const entry = { desk: desk.name, at: Date.now(), ...reading };
          readings.push(entry);
          if (!agree(reading)) disagreeing.push(entry);
        }
        await new Promise((r) => setTimeout(r, SAMPLE_MS));
      }
    })();
    return {
      readings,
      disagreeing,
      async stop() {
        running = false;
        await done;
      },
    };
  }

  before(async () => {
    cloud = await startCloud({ account: OWNER, organization: PRACTICE });
    // A second member makes the practice shared, so each computer meets the encryption gate at sign-in.
    await cloud.addMember(cloud.organizationId, await cloud.addAccount(MEMBER), 'member');
    discovery = await discoveryPorts(3);
    // The device ids sort as the election orders them: the first hosts, then the second.
    const desk = (name, deviceId, i) => makeDesk({ name, deviceId, discoveryPort: discovery.own[i], targets: discovery.targets, cloud, practice: PRACTICE, desks });
    a = await desk('reception', '00000000-0000-4000-8000-00000000000a', 0);
    b = await desk('front-desk', '10000000-0000-4000-8000-00000000000b', 1);
    c = await desk('surgery', '20000000-0000-4000-8000-00000000000c', 2);
  });

  after(async () => {
    for (const desk of desks) {
      await desk.context?.close().catch(() => {});
      await desk.core?.stop();
      desk.computer.remove();
    }
    await cloud?.stop();
  });

  it('the first computer hosts; the other two join it with its invitations', async () => {
    await signIn(a.page, OWNER);
    words = await createKeyAtGate(a.page, nav(a));
    assert.equal(words?.length, 12, 'the first computer was not asked for the key');
    await nav(a).waitFor(SLOW);
    await answerSpecialtyQuestion(a.page);
    await Promise.all([joinPractice(b), joinPractice(c)]);
    await until(() => status(a), (s) => s?.status === 'Leader', 'the first computer never hosted');
    await admit(b);
    await admit(c);
    await statusBar(a).getByText('Sync: leader (2)').waitFor(SLOW);
    for (const desk of [a, b, c]) {
      await until(
        () => readWindow(desk.page),
        (r) => r.dot === 'green' && ['leader', 'connected'].includes(barState(r.line).state) && agree(r),
        `${desk.name} never showed itself connected`,
      );
    }
  });

  it('the host killed: the two others agree with themselves at every reading while one takes over, and a patient made on one shows on the other', async () => {
    await openPatients(b);
    await openPatients(c);
    await b.page.evaluate(() => {
      window.keptSinceOpen = true;
    });
    const watch = sampler([b, c]);
    try {
      const killedAt = Date.now();
      await a.core.kill();

      // Made on the computer that does not take over, while the practice may still be finding its host.
      await c.page.getByRole('button', { name: 'Add Patient' }).first().click();
      await dialog(c).getByRole('heading', { name: 'New Patient' }).waitFor();
      await dialog(c).getByLabel('First Name').fill('Rosa');
      await dialog(c).getByLabel('Last Name').fill('Campos');
      await dialog(c).getByLabel('City').fill('Mérida');
      await dialog(c).getByRole('button', { name: 'Create' }).click();
      await row(c, 'Rosa Campos').getByText('Mérida').waitFor(SLOW);

      await row(b, 'Rosa Campos').getByText('Mérida').waitFor(SLOW);
      const shownAfter = Date.now() - killedAt;
      // One of the two hosts, the other follows it.
      const [sb, sc] = await until(
        async () => [await status(b), await status(c)],
        ([sb, sc]) =>
          (sb?.status === 'Leader' && sc?.status === 'Connected' && sc.leader_device_id === b.deviceId) ||
          (sc?.status === 'Leader' && sb?.status === 'Connected' && sb.leader_device_id === c.deviceId),
        'neither remaining computer took over with the other following it',
      );
      const tookOver = Date.now() - killedAt;
      [host, follower] = sb.status === 'Leader' ? [b, c] : [c, b];
      assert.equal((sb.status === 'Leader' ? sc : sb).last_error, null);
      // Both windows settle on the state they read from their cores.
      await statusBar(host).getByText('Sync: leader (1)').waitFor(SLOW);
      await statusBar(follower).getByText('Sync: connected (1 peer)').waitFor(SLOW);
      console.log(`# the patient showed on the other window ${shownAfter} ms after the kill; ${host.name} hosted with ${follower.name} following by ${tookOver} ms`);
      // A few readings more of the settled state.
      await new Promise((r) => setTimeout(r, 4 * SAMPLE_MS));
    } finally {
      await watch.stop();
    }
    const seen = new Map();
    for (const r of watch.readings) seen.set(`${r.desk}: ${r.line} | ${r.indicator} ${r.dot}`, (seen.get(`${r.desk}: ${r.line} | ${r.indicator} ${r.dot}`) ?? 0) + 1);
    console.log(`# ${watch.readings.length} readings; what they showed:\n${[...seen].map(([k, n]) => `#   ${k} ×${n}`).join('\n')}`);
    assert.ok(watch.readings.filter((r) => r.desk === b.name).length >= 4 && watch.readings.filter((r) => r.desk === c.name).length >= 4, 'too few readings');
    assert.deepEqual(watch.disagreeing, [], 'the status bar and the indicator told different states');
    assert.equal(await b.page.evaluate(() => window.keptSinceOpen), true, 'the second computer\'s page was loaded again');
  });

  it('the status bar and the open sync panel of the remaining two, in English and in Spanish', async () => {
    for (const language of ['en', 'es']) {
      for (const desk of [b, c]) {
        if (language === 'es') {
          await desk.page.evaluate(() => localStorage.setItem('language', 'es'));
          await desk.page.reload();
          await nav(desk).waitFor(SLOW);
        }
        const expected = {
          // The indicator is amber while a computer of the practice (the old host) is away.
          en: desk === host ? ['Sync: leader (1)', /^Sync: (Connected|Computer offline) \(2\)$/] : ['Sync: connected (1 peer)', /^Sync: (Connected|Computer offline) \(2\)$/],
          es: desk === host
            ? ['Sincronización: líder (1)', /^Sincronización: (Conectado|Equipo sin conexión) \(2\)$/]
            : ['Sincronización: conectada (1 dispositivo)', /^Sincronización: (Conectado|Equipo sin conexión) \(2\)$/],
        }[language];
        await statusBar(desk).getByText(expected[0], { exact: true }).waitFor(SLOW);
        const button = desk.page.getByRole('banner').getByRole('button', { name: expected[1] });
        await button.waitFor(SLOW);
        await button.click();
        const panel = desk.page.getByRole('banner').getByRole('status');
        await panel.getByText(language === 'en' ? 'Local Network' : 'Red local', { exact: true }).waitFor();
        await panel.getByText(language === 'en' ? '2 online' : '2 en línea', { exact: true }).waitFor();
        // The open panel lies below its button and covers no other button of the header.
        const box = await panel.boundingBox();
        const own = await button.boundingBox();
        assert.ok(box.y >= own.y + own.height, `the panel ${JSON.stringify(box)} covers its button ${JSON.stringify(own)}`);
        for (const other of await desk.page.getByRole('banner').getByRole('button').all()) {
          const at = await other.boundingBox();
          if (!at || expected[1].test((await other.getAttribute('aria-label')) ?? '')) continue;
          const apart = at.y >= box.y + box.height || at.y + at.height <= box.y || at.x >= box.x + box.width || at.x + at.width <= box.x;
          assert.ok(apart, `the panel ${JSON.stringify(box)} covers "${await other.getAttribute('aria-label') ?? await other.innerText()}" ${JSON.stringify(at)}`);
        }
        if (language === 'es') for (const text of [await panel.innerText(), await statusBar(desk).innerText()]) assert.doesNotMatch(text, ENGLISH, text);
        await shot(desk, `host-takeover-${desk === host ? 'new-host' : 'follower'}-${language}`);
        await button.click();
      }
    }
    for (const desk of [b, c]) {
      await desk.page.evaluate(() => localStorage.setItem('language', 'en'));
      await desk.page.reload();
      await nav(desk).waitFor(SLOW);
    }
  });

  it('the old host started again follows the new one; there are never two hosts', async () => {
    const leaders = [];
    let watching = true;
    const watched = (async () => {
      while (watching) {
        const states = await Promise.all(
          [a, b, c].map((desk) => invokeInPage(desk.page, 'local_sync_status').then((r) => r.ok ?? null).catch(() => null)),
        );
        const now = states.map((s, i) => (s?.status === 'Leader' ? [a, b, c][i].name : null)).filter(Boolean);
        leaders.push(now);
        await new Promise((r) => setTimeout(r, SAMPLE_MS));
      }
    })();
    try {
      await restartDesk(a, OWNER);
      await answerSpecialtyQuestion(a.page);
      await until(() => status(a), (s) => s?.status === 'Connected' && s.leader_device_id === host.deviceId && s.last_error === null, 'the old host never followed the new one', 45_000);
      await until(
        () => readWindow(a.page),
        (r) => barState(r.line).state === 'connected' && agree(r),
        'the old host\'s window never showed it following',
      );
      await statusBar(host).getByText('Sync: leader (2)').waitFor(SLOW);
      await openPatients(a);
      await row(a, 'Rosa Campos').getByText('Mérida').waitFor(SLOW);
      // A few readings more once all three are together.
      await new Promise((r) => setTimeout(r, 8 * SAMPLE_MS));
    } finally {
      watching = false;
      await watched;
    }
    assert.ok(leaders.length >= 8, `too few readings: ${leaders.length}`);
    assert.deepEqual(
      leaders.filter((l) => l.length > 1),
      [],
      'two computers hosted at once',
    );
    assert.deepEqual(leaders.at(-1), [host.name]);
    for (const reading of await Promise.all([a, b, c].map((desk) => readWindow(desk.page)))) assert.ok(agree(reading), JSON.stringify(reading));
    await shot(a, 'host-takeover-old-host-follows');
    assert.deepEqual(b.errors, []);
    assert.deepEqual(c.errors, []);
  });
});
