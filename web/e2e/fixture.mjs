// End-to-end fixture: starts the core headless in its own temporary folders
// and drives Debian's Chromium against it.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { createServer } from 'node:net';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const RESULTS_DIR = join(WEB_DIR, 'test-results');
// Debian's headless shell: the browser's page engine without its windows and
// their interface, so each started browser costs a fraction of the full one.
// TALVENORA_CHROMIUM names another (the full browser: /usr/bin/chromium).
export const CHROMIUM = process.env.TALVENORA_CHROMIUM || '/usr/bin/chromium-headless-shell';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // A microphone that answers with a test tone, granted without a prompt.
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
];
const START_TIMEOUT_MS = 30_000;

export function coreBinary() {
  return resolve(WEB_DIR, process.env.TALVENORA_BIN || '../build/src/app/talvenora');
}

/** Why the end-to-end tests cannot run here, or null when they can. */
export function missingPrerequisite() {
  const bin = coreBinary();
  if (!existsSync(bin)) {
    return `the core binary is missing at ${bin}: build it (cmake --build <build dir> --target talvenora) or point TALVENORA_BIN at it`;
  }
  if (!existsSync(CHROMIUM)) return `${CHROMIUM} is missing: install Debian's chromium-headless-shell package (scripts/setup does)`;
  return null;
}

/** A UDP port on 127.0.0.1 that was free a moment ago. */
export async function freeUdpPort() {
  const socket = createSocket('udp4');
  await new Promise((resolveBind) => socket.bind(0, '127.0.0.1', resolveBind));
  const { port } = socket.address();
  await new Promise((resolveClose) => socket.close(resolveClose));
  return port;
}

/** A TCP port on 127.0.0.1 that was free a moment ago. */
export async function freeTcpPort() {
  const server = createServer();
  await new Promise((resolveListen) => server.listen(0, '127.0.0.1', resolveListen));
  const { port } = server.address();
  await new Promise((resolveClose) => server.close(resolveClose));
  return port;
}

/** Starts `talvenora --headless --port 0` with every folder it uses inside a
 *  fresh temporary root; resolves once it printed its launch URL. `env` adds
 *  variables (the cloud service's address, scripted dialog answers).
 *  LAN discovery listens on a port of this core's own and announces only to
 *  it, unless `env` says otherwise: the suite runs several files at once, and
 *  cores of different tests must never find each other. `port` serves the
 *  interface on that port instead of any free one: a computer started again
 *  on its own port keeps its origin, and with it the page's web storage. */
export async function startCore({ env: extraEnv = {}, port = 0 } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'talvenora-e2e-'));
  const folders = {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_STATE_HOME: join(root, 'state'),
    XDG_RUNTIME_DIR: join(root, 'runtime'),
    TMPDIR: join(root, 'tmp'),
  };
  for (const folder of Object.values(folders)) mkdirSync(folder, { recursive: true });
  chmodSync(folders.XDG_RUNTIME_DIR, 0o700);

  const discoveryPort = String(await freeUdpPort());
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    ...folders,
    TALVENORA_KEYRING_MEMORY: '1',
    TALVENORA_LAN_DISCOVERY_PORT: discoveryPort,
    TALVENORA_LAN_DISCOVERY_TARGETS: `127.0.0.1:${discoveryPort}`,
    ...extraEnv,
  };
  const child = spawn(coreBinary(), ['--headless', '--port', String(port)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => {
    stderr += chunk;
  });
  const exited = new Promise((resolveExit) => child.once('exit', (code, signal) => resolveExit({ code, signal })));
  // A core that ends while its test still runs leaves the test failing on
  // refused connections; say why it ended, once its output is all read.
  let stopping = false;
  child.once('close', (code, signal) => {
    if (!stopping) console.error(coreEndReport(root, code, signal, stderr));
  });

  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => {
      // A core that never said where it serves is of no use to the test: it
      // is ended rather than left running after the test gave up on it.
      stopping = true;
      child.kill('SIGKILL');
      reject(new Error(`no launch URL within ${START_TIMEOUT_MS} ms\n${stderr}`));
    }, START_TIMEOUT_MS);
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      stdout += chunk;
      const m = /^TALVENORA_URL=(http:\/\/127\.\d+\.\d+\.\d+:\d+\/\?token=\S+)$/m.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    child.once('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the core exited early (code ${code}, signal ${signal})\n${stderr}`));
    });
  });

  return {
    url,
    origin: new URL(url).origin,
    root,
    folders,
    stderr: () => stderr,
    stdout: () => stdout,
    /** Ends the core at once, as a crash would, and keeps its folders for a
     *  core started again on them. */
    async kill() {
      stopping = true;
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
    async stop() {
      stopping = true;
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => {
          console.error('# the core did not end within 5 s of SIGTERM; killing it');
          child.kill('SIGKILL');
        }, 5000);
        await exited;
        clearTimeout(timer);
      }
      if (!process.env.TALVENORA_E2E_KEEP) rmSync(root, { recursive: true, force: true });
    },
  };
}

