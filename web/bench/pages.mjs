// Opens each page of a large practice in headless Chromium and prints how long
// it takes to show: first content, fully shown and the longest main-thread
// block (long tasks). A measurement, not a test.
//
//   TALVENORA_BIN=../build/src/app/talvenora node bench/pages.mjs --data <folder> [--runs N]
//
// The first run into an empty <folder> builds the practice through the
// program's own commands, shaped as a practice's year is: 20,000 patients;
// 60,002 appointments, the year as 2,297 weekly series of 26 and this week
// 40 a day; materials used in past visits; 5,000 invoices of one to three
// lines, a third paid and some in part, by every payment method. Later runs
// reuse it, so that two builds of the program are measured on the same rows.
// Sizes can be made smaller for a quick look: --patients, --series,
// --series-length, --per-day, --invoices.
// The core keeps its address between starts, as on a practice's computer, so
// the window finds what it stored last time (the organization it had open);
// --new-origin starts it on a fresh port each time instead, as on a computer
// where the window has stored nothing yet.
// --only <names> times only the rows whose name holds one of the
// comma-separated words (e.g. --only Records,week), after the starts.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync, chmodSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { parseArgs } from 'node:util';
import { startCloud } from '../e2e/cloud.mjs';
import { coreBinary, freeUdpPort, startBrowser } from '../e2e/fixture.mjs';

const { values: opts } = parseArgs({
  options: {
    data: { type: 'string' },
    runs: { type: 'string', default: '3' },
    patients: { type: 'string', default: '20000' },
    series: { type: 'string', default: '2297' },
    'series-length': { type: 'string', default: '26' },
    'per-day': { type: 'string', default: '40' },
    invoices: { type: 'string', default: '5000' },
    screenshots: { type: 'string' },
    'new-origin': { type: 'boolean', default: false },
    only: { type: 'string' },
  },
});
if (!opts.data) {
  console.error('usage: node bench/pages.mjs --data <folder> [--runs N] [--screenshots <folder>]');
  process.exit(2);
}
const ROOT = resolve(opts.data);
const RUNS = Number(opts.runs);
const SIZE = {
  patients: Number(opts.patients),
  series: Number(opts.series),
  seriesLength: Number(opts['series-length']),
  perDay: Number(opts['per-day']),
  invoices: Number(opts.invoices),
};
const OWNER = { email: 'owner@example.com', password: 'Owner-pass-2024', firstName: 'Olga', lastName: 'Owner' };
const PRACTICE = 'Clinica Grande';
const BUILT_MARK = join(ROOT, 'built.json');

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const median = (xs) => (xs.length === 0 ? NaN : [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]);

function folders() {
  const f = {
    HOME: join(ROOT, 'home'),
    XDG_DATA_HOME: join(ROOT, 'data'),
    XDG_STATE_HOME: join(ROOT, 'state'),
    XDG_CONFIG_HOME: join(ROOT, 'config'),
    XDG_RUNTIME_DIR: join(ROOT, 'runtime'),
    TMPDIR: join(ROOT, 'tmp'),
    TALVENORA_KEYRING_DIR: join(ROOT, 'keyring'),
  };
  for (const folder of Object.values(f)) mkdirSync(folder, { recursive: true });
  chmodSync(f.XDG_RUNTIME_DIR, 0o700);
  chmodSync(f.TALVENORA_KEYRING_DIR, 0o700);
  return f;
}

