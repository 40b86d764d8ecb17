// The shell against the real core: launch, command round trip, refusals.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { missingPrerequisite, screenshotPath, waitForLine } from './fixture.mjs';
import { missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

describe('shell against the core', { skip: skip ?? false }, () => {
  let session;
  let core;
  let page;
  const consoleErrors = [];
  const pageErrors = [];
  const sockets = [];

  before(async () => {
    // The shell's pages are behind the sign-in: sign in, then watch a fresh
    // load of the signed-in window from its start.
    session = await startSignedIn();
    core = session.core;
    page = session.page;
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    });
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('websocket', (ws) => sockets.push(ws));
    await page.goto(`${core.origin}/`);
  });

  after(async () => {
    await session?.stop();
  });

  /** Calls the interface's own command invoker inside the page. */
  async function invokeInPage(command, args) {
    return page.evaluate(
      async ({ command, args }) => {
        const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
        if (!link) throw new Error('bridge chunk not linked from the entry document');
        const bridge = await import(link.href);
        try {
          return { ok: await bridge.invoke(command, args) };
        } catch (error) {
          // The bridge rejects with the command's failure: the core's text and its code.
          if (error?.name === 'CommandError') return { error: error.raw, code: error.code };
          return { error: `not a refusal: ${String(error)}` };
        }
      },
      { command, args },
    );
  }

  it('shows the shell, with the token gone from the address', async () => {
    const nav = page.getByRole('complementary', { name: 'Main navigation' });
    await nav.waitFor({ timeout: 15_000 });
    assert.ok(await page.locator('#main-content').isVisible());
    assert.equal(new URL(page.url()).pathname, '/');
    assert.ok(!page.url().includes('token='), `address still carries the token: ${page.url()}`);
    assert.equal(await page.evaluate(() => document.cookie), '', 'the launch left a cookie, which other ports of the address receive');
    await page.screenshot({ path: screenshotPath('shell'), fullPage: true });
  });

  it('round-trips a command: trace_frontend answers null and reaches the trace log', async () => {
    const detail = `round trip ${Date.now()}`;
    const answer = await invokeInPage('trace_frontend', { event: 'e2e-probe', detail });
    assert.deepEqual(answer, { ok: null });
    const { line } = await waitForLine(core.root, 'talvenora-trace.log', `fe:e2e-probe :: ${detail}`);
    assert.match(line, /^\[\d+\] pid=\d+ fe:e2e-probe :: round trip \d+$/);
  });

  it('rejects an unknown command with the core text', async () => {
    const answer = await invokeInPage('nope', {});
    assert.equal(answer.error, 'Command nope not found');
    assert.equal(typeof answer.code, 'string');
  });

  it('sends uncaught page errors to the trace log', async () => {
    await page.evaluate(() => {
      setTimeout(() => {
        throw new Error('e2e uncaught probe');
      }, 0);
    });
    const { line } = await waitForLine(core.root, 'talvenora-trace.log', 'e2e uncaught probe');
    assert.match(line, /fe:onerror :: (Uncaught )?Error: e2e uncaught probe at .*:\d+:\d+$/);
  });

  it('keeps one event socket open to the core', async () => {
    // The shell subscribes to core events at start; a refused upgrade would
    // show as a socket that closes and is opened again and again.
    await page.waitForTimeout(1500);
    const eventSockets = sockets.filter((ws) => ws.url() === `${core.origin.replace(/^http/, 'ws')}/events`);
    assert.equal(eventSockets.length, 1, `sockets: ${sockets.map((ws) => ws.url()).join(', ')}`);
    assert.equal(eventSockets[0].isClosed(), false);
  });

  it('serves an entry document without inline scripts and runs without policy violations', async () => {
    const html = await page.evaluate(async () => (await fetch('/', { credentials: 'same-origin' })).text());
    const scripts = [...html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)];
    assert.ok(scripts.length > 0, 'the entry document loads no script');
    for (const [tag, body] of scripts) {
      assert.match(tag, /\bsrc="\/assets\/[^"]+\.js"/, `inline script: ${tag}`);
      assert.equal(body.trim(), '', `inline script body: ${body}`);
    }
    const violations = consoleErrors.filter((text) => /Content Security Policy|Refused to/i.test(text));
    assert.deepEqual(violations, []);
    assert.deepEqual(pageErrors.filter((m) => !m.includes('e2e uncaught probe')), []);
  });

  it('comes back after a reload on a deep route', async () => {
    await page.goto(`${core.origin}/settings`);
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 15_000 });
    await page.screenshot({ path: screenshotPath('shell-after-reload'), fullPage: true });
  });
});
