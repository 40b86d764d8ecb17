// Runs the end-to-end files several at a time. Each file starts its own core
// on port 0 with its own folders, stand-in servers and browser profile, and
// its own discovery port (see startCore), so files do not meet. Half the
// processors, at most three: every file drives a browser and a core, and some
// derive keys, which a busier machine makes slow enough to time out.
// TALVENORA_E2E_JOBS sets the number; extra arguments go to `node --test`.
import { spawn } from 'node:child_process';
import { availableParallelism } from 'node:os';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const requested = Number.parseInt(process.env.TALVENORA_E2E_JOBS ?? '', 10);
const jobs = requested > 0 ? requested : Math.max(1, Math.min(3, Math.floor(availableParallelism() / 2)));
const child = spawn(process.execPath, ['--test', `--test-concurrency=${jobs}`, ...process.argv.slice(2), 'e2e/'], {
  cwd: dirname(dirname(fileURLToPath(import.meta.url))),
  stdio: 'inherit',
});
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