/** Starts the core on the kept folders; resolves with its address and the moment it was started. */
async function startCore(cloudUrl) {
  const discovery = String(await freeUdpPort());
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    LANG: 'C.UTF-8',
    DISPLAY: '',
    WAYLAND_DISPLAY: '',
    ...folders(),
    TALVENORA_API_BASE_URL: cloudUrl,
    TALVENORA_LAN_DISCOVERY_PORT: discovery,
    TALVENORA_LAN_DISCOVERY_TARGETS: `127.0.0.1:${discovery}`,
  };
  const started = Date.now();
  const args = opts['new-origin'] ? ['--headless', '--port', '0'] : ['--headless'];
  const child = spawn(coreBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => {
    stderr += c;
  });
  const url = await new Promise((resolveUrl, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no launch URL\n${stderr}`)), 60_000);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      out += c;
      const m = /^TALVENORA_URL=(\S+)$/m.exec(out);
      if (m) {
        clearTimeout(timer);
        resolveUrl(m[1]);
      }
    });
    child.once('exit', (code) => reject(new Error(`core exited (${code})\n${stderr}`)));
  });
  const parsed = new URL(url);
  return {
    url,
    started,
    ready: Date.now(),
    origin: parsed.origin,
    token: parsed.searchParams.get('token'),
    async stop() {
      child.kill('SIGTERM');
      await new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r)));
    },
  };
}

/** One command over the bridge, as the window's scripts call it; rejects with the core's refusal. */
async function call(core, command, args = {}) {
  const response = await fetch(`${core.origin}/ipc/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Talvenora-Token': core.token },
    body: JSON.stringify(args),
  });
  const answer = await response.json();
  if ('error' in answer) throw new Error(`${command}: ${answer.error}`);
  return answer.ok;
}