function lastLines(text, count) {
  return text.trimEnd().split('\n').slice(-count).join('\n');
}

/** What a core that ended on its own left behind: how it ended, the end of
 *  its standard error, its crash log and the end of its trace log. */
function coreEndReport(root, code, signal, stderr) {
  const parts = [`the core ended while its test ran (exit code ${code}, signal ${signal}); its folders: ${root}`];
  parts.push(`-- standard error, last lines:\n${lastLines(stderr, 60) || '(empty)'}`);
  for (const [name, count] of [['talvenora-last-crash.log', 20], ['talvenora-trace.log', 15]]) {
    for (const file of findFiles(root, name)) {
      let text;
      try {
        text = readFileSync(file, 'utf8');
      } catch (error) {
        text = `(unreadable: ${error.message})`;
      }
      parts.push(`-- ${file}, last lines:\n${lastLines(text, count)}`);
    }
  }
  return parts.join('\n');
}

/** Starts Chromium headless with a fresh profile folder. */
export async function startBrowser(root) {
  const profile = join(root, 'chromium-profile');
  mkdirSync(profile, { recursive: true });
  // Playwright takes the profile folder as the persistent context's own
  // argument (it refuses a --user-data-dir flag in the argument list).
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 800 },
  });
  for (const page of context.pages()) wholeScreenShots(page);
  context.on('page', wholeScreenShots);
  return context;
}

/**
 * Makes `page.screenshot({ fullPage: true })` show a whole screen. The
 * application's screens scroll inside its frame (a page in the page column,
 * a set-up screen in the screen area), not the document, so a full-page shot
 * alone would end at the window's lower edge: for the shot the window is made
 * as tall as the screen's content and the screen shown from its top, then the
 * window is given back its size and its scroll positions.
 */
function wholeScreenShots(page) {
  const shoot = page.screenshot.bind(page);
  page.screenshot = async (options = {}) => {
    const size = page.viewportSize();
    if (!options.fullPage || !size) return shoot(options);
    const hidden = await page
      .evaluate(() => {
        const scrollers = [document.querySelector('main'), document.querySelector('[data-screen-area] > *')].filter(Boolean);
        window.__scrolledBeforeShot = scrollers.map((el) => [el, el.scrollTop]);
        return Math.max(0, ...scrollers.map((el) => el.scrollHeight - el.clientHeight));
      })
      .catch(() => 0);
    if (hidden <= 0) return shoot(options);
    await page.setViewportSize({ width: size.width, height: Math.min(size.height + hidden, 8000) });
    try {
      // From the screen's top, as a full page is shown.
      await page.evaluate(() => {
        for (const [el] of window.__scrolledBeforeShot ?? []) el.scrollTop = 0;
      });
      return await shoot(options);
    } finally {
      await page.setViewportSize(size);
      await page
        .evaluate(() => {
          for (const [el, top] of window.__scrolledBeforeShot ?? []) el.scrollTop = top;
          delete window.__scrolledBeforeShot;
        })
        .catch(() => {});
    }
  };
}

/** Every file of that name below the folder. */
export function findFiles(folder, name) {
  const found = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir);
    } catch {
      return;
    }
    for (const entry of entries) {
      const path = join(dir, entry);
      let info;
      try {
        info = statSync(path);
      } catch {
        continue;
      }
      if (info.isDirectory()) walk(path);
      else if (entry === name) found.push(path);
    }
  };
  walk(folder);
  return found;
}

