// The stand-in cloud account service for end-to-end runs: the `fake-cloud`
// program built beside the core, seeded with one account that owns one
// organization, and its control requests under /__fake/.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { coreBinary } from './fixture.mjs';

const START_TIMEOUT_MS = 15_000;

export function fakeCloudBinary() {
  if (process.env.TALVENORA_FAKE_CLOUD_BIN) return resolve(process.env.TALVENORA_FAKE_CLOUD_BIN);
  // <build>/src/app/talvenora -> <build>/tests/support/fake-cloud
  return resolve(dirname(coreBinary()), '../../tests/support/fake-cloud');
}

export function missingFakeCloud() {
  const bin = fakeCloudBinary();
  return existsSync(bin) ? null : `the fake cloud service is missing at ${bin}: build the fake-cloud target or set TALVENORA_FAKE_CLOUD_BIN`;
}

/** Starts the service with an owner account and its organization. */
export async function startFakeCloud({ email, password, firstName, lastName, organization }) {
  const child = spawn(fakeCloudBinary(), ['--account', email, password, firstName, lastName, '--organization', organization], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => {
    stderr += c;
  });
  const exited = new Promise((r) => child.once('exit', r));
  const seeded = await new Promise((resolveSeed, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake-cloud printed no organization within ${START_TIMEOUT_MS} ms\n${stderr}`)), START_TIMEOUT_MS);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      stdout += c;
      const url = /^FAKE_CLOUD_URL=(\S+)$/m.exec(stdout);
      const account = /^FAKE_CLOUD_ACCOUNT=(\S+)$/m.exec(stdout);
      const org = /^FAKE_CLOUD_ORGANIZATION=(\S+)$/m.exec(stdout);
      if (url && account && org) {
        clearTimeout(timer);
        resolveSeed({ url: url[1], accountId: account[1], organizationId: org[1] });
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake-cloud exited early (code ${code})\n${stderr}`));
    });
  });

  async function control(path, body) {
    const response = await fetch(`${seeded.url}/__fake/${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`fake-cloud ${path} answered ${response.status}`);
    return response.json();
  }

  return {
    ...seeded,
    /** Adds an account; answers its id. */
    async addAccount({ email, password, firstName, lastName }) {
      return (await control('accounts', { email, password, firstName, lastName })).id;
    },
    /** Adds an organization owned by an account; answers its id. */
    async addOrganization(name, ownerId) {
      return (await control('organizations', { name, ownerId })).id;
    },
    async addMember(orgId, userId, role = 'member') {
      await control('members', { orgId, userId, role });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}
