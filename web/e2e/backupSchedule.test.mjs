// Scheduled backups against the real core with its scheduler's pauses
// shortened: a schedule saved with a folder from the folder picker produces
// the backup set and the outcome, announced as "started" then "success"; a
// destination that cannot take a backup is announced as "failure".

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { missingPrerequisite, startBrowser, startCore } from './fixture.mjs';

const skip = missingPrerequisite();

describe('scheduled backups against the core', { skip: skip ?? false }, () => {
  const running = [];

  after(async () => {
    for (const { context, core } of running) {
      await context?.close().catch(() => {});
      await core?.stop();
    }
  });

  /** A core whose scheduler passes every 200 ms, and a page on it that
   *  collects every "backup-event" from the events socket. */
  async function start() {
    const script = join(mkdtempSync(join(tmpdir(), 'talvenora-backup-dialogs-')), 'answers.json');
    writeFileSync(script, '[]');
    const core = await startCore({ env: { TALVENORA_BACKUP_SCHEDULER_MS: '200', TALVENORA_DIALOG_SCRIPT: script } });
    const context = await startBrowser(core.root);
    running.push({ context, core });
    const page = context.pages()[0] ?? (await context.newPage());
    await page.goto(core.url);
    await page.evaluate(() => {
      window.__backupEvents = [];
      // As the interface opens it: the token the launch left in storage as a subprotocol.
      const token = localStorage.getItem('talvenora_bridge_token');
      const socket = new WebSocket(`${location.origin.replace(/^http/, 'ws')}/events`, ['talvenora-events', `talvenora-token.${token}`]);
      socket.onmessage = (m) => {
        const message = JSON.parse(m.data);
        if (message.event === 'backup-event') window.__backupEvents.push(message.payload);
      };
      return new Promise((resolve) => (socket.onopen = resolve));
    });
    return { core, page, script };
  }

  async function command(page, name, args = {}) {
    return page.evaluate(
      async ({ name, args }) => {
        const headers = { 'Content-Type': 'application/json', 'X-Talvenora-Token': localStorage.getItem('talvenora_bridge_token') };
        const response = await fetch(`/ipc/${name}`, { method: 'POST', headers, body: JSON.stringify(args) });
        return response.json();
      },
      { name, args },
    );
  }

  async function eventsUntil(page, kind) {
    await page.waitForFunction((kind) => window.__backupEvents.some((e) => e.kind === kind), kind, { timeout: 30_000 });
    return page.evaluate(() => window.__backupEvents);
  }

  const schedule = (destination) => ({
    input: { enabled: true, destination_path: destination, schedule_kind: 'daily', schedule_hour: 2, schedule_minute: 0, retention_count: 3 },
  });

  it('backs up on schedule into the picked folder and records the outcome', async () => {
    const { core, page, script } = await start();
    const destination = join(core.root, 'backups-picked');
    mkdirSync(destination);
    // Typed in, the folder is refused; picked in the folder dialog, it is saved.
    assert.deepEqual(await command(page, 'set_backup_settings', schedule(destination)), {
      error: 'Choose the backup folder with the folder picker.',
      code: 'CHOOSE_BACKUP_FOLDER_FOLDER_PICKER',
    });
    writeFileSync(script, JSON.stringify([{ kind: 'open', result: destination }]));
    assert.deepEqual(await command(page, 'plugin:dialog|open', { options: { directory: true } }), { ok: destination });
    const saved = await command(page, 'set_backup_settings', schedule(destination));
    assert.equal(saved.ok?.destination_path, destination, JSON.stringify(saved));

    const events = await eventsUntil(page, 'success');
    assert.deepEqual(
      events.map((e) => e.kind),
      ['started', 'success'],
    );
    assert.deepEqual(Object.keys(events[1]), ['kind', 'message', 'timestamp', 'filename', 'size_bytes', 'error']);
    assert.equal(events[0].message, `Backing up to ${destination}`);
    const name = events[1].filename;
    assert.match(name, /^talvenora_backup_\d{8}_\d{6}\.db$/);
    const files = readdirSync(destination).sort();
    assert.ok(files.includes(name) && files.includes(`${name}.manifest.json`), files.join(', '));
    assert.ok(!files.some((f) => f.endsWith('.tmp')), files.join(', '));
    const manifest = JSON.parse(readFileSync(join(destination, `${name}.manifest.json`), 'utf8'));
    const bytes = readFileSync(join(destination, name));
    assert.equal(manifest.sha256, createHash('sha256').update(bytes).digest('hex'));
    assert.equal(manifest.size_bytes, bytes.length);
    assert.equal(manifest.source_db, 'personal.db');
    assert.equal(events[1].size_bytes, bytes.length);

    const settings = (await command(page, 'get_backup_settings')).ok;
    assert.equal(settings.last_backup_result, 'success');
    assert.equal(settings.last_backup_path, join(destination, name));
    assert.equal(settings.last_backup_size_bytes, bytes.length);
    assert.equal(settings.last_backup_at, settings.last_attempt_at);
    assert.equal(settings.last_backup_error, null);
  });

  it('announces a failed scheduled run with its error', async () => {
    const { core, page, script } = await start();
    const notAFolder = join(core.root, 'a-file.db');
    writeFileSync(notAFolder, 'x');
    writeFileSync(script, JSON.stringify([{ kind: 'open', result: notAFolder }]));
    assert.equal((await command(page, 'plugin:dialog|open', { options: {} })).ok, notAFolder);
    assert.ok((await command(page, 'set_backup_settings', schedule(notAFolder))).ok);
    const events = await eventsUntil(page, 'failure');
    const failure = events.find((e) => e.kind === 'failure');
    assert.equal(failure.error, `Destination is not a folder: ${notAFolder}`);
    assert.equal(failure.message, `Backup failed: Destination is not a folder: ${notAFolder}`);
    assert.equal(failure.filename, null);
    const settings = (await command(page, 'get_backup_settings')).ok;
    assert.equal(settings.last_backup_result, 'destination_unavailable');
    assert.equal(settings.last_backup_error, failure.error);
    assert.equal(settings.last_backup_at, null);
  });
});
