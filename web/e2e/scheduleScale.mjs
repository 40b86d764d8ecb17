// Measures the schedule's calendar with a large appointment book: seeds
// about 100,000 appointments through the core, opens the week view and times
// a date change until the reloaded week is drawn. A measurement, not a test:
//   TALVENORA_BIN=... node e2e/scheduleScale.mjs [appointments]

import { invokeInPage, startSignedIn } from './signedIn.mjs';

const TARGET = Number(process.argv[2] ?? 100_000);
const PER_SERIES = 104;
const RUNS = 10;

async function call(page, command, args = {}) {
  const answer = await invokeInPage(page, command, args);
  if (answer && typeof answer === 'object' && !Array.isArray(answer) && 'error' in answer) throw new Error(`${command}: ${answer.error}`);
  return answer && typeof answer === 'object' && !Array.isArray(answer) && 'ok' in answer ? answer.ok : answer;
}

const pad = (n) => String(n).padStart(2, '0');
const dateKey = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const run = await startSignedIn();
const { page } = run;
try {
  const patients = [];
  for (let i = 0; i < 20; i += 1) patients.push(await call(page, 'create_patient', { input: { first_name: `Scale${i}`, last_name: 'Patient' } }));
  // Daily series of 104 days spread over three years around today, about a
  // hundred appointments a day.
  const origin = new Date();
  origin.setDate(origin.getDate() - 540);
  const seriesCount = Math.ceil(TARGET / PER_SERIES);
  const seedStart = Date.now();
  for (let i = 0; i < seriesCount; i += 1) {
    const first = new Date(origin);
    first.setDate(first.getDate() + ((i * 37) % 1000));
    const hour = 7 + (i % 11);
    await call(page, 'create_recurring_appointments', {
      input: {
        patient_id: patients[i % patients.length].id,
        date: dateKey(first),
        start_time: `${pad(hour)}:00`,
        end_time: `${pad(hour)}:30`,
        appointment_type: 'checkup',
        recurrence_pattern: 'daily',
        recurrence_count: PER_SERIES,
      },
    });
  }
  const total = (await call(page, 'get_appointments')).length;
  console.log(`seeded ${total} appointments in ${((Date.now() - seedStart) / 1000).toFixed(0)} s`);

  await page.evaluate(() => {
    window.history.pushState({}, '', '/appointments');
    window.dispatchEvent(new PopStateEvent('popstate'));
  });
  await page.getByRole('button', { name: 'Calendar', exact: true }).click();
  await page.getByRole('button', { name: 'Week', exact: true }).waitFor({ timeout: 60_000 });
  await page.getByRole('button', { name: 'Week', exact: true }).click();

  // Timed inside the page: from the click on Next to the new week drawn,
  // and to the week drawn again once the reload of every appointment is in.
  const drawn = [];
  const reloaded = [];
  for (let i = 0; i < RUNS; i += 1) {
    await page.waitForTimeout(300);
    const times = await page.evaluate(async () => {
      const title = () => document.querySelector('section h2')?.textContent;
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const before = title();
      let answered = null;
      const original = window.fetch;
      window.fetch = async (...args) => {
        const response = await original(...args);
        if (String(args[0]).endsWith('/ipc/get_appointments')) {
          await response.clone().arrayBuffer();
          answered = performance.now();
        }
        return response;
      };
      try {
        const t0 = performance.now();
        document.querySelector('button[aria-label="Next"]').click();
        await new Promise((res) => {
          const tick = () => (title() !== before ? res() : requestAnimationFrame(tick));
          tick();
        });
        await frame();
        const shown = performance.now() - t0;
        await new Promise((res) => {
          const tick = () => (answered !== null ? res() : setTimeout(tick, 2));
          tick();
        });
        await frame();
        return { shown, reloaded: performance.now() - t0 };
      } finally {
        window.fetch = original;
      }
    });
    drawn.push(Math.round(times.shown));
    reloaded.push(Math.round(times.reloaded));
  }
  const cells = await page.locator('section [role="button"][aria-label^="Book at"]').count();
  console.log(`week drawn (new week on screen): median ${median(drawn)} ms, max ${Math.max(...drawn)} ms`);
  console.log(`week redrawn after the reload of every appointment: median ${median(reloaded)} ms, max ${Math.max(...reloaded)} ms (${cells} booking cells)`);
} finally {
  await run.stop();
}