/** Runs `make(i)` for i in [0, n) with `width` calls in flight. */
async function inParallel(n, width, make, label) {
  let next = 0;
  let done = 0;
  const t0 = Date.now();
  const worker = async () => {
    for (;;) {
      const i = next++;
      if (i >= n) return;
      await make(i);
      done += 1;
      if (done % 5000 === 0) console.error(`  ${label}: ${done}/${n} (${((Date.now() - t0) / 1000).toFixed(0)} s)`);
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
}

const FIRST = ['María', 'José', 'Pilar', 'Juan', 'Ana', 'Luis', 'Carmen', 'Jorge', 'Lucía', 'Pedro', 'Elena', 'Miguel', 'Sofía', 'Diego', 'Laura', 'Andrés'];
const LAST = ['González', 'Romero', 'Díaz', 'Pérez', 'López', 'Martínez', 'Sánchez', 'Ramírez', 'Torres', 'Flores', 'Rivera', 'Gómez', 'Morales', 'Ortiz', 'Castro', 'Ruiz', 'Vargas', 'Núñez'];

const METHODS = ['cash', 'card', 'transfer', 'check', 'insurance', 'other'];
const MATERIALS = [
  ['Composite resin', 'g', 1.8],
  ['Anesthetic cartridge', 'unit', 0.95],
  ['Nitrile gloves', 'pair', 0.12],
  ['Sterile gauze', 'pack', 0.4],
  ['Impression alginate', 'g', 0.05],
  ['Dental floss', 'unit', 0.3],
  ['Fluoride varnish', 'ml', 2.5],
  ['Suture kit', 'unit', 3.75],
];

async function buildPractice(core) {
  const t0 = Date.now();
  console.error(
    `building the practice: ${SIZE.patients} patients, ${SIZE.series} weekly series of ${SIZE.seriesLength} and ${SIZE.perDay} a day this week, ${SIZE.invoices} invoices`,
  );
  const patients = new Array(SIZE.patients);
  await inParallel(SIZE.patients, 8, async (i) => {
    const p = await call(core, 'create_patient', {
      input: {
        first_name: FIRST[i % FIRST.length],
        last_name: `${LAST[(i * 7) % LAST.length]} ${LAST[(i * 11 + 3) % LAST.length]}`,
        phone: `55 ${pad(i % 100)}${pad((i * 13) % 100)}-${String(1000 + (i % 9000))}`,
        date_of_birth: `19${pad(40 + (i % 60))}-${pad(1 + (i % 12))}-${pad(1 + (i % 28))}`,
      },
    });
    patients[i] = p.id;
  }, 'patients');
  const materials = [];
  for (const [name, unit, cost] of MATERIALS) {
    const item = await call(core, 'create_inventory_item', {
      input: { name, unit, quantity_in_stock: 1e6, min_stock_alert: 10, cost_per_unit: cost },
    });
    materials.push({ id: item.id, cost });
  }
  // The year as a practice books it: weekly series of half a year each,
  // started over the past half year, so that every week of the year holds
  // some; each series at its own slot of the working day.
  const today = new Date();
  const first = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 182);
  const todayKey = dateKey(today);
  const slotTime = (slot) => {
    const hour = 8 + Math.floor(slot / 4);
    const minute = (slot % 4) * 15;
    return { start_time: `${pad(hour)}:${pad(minute)}`, end_time: `${pad(hour)}:${pad(minute + 15 === 60 ? 59 : minute + 15)}` };
  };
  const past = [];
  await inParallel(SIZE.series, 8, async (i) => {
    const day = new Date(first);
    day.setDate(first.getDate() + (i % 182));
    const made = await call(core, 'create_recurring_appointments', {
      input: {
        patient_id: patients[(i * 7919) % patients.length],
        date: dateKey(day),
        ...slotTime(Math.floor(i / 182) % 40),
        appointment_type: i % 3 === 0 ? 'checkup' : 'consultation',
        recurrence_pattern: 'weekly',
        recurrence_count: SIZE.seriesLength,
      },
    });
    for (const a of made.appointments ?? made) if (a.date < todayKey) past.push(a.id);
  }, 'series');
  // This week as the day list shows it: a full day of 40 every day.
  const monday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - ((today.getDay() + 6) % 7));
  await inParallel(7 * SIZE.perDay, 8, async (i) => {
    const day = new Date(monday);
    day.setDate(monday.getDate() + Math.floor(i / SIZE.perDay));
    await call(core, 'create_appointment', {
      input: {
        patient_id: patients[(i * 104723) % patients.length],
        date: dateKey(day),
        ...slotTime(i % SIZE.perDay),
        appointment_type: i % 4 === 0 ? 'cleaning' : 'consultation',
        notes: null,
      },
    });
  }, 'this week');
  // Past visits: a fifth confirmed, a tenth with the materials they used.
  past.sort();
  await inParallel(past.length, 8, async (i) => {
    if (i % 5 === 0) await call(core, 'update_appointment', { id: past[i], input: { status: 'confirmed' } });
    if (i % 10 === 1) {
      for (let k = 0; k < 2; k += 1) {
        const m = materials[(i + k * 3) % materials.length];
        await call(core, 'add_used_material', { input: { appointment_id: past[i], item_id: m.id, quantity_used: 1 + (i % 3), unit_cost: m.cost } });
      }
    }
  }, 'past visits');
  // Invoices of one to three lines; a third paid in full, another sixth in
  // part, by every method in turn.
  await inParallel(SIZE.invoices, 8, async (i) => {
    const items = [{ description: 'Consulta', quantity: 1, unit_price: 40 + (i % 60) }];
    if (i % 2 === 0) items.push({ description: 'Radiografía', quantity: 2, unit_price: 15.5 });
    if (i % 5 === 0) items.push({ description: 'Limpieza', quantity: 1, unit_price: 35 });
    const inv = await call(core, 'create_invoice', { input: { patient_id: patients[(i * 104729) % patients.length], items, tax_rate: i % 4 === 0 ? 16 : 0 } });
    const method = METHODS[i % METHODS.length];
    if (i % 3 === 0) {
      await call(core, 'add_payment', {
        input: { invoice_id: inv.id, amount: inv.total, payment_method: method, reference_number: method === 'cash' ? null : `REF-${i}`, notes: null, idempotency_key: `bench-${i}` },
      });
    } else if (i % 6 === 1) {
      await call(core, 'add_payment', {
        input: { invoice_id: inv.id, amount: Math.round(inv.total * 50) / 100, payment_method: method, reference_number: null, notes: null, idempotency_key: `bench-${i}` },
      });
    }
  }, 'invoices');
  const appointments = SIZE.series * SIZE.seriesLength + 7 * SIZE.perDay;
  writeFileSync(BUILT_MARK, JSON.stringify({ patients: SIZE.patients, appointments, invoices: SIZE.invoices, seconds: Math.round((Date.now() - t0) / 1000) }));
  console.error(`built in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
}

/** Signs the owner in when the sign-in screen shows; resolves once the layout
 *  is there and its dialogs are put away, with the page's clock at the moment
 *  "Sign In" was pressed and the first page's timings from then (null when
 *  the session was remembered). */
async function signIn(page) {
  const nav = page.getByRole('complementary', { name: 'Main navigation' });
  const email = page.getByLabel('Email');
  await Promise.race([nav.waitFor({ timeout: 60_000 }), email.waitFor({ timeout: 60_000 })]);
  if (await nav.isVisible()) return null;
  await email.fill(OWNER.email);
  await page.getByLabel('Password').fill(OWNER.password);
  const button = page.getByRole('button', { name: 'Sign In' });
  await button.waitFor();
  const pressed = await page.evaluate(() => performance.now());
  await button.click();
  // Timed meanwhile, so that the bench's own waits for a specialty prompt or
  // a welcome dialog that may never show are left out.
  // The layout's own main, not the sign-in screen's.
  const shown = timings(page, pressed, { main: 'main#main-content', heading: 'h1' });
  await nav.waitFor({ timeout: 60_000 });
  const prompt = page.getByRole('dialog', { name: 'What is your specialty?' });
  if (await prompt.waitFor({ timeout: 5_000 }).then(() => true, () => false)) {
    await prompt.getByRole('button', { name: 'Continue' }).click();
    await prompt.waitFor({ state: 'detached' });
  }
  await dismissWelcome(page);
  return { pressed, shown: await shown };
}

/** The welcome dialog with the set-up checklist shows once per account; it is put away. */
async function dismissWelcome(page) {
  const skip = page.getByRole('dialog').getByRole('button', { name: 'Skip' });
  if (await skip.waitFor({ timeout: 3_000 }).then(() => true, () => false)) await skip.click();
}

// Installed in the page: long tasks and the bridge calls in flight, so that
// "fully shown" means the page drew its rows and asked for nothing more.
const PROBE = () => {
  if (window.__bench) return;
  const probe = { longTasks: [], inFlight: 0, lastAnswer: performance.now(), bytes: [] };
  window.__bench = probe;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) probe.longTasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const original = window.fetch.bind(window);
  window.fetch = async (...args) => {
    const target = String(args[0]?.url ?? args[0]);
    if (!target.includes('/ipc/')) return original(...args);
    probe.inFlight += 1;
    const asked = performance.now();
    try {
      const response = await original(...args);
      const size = Number(response.headers.get('content-length') ?? 0);
      probe.bytes.push({ command: target.split('/ipc/')[1], size, at: performance.now(), ms: performance.now() - asked });
      return response;
    } finally {
      probe.inFlight -= 1;
      probe.lastAnswer = performance.now();
    }
  };
};

/** Waits in the page from `since`: first content is the page's own heading
 *  with something below it; fully shown is no placeholder, no call in flight
 *  and nothing asked for 400 ms. Answers milliseconds since `since`. */
async function timings(page, since, ready) {
  return page.evaluate(
    ({ since, ready }) =>
      new Promise((resolveTimes) => {
        const probe = window.__bench;
        let first = null;
        const busy = () =>
          document.querySelector('main .animate-pulse, main [role="status"][aria-label], main [aria-busy="true"]') !== null;
        const tick = () => {
          const now = performance.now();
          const main = document.querySelector(ready.main ?? 'main');
          const heading = main?.querySelector(ready.heading);
          const shown = heading && (!ready.text || main.innerText.includes(ready.text));
          if (first === null && shown && main.innerText.trim().length > heading.innerText.length + 20) first = now - since;
          if (first !== null && !busy() && probe.inFlight === 0 && now - probe.lastAnswer > 400) {
            const full = probe.lastAnswer - since > first ? Math.max(first, probe.lastAnswer - since) : first;
            const blocks = probe.longTasks.filter((t) => t.start >= since - 1).map((t) => t.duration);
            const answers = probe.bytes.filter((b) => b.at >= since);
            resolveTimes({
              first,
              full,
              longest: blocks.length ? Math.max(...blocks) : 0,
              largest: answers.reduce((m, b) => (b.size > m.size ? b : m), { size: 0 }),
              slowest: answers.reduce((m, b) => (b.ms > m.ms ? b : m), { ms: 0 }),
            });
            return;
          }
          if (now - since > 60_000) {
            resolveTimes({ first: first ?? NaN, full: NaN, longest: NaN, largest: { size: 0 } });
            return;
          }
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { since, ready },
  );
}

/** Goes to `path` inside the running window (as a click on the sidebar does) and times it. */
async function openPage(page, path, ready) {
  const since = await page.evaluate((path) => {
    const t = performance.now();
    window.history.pushState({}, '', path);
    window.dispatchEvent(new PopStateEvent('popstate'));
    return t;
  }, path);
  return timings(page, since, ready);
}

const PAGES = [
  { name: 'Dashboard', path: '/', ready: { heading: 'h1' } },
  { name: 'Patients', path: '/patients', ready: { heading: 'h1' } },
  { name: 'Appointments (day list)', path: '/appointments', ready: { heading: 'h1' } },
  { name: 'Records', path: '/records', ready: { heading: 'h1' } },
  { name: 'Billing', path: '/billing', ready: { heading: 'h1' } },
  { name: 'Reports', path: '/reports', ready: { heading: 'h1' } },
  { name: 'Odontogram', path: '/odontogram', ready: { heading: 'h1' } },
  { name: 'Documents', path: '/documents', ready: { heading: 'h1' } },
  { name: 'Growth', path: '/growth', ready: { heading: 'h1' } },
  { name: 'Trends', path: '/trends', ready: { heading: 'h1' } },
  { name: 'Reminders', path: '/reminders', ready: { heading: 'h1' } },
];

async function calendarWeek(page) {
  await page.evaluate(() => {
    window.history.pushState({}, '', '/appointments');
    window.dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByRole('button', { name: 'Calendar', exact: true }).click();
  await page.getByRole('button', { name: 'Week', exact: true }).click({ timeout: 60_000 });
  await page.locator('main section[aria-label="Calendar"]').waitFor({ timeout: 60_000 });
  await timings(page, await page.evaluate(() => performance.now()), { heading: 'h1' });
  const next = page.locator('main section[aria-label="Calendar"]').getByRole('button', { name: /^Next/ }).first();
  const since = await page.evaluate(() => performance.now());
  await next.click();
  return timings(page, since, { heading: 'h1' });
}

/** Waits in the page from `since` until `selector` holds an element whose text
 *  has every word of `text` (or, when `orText` is given, the page says it);
 *  answers that moment (ms since `since`), the longest block and the largest
 *  answer read meanwhile. */
async function shownAt(page, since, selector, text, orText = null) {
  return page.evaluate(
    ({ since, selector, text, orText }) =>
      new Promise((resolveTimes) => {
        const probe = window.__bench;
        const tick = () => {
          const now = performance.now();
          const words = text.split(/\s+/);
          const hit =
            [...document.querySelectorAll(selector)].some((e) => words.every((w) => e.innerText.includes(w))) ||
            (orText !== null && document.body.innerText.includes(orText));
          if (hit || now - since > 60_000) {
            const blocks = probe.longTasks.filter((t) => t.start >= since - 1).map((t) => t.duration);
            const answers = probe.bytes.filter((b) => b.at >= since);
            resolveTimes({
              first: hit ? now - since : NaN,
              full: hit ? now - since : NaN,
              longest: blocks.length ? Math.max(...blocks) : 0,
              largest: answers.reduce((m, b) => (b.size > m.size ? b : m), { size: 0 }),
            });
            return;
          }
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
    { since, selector, text, orText },
  );
}

/** The top search: the query typed at once, timed from the last key to a
 *  result row holding the words of `expect`, or to its saying that nothing matches. */
async function topSearch(page, query, expect) {
  await page.keyboard.press('Escape');
  await page.keyboard.press('Control+k');
  const dialog = page.getByRole('dialog', { name: 'Search' });
  await dialog.waitFor({ timeout: 60_000 });
  await page.waitForTimeout(150);
  await page.keyboard.type(query);
  const since = await page.evaluate(() => performance.now());
  const result = await shownAt(page, since, '[role="dialog"] [role="option"]', expect, `No results found for "${query}"`);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  return result;
}

/** The patient picker of the Records page: opened, a name typed, timed from
 *  the last key to the list showing `expect`. */
async function picker(page, query, expect) {
  await openPage(page, '/records', { heading: 'h1' });
  await page.getByRole('button', { name: 'Filter by patient' }).click();
  const search = page.getByPlaceholder('Search patients...');
  await search.fill(query);
  const since = await page.evaluate(() => performance.now());
  const result = await shownAt(page, since, '[role="listbox"] [role="option"]', expect);
  await page.keyboard.press('Escape');
  return result;
}

function printRow(r) {
  const largest = r.results.reduce((m, x) => (x.largest.size > m.size ? x.largest : m), { size: 0 });
  const slowest = r.results.reduce((m, x) => ((x.slowest?.ms ?? 0) > m.ms ? x.slowest : m), { ms: 0 });
  console.log(
    `${r.name.padEnd(28)} ${ms(median(r.results.map((x) => x.first)))} ${ms(median(r.results.map((x) => x.full)))} ${ms(median(r.results.map((x) => x.longest)))}         ${`${Math.round(largest.size / 1024)} KB ${largest.command ?? ''}`.padEnd(36)} ${slowest.command ? `${Math.round(slowest.ms)} ms ${slowest.command}` : ''}`,
  );
}

const ms = (x) => (Number.isFinite(x) ? `${Math.round(x)}`.padStart(6) : '     -');

async function main() {
  mkdirSync(ROOT, { recursive: true });
  const cloud = await startCloud({ account: OWNER, organization: PRACTICE });
  const browserRoot = join(ROOT, 'browser');
  let core = await startCore(cloud.url);
  let context = await startBrowser(browserRoot);
  let page = context.pages()[0] ?? (await context.newPage());
  try {
    await page.goto(core.url);
    await page.evaluate(() => {
      localStorage.setItem('language', 'en');
      localStorage.setItem('talvenora_welcome_shown', 'true');
    });
    if (!existsSync(BUILT_MARK)) {
      await call(core, 'save_branding', { branding: { practice_name: PRACTICE } });
      await page.reload();
      await signIn(page);
      await buildPractice(core);
    }
    const built = JSON.parse(readFileSync(BUILT_MARK, 'utf8'));
    console.log(`practice: ${built.patients} patients, ${built.appointments} appointments, ${built.invoices} invoices; ${opts['new-origin'] ? 'new origin at each start' : 'address kept between starts'}; load ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`);

    // Program start: a new core on the same folders, the window opened at
    // once, timed to the first content of the page shown last (the
    // dashboard, after a sign-in when the session is not remembered).
    const starts = [];
    for (let run = 0; run < RUNS; run += 1) {
      await context.close();
      await core.stop();
      core = await startCore(cloud.url);
      context = await startBrowser(browserRoot);
      page = context.pages()[0] ?? (await context.newPage());
      await page.addInitScript(PROBE);
      const opened = Date.now();
      await page.goto(core.url);
      const nav = page.getByRole('complementary', { name: 'Main navigation' });
      const email = page.getByLabel('Email');
      await Promise.race([nav.waitFor({ timeout: 60_000 }), email.waitFor({ timeout: 60_000 })]);
      let signInAt = null;
      let dash;
      let since;
      if (!(await nav.isVisible())) {
        signInAt = Date.now();
        ({ pressed: since, shown: dash } = await signIn(page));
        // What the first page waited on: the calls answered last before it was fully shown.
        const calls = await page.evaluate(
          ({ since, until }) => window.__bench.bytes.filter((b) => b.at >= since && b.at - since <= until).map((b) => ({ ...b, asked: b.at - b.ms - since })),
          { since, until: dash.full },
        );
        calls.sort((a, b) => b.at - a.at);
        if (process.env.BENCH_CALLS) for (const c of calls) console.log(`    ${c.command} ${Math.round(c.asked)}..${Math.round(c.at - since)} ms ${c.size} B`);
        console.log(
          `  after Sign In: ${calls.length} calls; the last answered: ${calls
            .slice(0, 4)
            .map((c) => `${c.command} asked at ${Math.round(c.asked)} ms, answered at ${Math.round(c.at - since)} ms`)
            .join('; ')}`,
        );
      } else {
        // Timed from the page's navigation start, before the bench itself
        // waits for a welcome dialog to put away.
        since = 0;
        dash = await timings(page, since, { heading: 'h1' });
        await dismissWelcome(page);
      }
      // The window's own part: from the page being opened (the core already
      // answering) to the first page's first content, measured in the page
      // from its navigation start, so the browser's own launch is left out.
      const inWindow = signInAt ? null : Math.round(since + dash.first);
      // From the program's start to the first screen: the sign-in screen, or
      // the first page's first content (not the moment the bench finished
      // waiting for a welcome dialog that may never show).
      const toScreen = signInAt ? signInAt - core.started : opened - core.started + inWindow;
      starts.push({ toScreen, afterSignIn: signInAt ? Math.round(dash.full) : null, dash, inWindow });
      console.log(
        `start run ${run + 1}: core answering ${core.ready - core.started} ms after start; window opened after ${opened - core.started} ms; ` +
          `first screen ${toScreen} ms after start${signInAt ? ` (sign-in screen; dashboard fully shown ${starts.at(-1).afterSignIn} ms after Sign In, longest block ${Math.round(dash.longest)} ms)` : `; first content ${inWindow} ms after the window opened its page`}`,
      );
    }

    const only = opts.only ? opts.only.split(',').map((w) => w.trim().toLowerCase()) : null;
    const wanted = (name) => only === null || only.some((w) => name.toLowerCase().includes(w));
    const rows = [];
    console.log('\npage                         first  fully  longest-block  largest answer                       slowest call (median of runs, ms / KB; worst call)');
    for (const p of PAGES.filter((x) => wanted(x.name))) {
      const results = [];
      for (let run = 0; run < RUNS; run += 1) {
        await openPage(page, '/settings', { heading: 'h1' });
        results.push(await openPage(page, p.path, p.ready));
      }
      rows.push({ name: p.name, results });
      printRow(rows.at(-1));
      if (opts.screenshots) await page.screenshot({ path: join(opts.screenshots, `bench-${p.path.replace(/\W/g, '') || 'dashboard'}.png`) });
    }
    const weeks = [];
    if (wanted("the calendar's next week")) {
      for (let run = 0; run < RUNS; run += 1) weeks.push(await calendarWeek(page));
      rows.push({ name: "the calendar's next week", results: weeks });
      printRow(rows.at(-1));
    }
    if (only !== null) return;
    if (opts.screenshots) await page.screenshot({ path: join(opts.screenshots, 'bench-appointments-week.png'), fullPage: false });

    // The first finds no invoice of that number here (they read INV-<month>-<device>-<n>): it is timed to "No results".
    for (const [query, expect] of [['INV-0001', 'INV-0001'], ['Pilar Romero', 'Pilar Romero']]) {
      const found = [];
      for (let run = 0; run < RUNS; run += 1) found.push(await topSearch(page, query, expect));
      rows.push({ name: `top search "${query}"`, results: found });
      printRow(rows.at(-1));
    }
    const picked = [];
    for (let run = 0; run < RUNS; run += 1) picked.push(await picker(page, 'romero pilar', 'Pilar Romero'));
    rows.push({ name: 'patient picker "romero pilar"', results: picked });
    printRow(rows.at(-1));

    // The calls the first pages make, each alone, then all at once with the
    // quick reads among them, as the Dashboard asks them: a quick read should
    // not wait behind the figures.
    const today = dateKey(new Date());
    const monthAgo = dateKey(new Date(Date.now() - 30 * 86_400_000));
    const CALLS = [
      ['get_financial_trends', {}],
      ['get_monthly_trends', {}],
      ['get_top_used_materials', { limit: 5, dateFrom: monthAgo, dateTo: today }],
      ['get_monthly_material_usage', { months: 6 }],
      ['get_report_figures', {}],
      ['get_top_services', {}],
      ['get_dashboard_stats', {}],
      ['get_revenue_stats', {}],
      ['get_patient_cost_analysis', {}],
      ['get_invoice_ledger', { limit: 50 }],
      ['get_staff_members', {}],
      ['get_appointments_count', {}],
      ['get_services', {}],
    ];
    const timed = async (command, args) => {
      const t0 = performance.now();
      await call(core, command, args);
      return performance.now() - t0;
    };
    console.log('\ncall                          alone  among all (median of runs, ms)');
    const alone = new Map(CALLS.map(([c]) => [c, []]));
    const among = new Map(CALLS.map(([c]) => [c, []]));
    for (let run = 0; run < RUNS; run += 1) {
      for (const [c, args] of CALLS) alone.get(c).push(await timed(c, args));
      const all = await Promise.all(CALLS.map(([c, args]) => timed(c, args)));
      CALLS.forEach(([c], i) => among.get(c).push(all[i]));
    }
    for (const [c] of CALLS) console.log(`${c.padEnd(28)} ${ms(median(alone.get(c)))} ${ms(median(among.get(c)))}`);

    console.log(`program start to first screen: ${starts.map((s) => s.toScreen).join(', ')} ms`);
  } finally {
    await context.close().catch(() => {});
    await core.stop();
    await cloud.stop();
  }
}

await main();
