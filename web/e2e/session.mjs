// Support for the sign-in, first-run and recovery runs: a computer's home of
// its own (kept across restarts of the core), the stand-in cloud account
// service, a desktop "browser" that records what the program asks it to
// open, and second launches that hand a talvenora:// link to the running
// program; and for runs of several computers of one practice: each a core
// with its own credential folder and machine id, finding the others by
// unicast discovery, signed in and given the practice's master key.

import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { coreBinary, freeTcpPort, freeUdpPort, startBrowser, startCore } from './fixture.mjs';

// The stand-in cloud account service is the one of cloud.mjs.
export { fakeCloudBinary, missingFakeCloud as missingCloud, startCloud } from './cloud.mjs';

/**
 * One computer: its own home folders, kept across restarts of the core, and
 * an `xdg-open` that records the addresses the program hands to the desktop
 * instead of opening a browser.
 */
export function makeComputer() {
  const root = mkdtempSync(join(tmpdir(), 'talvenora-e2e-pc-'));
  const folders = {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_STATE_HOME: join(root, 'state'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    TMPDIR: join(root, 'tmp'),
  };
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true });
  chmodSync(folders.XDG_RUNTIME_DIR, 0o700);
  const bin = join(root, 'bin');
  mkdirSync(bin);
  const opened = join(root, 'opened.txt');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });

  return {
    root,
    folders,
    /** The environment of this computer's program, with extra settings. */
    env(extra = {}) {
      return {
        PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
        LANG: 'C.UTF-8',
        DISPLAY: '',
        WAYLAND_DISPLAY: '',
        TALVENORA_KEYRING_MEMORY: '1',
        ...folders,
        ...extra,
      };
    },
    /** The addresses handed to the desktop so far. */
    openedAddresses() {
      return existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [];
    },
    remove() {
      if (!process.env.TALVENORA_E2E_KEEP) rmSync(root, { recursive: true, force: true });
    },
  };
}

/** Launches the program a second time with `args`; resolves with its exit code. */
export function launchAgain(env, args) {
  const child = spawn(coreBinary(), args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => {
    stderr += c;
  });
  return new Promise((resolveExit, reject) => {
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`the second launch did not end\n${stderr}`));
    }, 20_000);
    child.once('error', reject);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolveExit(code);
    });
  });
}

/** Calls a core command from inside the page through the interface's own bridge. */
export async function invokeInPage(page, command, args = {}) {
  return page.evaluate(
    async ({ command, args }) => {
      const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
      if (!link) throw new Error('bridge chunk not linked from the entry document');
      const bridge = await import(link.href);
      try {
        return { ok: await bridge.invoke(command, args) };
      } catch (error) {
        // A failed command rejects with a CommandError: the core's text is its raw text.
        return { error: typeof error?.raw === 'string' ? error.raw : String(error), code: error?.code };
      }
    },
    { command, args },
  );
}

/**
 * A browser on `computer` showing the core's sign-in screen in English, for a
 * practice already set up under `practiceName` (the welcome tour seen).
 * Page errors are pushed into `pageErrors`.
 */
export async function openSignInScreen(computer, core, practiceName, pageErrors) {
  const context = await startBrowser(computer.root);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(core.url);
  await page.getByLabel('Email').waitFor({ timeout: 20_000 });
  await invokeInPage(page, 'save_branding', { branding: { practice_name: practiceName } });
  await page.evaluate(() => {
    localStorage.setItem('language', 'en');
    localStorage.setItem('talvenora_welcome_shown', 'true');
  });
  await page.reload();
  return { context, page };
}

/** Every value the page keeps in its own web storage, as one text. */
export async function pageStorageText(page) {
  return page.evaluate(() => JSON.stringify({ local: { ...localStorage }, session: { ...sessionStorage } }));
}

