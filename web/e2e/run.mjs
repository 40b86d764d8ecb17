// Runs the end-to-end files several at a time. Each file starts its own core
// on port 0 with its own folders, stand-in servers and browser profile, and
// its own discovery port (see startCore), so files do not meet.
//
// A file spends most of its time waiting on its core, its browser and the
// page: on two processors one file at a time keeps them far from busy, and
// three at once finish the same files in about 60 % of the time. So one
// file more than processors, at most three: some files derive keys or start
// several cores, which a busier machine makes slow enough to time out.
// The longest files start first, so that none of them is left running alone
// at the end: each file runs in a `node --test` of its own, started from the
// queue below, since one `node --test` over many files runs them in the
// order of their names whatever order it is given. A file's output is
// printed whole when it ends, so files running at once do not interleave.
// TALVENORA_E2E_JOBS sets the number; extra arguments go to `node --test`.
//
// As for the C++ tests, a file with a failing test is run once more, alone,
// and fails the stage only if it fails again; its first failure stays in the
// output. A file that waits on a loaded machine can run past a time-out. The
// stage ends by naming every test that passed only on its second try: none
// should, so each one named is a fault to mend, not a pass.
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB_DIR = dirname(dirname(fileURLToPath(import.meta.url)));
// The files that took longest in the whole stage on two processors, longest
// first (only an order: a file missing here runs after them, and a name here
// with no file is passed over).
const LONGEST = [
  'lanComputers', 'lanChat', 'keyboard', 'largeBackup', 'hostTakeover', 'spanish', 'backupTab', 'chatDock', 'frontDesk',
  'settings', 'notifications', 'updates', 'appointments', 'encryption', 'restoreFromSettings', 'documents', 'calendarSync',
  'patients', 'growth', 'notices', 'recovery', 'chat', 'restoreOnNewComputer', 'appointmentBooking', 'billing',
  'visitServices', 'dentalImaging', 'syncDevices', 'dashboard', 'search', 'templates', 'firstrun', 'planBilling',
  'deviceRevocation', 'completion', 'practiceDay', 'syncIndicator', 'records', 'odontogram',
];
// More files failing than this is taken as a fault, not as a slow machine.
const MOST_RUN_AGAIN = 6;

const requested = Number.parseInt(process.env.TALVENORA_E2E_JOBS ?? '', 10);
const jobs = requested > 0 ? requested : Math.max(1, Math.min(3, availableParallelism() + 1));
const extra = process.argv.slice(2);

const rank = (file) => {
  const at = LONGEST.indexOf(file.replace(/\.test\.mjs$/, ''));
  return at < 0 ? LONGEST.length : at;
};
const files = readdirSync(join(WEB_DIR, 'e2e'))
  .filter((name) => name.endsWith('.test.mjs'))
  .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b))
  .map((name) => join('e2e', name));

const resultsDir = join(WEB_DIR, 'test-results');
mkdirSync(resultsDir, { recursive: true });
const failedListOf = (slot) => join(resultsDir, `e2e-failed-files-${slot}.txt`);

/** Runs one file in a `node --test` of its own, its failing tests listed in
 * the slot's file; resolves with its exit code once its output is printed. */
function runFile(file, slot) {
  rmSync(failedListOf(slot), { force: true });
  const args = [
    '--test',
    '--test-reporter=tap',
    '--test-reporter-destination=stdout',
    '--test-reporter=./e2e/failures.mjs',
    `--test-reporter-destination=${failedListOf(slot)}`,
    ...extra,
    file,
  ];
  const child = spawn(process.execPath, args, { cwd: WEB_DIR, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  child.stdout.on('data', (chunk) => output.push(chunk));
  child.stderr.on('data', (chunk) => output.push(chunk));
  return new Promise((resolveExit) =>
    child.on('close', (code, signal) => {
      process.stdout.write(`# run.mjs: ${file}\n`);
      process.stdout.write(Buffer.concat(output));
      resolveExit(code ?? (signal ? 1 : 0));
    }),
  );
}

/** The failing tests of the last run, as `file\ttest name` lines. */
let failures = [];

/** Runs the files, `concurrency` at a time in the order given; resolves with
 * the first failing exit code, or 0. */
async function runFiles(list, concurrency) {
  failures = [];
  const queue = [...list];
  let code = 0;
  const worker = async (slot) => {
    for (let file = queue.shift(); file !== undefined; file = queue.shift()) {
      const exit = await runFile(file, slot);
      if (exit !== 0 && code === 0) code = exit;
      let text = '';
      try {
        text = readFileSync(failedListOf(slot), 'utf8');
      } catch {
        // A file that crashed before its reporter wrote anything lists no
        // test; its exit code still fails the run.
      }
      failures.push(...text.split('\n').filter(Boolean));
    }
  };
  await Promise.all(Array.from({ length: Math.min(concurrency, list.length) }, (_, slot) => worker(slot)));
  return code;
}

const fileOf = (line) => line.split('\t')[0];

let code = await runFiles(files, jobs);
let secondTries = [];
if (code !== 0) {
  const firstFailures = failures;
  const failed = [...new Set(firstFailures.map(fileOf))];
  if (failed.length > 0 && failed.length <= MOST_RUN_AGAIN) {
    console.log(`# run.mjs: ${failed.length} file(s) failed; running each once more, alone: ${failed.join(' ')}`);
    code = await runFiles(failed, 1);
    const stillFailing = new Set(failures);
    // A second run that failed naming no test (it crashed) tells nothing
    // of which tests passed.
    secondTries = firstFailures.filter((line) => !stillFailing.has(line));
    if (code !== 0 && stillFailing.size === 0) secondTries = [];
  }
}
if (secondTries.length === 0) {
  console.log('# run.mjs: tests that passed only on their second try: none');
} else {
  console.log(`# run.mjs: tests that passed only on their second try (${secondTries.length}):`);
  for (const line of secondTries) console.log(`#   ${line.replace('\t', ': ')}`);
}
process.exit(code);
