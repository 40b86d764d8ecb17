// The token's cookie stays with the program's own address: a browser that
// opened the launch URL sends it to no other server on this machine.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { missingPrerequisite, startBrowser, startCore } from './fixture.mjs';

const skip = missingPrerequisite();

describe('the launch cookie', { skip: skip ?? false }, () => {
  let core;
  let context;
  let other;
  const seen = [];

  before(async () => {
    core = await startCore();
    // Another local server, as any program of the same person may run.
    other = createServer((req, res) => {
      seen.push(req.headers.cookie ?? '');
      res.end('another server');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    context = await startBrowser(core.root);
  });

  after(async () => {
    await context?.close();
    await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
    await core?.stop();
  });

  it('serves the page on its own loopback address and keeps the cookie there', async () => {
    const token = new URL(core.url).searchParams.get('token');
    const page = await context.newPage();
    await page.goto(core.url);
    assert.equal(new URL(page.url()).origin, core.origin, 'the launch URL leads to the interface');
    const cookies = await context.cookies();
    const own = cookies.find((c) => c.name === 'talvenora_token');
    assert.ok(own, 'the launch set the cookie');
    assert.equal(own.domain, new URL(core.url).hostname);
    assert.notEqual(own.domain, '127.0.0.1');

    const port = other.address().port;
    for (const url of [`http://127.0.0.1:${port}/`, `http://localhost:${port}/`]) {
      await page.goto(url);
      assert.equal(await page.textContent('body'), 'another server');
    }
    assert.ok(seen.length >= 2, 'the other server was visited');
    for (const header of seen) assert.ok(!header.includes(token), `the token reached another server: ${header}`);
  });
});
