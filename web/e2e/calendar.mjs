// The stand-in calendar providers for end-to-end runs: the `fake-calendar`
// program built beside the core, its control requests under /__fake/, and a
// stand-in for the desktop's browser opener (an `xdg-open` that follows the
// sign-in's redirects with curl, as a browser would).

import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { coreBinary } from './fixture.mjs';

const START_TIMEOUT_MS = 15_000;

export function fakeCalendarBinary() {
  if (process.env.TALVENORA_FAKE_CALENDAR_BIN) return resolve(process.env.TALVENORA_FAKE_CALENDAR_BIN);
  // <build>/src/app/talvenora -> <build>/tests/support/fake-calendar
  return resolve(dirname(coreBinary()), '../../tests/support/fake-calendar');
}

export function missingFakeCalendar() {
  const bin = fakeCalendarBinary();
  if (!existsSync(bin)) return `the fake calendar providers are missing at ${bin}: build the fake-calendar target or set TALVENORA_FAKE_CALENDAR_BIN`;
  if (!existsSync('/usr/bin/curl')) return 'curl is missing at /usr/bin/curl: the stand-in browser needs it';
  return null;
}

/** Starts the stand-in providers on a free port. */
export async function startFakeCalendar() {
  const child = spawn(fakeCalendarBinary(), [], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => {
    stderr += c;
  });
  const exited = new Promise((r) => child.once('exit', r));
  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake-calendar did not start within ${START_TIMEOUT_MS} ms\n${stderr}`)), START_TIMEOUT_MS);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      stdout += c;
      const found = /^FAKE_CALENDAR_URL=(\S+)$/m.exec(stdout)?.[1];
      if (found) {
        clearTimeout(timer);
        resolveUrl(found);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake-calendar exited early (code ${code})\n${stderr}`));
    });
  });

  async function control(path, body) {
    const response = await fetch(`${url}/__fake/${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
    if (!response.ok) throw new Error(`fake-calendar ${path} answered ${response.status}: ${await response.text()}`);
    return response.json();
  }

  return {
    url,
    control,
    /** The core's environment that points every provider address here. */
    env: {
      TALVENORA_CALENDAR_MS_LOGIN_URL: url,
      TALVENORA_CALENDAR_GOOGLE_ACCOUNTS_URL: url,
      TALVENORA_CALENDAR_GOOGLE_TOKEN_URL: url,
      TALVENORA_CALENDAR_GRAPH_URL: url,
      TALVENORA_CALENDAR_GOOGLE_API_URL: url,
    },
    async setCalendars(provider, calendars) {
      await control('calendars', { provider, calendars });
    },
    async setAccountName(provider, name) {
      await control('account', { provider, name });
    },
    async requests() {
      return (await fetch(`${url}/__fake/requests`)).json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

/** A folder holding an `xdg-open` that visits the sign-in's start address on
 *  the program's loopback listener and follows its redirects: to the
 *  provider's sign-in page and from there back to the listener. Put it first
 *  in the core's PATH. */
export function stubBrowserFolder(root) {
  const folder = join(root, 'stub-bin');
  mkdirSync(folder, { recursive: true });
  const script = join(folder, 'xdg-open');
  writeFileSync(
    script,
    `#!/bin/sh
# Stands in for the desktop's browser: sign-in pages answer with redirects.
/usr/bin/curl -s -L -o /dev/null --max-time 10 "$1"
exit 0
`,
  );
  chmodSync(script, 0o755);
  return folder;
}
