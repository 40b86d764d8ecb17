// What the launch leaves in the browser stays with the program's own origin.
// Any user of this machine can read the program's loopback address and listen
// on another port of it, and a browser sends a host's cookies to every port
// of it: a page served there must receive nothing that opens the program.
// The page keeps its session across reloads, and its events socket works.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { missingPrerequisite, startBrowser, startCore } from './fixture.mjs';
import { callCore, invokeInPage } from './session.mjs';

const skip = missingPrerequisite();

/** Sends `headers` (those a browser sent elsewhere) to the program's own
 *  address as a call of `get_current_database_info`; resolves with the
 *  status it answered. */
function replay(core, headers) {
  const own = new URL(core.origin);
  const sent = { ...headers };
  // What names the other server, and the body's own framing, are the
  // program's: everything else goes as the browser sent it.
  for (const name of ['host', 'origin', 'referer', 'content-length', 'transfer-encoding', 'connection']) delete sent[name];
  return new Promise((resolve, reject) => {
    const req = request(
      {
        host: own.hostname,
        port: Number(own.port),
        method: 'POST',
        path: '/ipc/get_current_database_info',
        headers: { ...sent, host: own.host, 'content-type': 'application/json' },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', reject);
    req.end('{}');
  });
}

describe('the launch token', { skip: skip ?? false }, () => {
  let core;
  let context;
  let other;
  let page;
  const seen = [];

  before(async () => {
    core = await startCore();
    // A server on another port of the program's own address, as any local
    // user may run: its page calls back to itself with credentials, so that
    // whatever the browser would attach reaches it.
    other = createServer((req, res) => {
      seen.push({ url: req.url, headers: req.headers, raw: req.rawHeaders.join('\n') });
      if (req.url === '/') {
        res.setHeader('Content-Type', 'text/html');
        res.end('<!doctype html><title>other</title><p>another server</p>' +
          '<script>fetch("/probe", { credentials: "include" }).then(() => { document.title = "probed"; });</script>');
      } else {
        res.end('probe');
      }
    });
    await new Promise((resolve) => other.listen(0, new URL(core.origin).hostname, resolve));
    context = await startBrowser(core.root);
    page = context.pages()[0] ?? (await context.newPage());
  });

  after(async () => {
    await context?.close();
    await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
    await core?.stop();
  });

  it('leads the launch URL to the interface and sets no cookie', async () => {
    await page.goto(core.url);
    await page.waitForURL(`${core.origin}/`);
    assert.deepEqual(await invokeInPage(page, 'trace_frontend', { event: 'launch', detail: 'e2e' }), { ok: null });
    assert.deepEqual(await context.cookies(), [], 'the launch left a cookie in the browser');
  });

  it('sends nothing that opens the program to another port of its address', async () => {
    const token = new URL(core.url).searchParams.get('token');
    const otherOrigin = `http://${new URL(core.origin).hostname}:${other.address().port}`;
    assert.notEqual(otherOrigin, core.origin);
    // Reached by a link from the program's page (a same-site navigation, so
    // a SameSite=Strict cookie would go along) and typed in.
    await page.evaluate((url) => {
      window.location.href = url;
    }, `${otherOrigin}/`);
    await page.waitForFunction(() => document.title === 'probed');
    await page.goto(`${otherOrigin}/`);
    await page.waitForFunction(() => document.title === 'probed');
    assert.ok(seen.filter((r) => r.url === '/probe').length >= 2, 'the other page did not call back');

    for (const r of seen) {
      assert.equal(await replay(core, r.headers), 403, `what ${r.url} received opened the program: ${r.raw}`);
      assert.ok(!r.raw.includes(token) && !r.url.includes(token), `the token reached another server: ${r.raw}`);
    }
    // The same road with the token does open it: the refusals above are
    // the program's answer to what was received, not a broken request.
    assert.equal(await replay(core, { ...seen[0].headers, 'x-talvenora-token': token }), 200);
  });

  it('keeps the session on its own origin across reloads, events included', async () => {
    // Every events socket the page opens, and whether one heard the probe.
    let heardOn = null;
    let onHeard;
    const heard = new Promise((resolve) => (onHeard = resolve));
    page.on('websocket', (ws) => {
      if (ws.url() !== `${core.origin.replace(/^http/, 'ws')}/events`) return;
      ws.on('framereceived', (frame) => {
        if (heardOn || !String(frame.payload).includes('"event":"sync://local-change"')) return;
        heardOn = ws;
        onHeard();
      });
    });
    await page.goto(`${core.origin}/`);
    await page.reload();
    assert.deepEqual(await invokeInPage(page, 'trace_frontend', { event: 'reloaded', detail: 'e2e' }), { ok: null });

    // The page's own events socket hears the core after the reload: a change
    // recorded through a command is announced on it (the sockets of the page
    // before the reload are closed by then). It is recorded again until it
    // is heard, since the socket may still be opening.
    for (let n = 0; !heardOn && n < 40; n++) {
      const recorded = await callCore(core, 'record_sync_change', {
        input: { entity_type: 'probe', entity_id: `p-${n}`, operation: 'update', data: '{}', sync_version: 1 },
      });
      assert.ok(recorded.ok, JSON.stringify(recorded));
      await Promise.race([heard, new Promise((r) => setTimeout(r, 500))]);
    }
    assert.ok(heardOn, 'no events socket of the page heard the core within 20 s');
    assert.equal(heardOn.isClosed(), false);
  });
});