/** Waits until some file of that name below the folder holds the text. */
export async function waitForLine(folder, name, text, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    for (const file of findFiles(folder, name)) {
      const content = readFileSync(file, 'utf8');
      const line = content.split('\n').find((l) => l.includes(text));
      if (line) return { file, line };
    }
    if (Date.now() > deadline) {
      const files = findFiles(folder, name);
      throw new Error(`"${text}" not found in ${files.length ? files.join(', ') : `any ${name} below ${folder}`}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Dismisses every notification the page shows, in either language, with
 *  one click each inside the page. A notification leaves on its own after a
 *  while: one found and then clicked from here could be gone before the
 *  click, which would then wait out the whole action time-out for nothing. */
export async function dismissNotices(page) {
  await page.evaluate((labels) => {
    for (const button of document.querySelectorAll('button[aria-label]'))
      if (labels.includes(button.getAttribute('aria-label'))) button.click();
  }, ['Dismiss notification', 'Descartar notificación']);
}

export function screenshotPath(name) {
  mkdirSync(RESULTS_DIR, { recursive: true });
  return join(RESULTS_DIR, `${name}.png`);
}

/** Waits until every animation that ends has ended (a notice's slide-in, a
 *  dialog's fade), so that a screenshot shows things where they come to rest;
 *  endless ones, such as a spinner's, are left turning. */
export async function animationsSettled(page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().iterations === Infinity),
  );
}

/**
 * Asserts that each locator lies wholly inside the window at each size: a
 * dialog's actions must stay in view at 1280x800 and at 200 % zoom (the
 * layout of a 640x400 window). `settle` runs after each resize (to scroll
 * a body to its end, for one). The window is left at the last size.
 */
export async function assertInViewAt(page, sizes, locators, what = 'dialog', settle = async () => {}) {
  for (const size of sizes) {
    await page.setViewportSize(size);
    await settle();
    for (const locator of locators) {
      const box = await locator.boundingBox();
      const inside = !!box && box.y >= 0 && box.x >= 0 && box.y + box.height <= size.height && box.x + box.width <= size.width;
      assert.ok(inside, `${what}: "${await locator.textContent()}" is out of view at ${size.width}x${size.height}`);
    }
  }
}

export const DIALOG_SIZES = [
  { width: 1280, height: 800 },
  { width: 640, height: 400 },
];

/**
 * The names of the page's controls (buttons, links, fields) that lie under a
 * notice of the notices region `region` (a locator) as shown now. Two looks,
 * so that neither a control under the notice's padding nor one that takes no
 * clicks escapes: every point of each notice's box, 6 px apart, is probed for
 * all that lies beneath it, and each visible control's shown part (its box cut
 * by every box that clips it) is laid against the notices' boxes.
 */
export async function controlsUnderNotices(region) {
  return region.evaluate((own) => {
    const CONTROL = 'button, a[href], input, select, textarea, summary, [role="button"], [role="link"], [role="tab"], [contenteditable="true"]';
    const notices = [...own.querySelectorAll('[role="status"], [role="alert"]')]
      .map((n) => n.getBoundingClientRect())
      .filter((b) => b.width > 0 && b.height > 0);
    const name = (el) =>
      (el.getAttribute('aria-label') || el.labels?.[0]?.textContent || el.textContent || el.getAttribute('placeholder') || el.id || el.tagName)
        .replace(/\s+/g, ' ')
        .trim()
        .slice(0, 60);
    const found = new Set();
    for (const box of notices) {
      for (let x = box.left + 1; x < box.right; x += 6) {
        for (let y = box.top + 1; y < box.bottom; y += 6) {
          for (const el of document.elementsFromPoint(x, y)) {
            const control = el.closest(CONTROL);
            if (control && !own.contains(control)) found.add(name(control));
          }
        }
      }
    }
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    for (const control of document.querySelectorAll(CONTROL)) {
      if (own.contains(control) || !control.checkVisibility({ checkVisibilityCSS: true, opacityProperty: true })) continue;
      const shown = control.getBoundingClientRect();
      let [left, top, right, bottom] = [shown.left, shown.top, shown.right, shown.bottom];
      // Cut by each clipping box around it, up to a fixed one (which the
      // boxes above it no longer clip), and by the window.
      for (let el = control; el && el !== document.body; el = el.parentElement) {
        const style = getComputedStyle(el);
        const clips = style.overflowX !== 'visible' || style.overflowY !== 'visible' || style.contain.includes('paint');
        if (el !== control && clips) {
          const clip = el.getBoundingClientRect();
          [left, top, right, bottom] = [Math.max(left, clip.left), Math.max(top, clip.top), Math.min(right, clip.right), Math.min(bottom, clip.bottom)];
        }
        if (style.position === 'fixed') break;
      }
      [left, top, right, bottom] = [Math.max(left, 0), Math.max(top, 0), Math.min(right, innerWidth), Math.min(bottom, innerHeight)];
      if (right <= left || bottom <= top) continue;
      if (notices.some((n) => overlaps(n, { left, top, right, bottom }))) found.add(name(control));
    }
    return [...found];
  });
}
