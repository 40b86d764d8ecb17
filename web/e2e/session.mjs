// Support for the sign-in, first-run and recovery runs: a computer's home of
// its own (kept across restarts of the core), the stand-in cloud account
// service, a desktop "browser" that records what the program asks it to
// open, and second launches that hand a talvenora:// link to the running program.

import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { coreBinary, startBrowser } from './fixture.mjs';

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
        return { error: typeof error === 'string' ? error : String(error) };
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