/** Polls `read` until `done` holds for its answer; fails with the last answer. */
export async function until(read, done, what, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await read();
    if (done(last)) return last;
    if (Date.now() > end) assert.fail(`${what}: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 250));
  }
}

/** Calls a command of a core from outside any page, with the core's token, as its window would. */
export async function callCore(core, command, args = {}) {
  const token = new URL(core.url).searchParams.get('token');
  const response = await fetch(`${core.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Talvenora-Token': token },
    body: JSON.stringify(args),
  });
  return response.json();
}

/** A discovery port of its own for each of `count` computers, and the targets every one announces to. */
export async function discoveryPorts(count) {
  const own = await Promise.all(Array.from({ length: count }, () => freeUdpPort()));
  return { own, targets: own.map((p) => `127.0.0.1:${p}`).join(',') };
}

/** The window's main navigation, in English or Spanish: there once the window is signed in and unlocked. */
export const mainNav = (page) => page.getByRole('complementary', { name: /^(Main navigation|Navegación principal)$/ });

/**
 * One computer of a practice whose folders and credential store outlive its
 * core: a core with its own credential folder and machine id, announcing
 * itself on `discoveryPort` to `targets`, and a browser on its sign-in
 * screen in English whose window uses `deviceId` as its device id (the
 * lowest id hosts). `env` adds settings of the core; the computer goes into
 * `desks` (when given) before its core starts, so that a failed start is
 * still cleaned up.
 */
export async function makeDesk({ name, deviceId, discoveryPort, targets, cloud, practice, env: extra = {}, desks }) {
  const computer = makeComputer();
  const keyring = join(computer.root, 'keyring');
  const env = computer.env({
    TALVENORA_KEYRING_MEMORY: '',
    TALVENORA_KEYRING_DIR: keyring,
    TALVENORA_API_BASE_URL: cloud.url,
    ...extra,
    TALVENORA_MACHINE_ID: `machine-${name}`,
    TALVENORA_LAN_DISCOVERY_PORT: String(discoveryPort),
    TALVENORA_LAN_DISCOVERY_TARGETS: targets,
    TALVENORA_LAN_SYNC_TICK_MS: '250',
  });
  const desk = { name, deviceId, computer, keyring, env, port: await freeTcpPort(), errors: [] };
  desks?.push(desk);
  desk.core = await startCore({ env, port: desk.port });
  ({ context: desk.context, page: desk.page } = await openSignInScreen(computer, desk.core, practice, desk.errors));
  await desk.page.evaluate((id) => localStorage.setItem('talvenora_device_id', id), deviceId);
  await desk.page.reload();
  await desk.page.setViewportSize({ width: 1280, height: 900 });
  return desk;
}

/** Signs `account` in on the sign-in screen; the only organization opens by itself and the window loads again. */
export async function signIn(page, account) {
  await page.getByLabel('Email').fill(account.email);
  await page.getByLabel('Password').fill(account.password);
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.waitForFunction(() => localStorage.getItem('talvenora_selected_org'), null, { timeout: 30_000 });
}

/** From the setup offered to a member on a computer of their own: restores the practice's master key from its recovery phrase. */
export async function restoreMasterKey(page, words) {
  await page.getByRole('button', { name: 'Continue setup manually' }).click();
  await page.getByRole('button', { name: /Restore from a recovery phrase/ }).click();
  for (const [i, word] of words.entries()) await page.getByLabel(`Recovery word ${i + 1}`, { exact: true }).fill(word);
  await page.getByRole('button', { name: 'Restore', exact: true }).click();
}

/** Starts a stopped computer's core again on its own port and data; its window signs `account` in when asked. */
export async function restartDesk(desk, account) {
  desk.core = await startCore({ env: desk.env, port: desk.port });
  await desk.page.goto(desk.core.url);
  const email = desk.page.getByLabel('Email');
  await email.or(mainNav(desk.page)).first().waitFor({ timeout: 30_000 });
  if (await email.isVisible()) await signIn(desk.page, account);
  await mainNav(desk.page).waitFor({ timeout: 30_000 });
}
