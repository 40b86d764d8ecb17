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

/**
 * Starts the stand-in cloud service on a free port. `account` seeds one
 * account ({email, password, firstName, lastName}); `organization` names an
 * organization that account owns.
 */
export async function startCloud({ account, organization } = {}) {
  const args = [];
  if (account) args.push('--account', account.email, account.password, account.firstName, account.lastName);
  if (organization) args.push('--organization', organization);
  const child = spawn(fakeCloudBinary(), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => {
    stderr += c;
  });
  const exited = new Promise((r) => child.once('exit', r));
  const seeded = await new Promise((resolveSeed, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake-cloud did not start within ${START_TIMEOUT_MS} ms\n${stderr}`)), START_TIMEOUT_MS);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      stdout += c;
      const url = /^FAKE_CLOUD_URL=(\S+)$/m.exec(stdout)?.[1];
      const accountId = /^FAKE_CLOUD_ACCOUNT=(\S+)$/m.exec(stdout)?.[1];
      const organizationId = /^FAKE_CLOUD_ORGANIZATION=(\S+)$/m.exec(stdout)?.[1];
      // The key cores verify its device identity assertions with (TALVENORA_DEVICE_IDENTITY_PUBLIC_KEY).
      const deviceIdentityKey = /^FAKE_CLOUD_DEVICE_IDENTITY_KEY=(\S+)$/m.exec(stdout)?.[1];
      if (url && (!account || accountId) && (!organization || organizationId)) {
        clearTimeout(timer);
        resolveSeed({ url, accountId, organizationId, deviceIdentityKey });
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
      body: JSON.stringify(body ?? {}),
    });
    if (!response.ok) throw new Error(`fake-cloud ${path} answered ${response.status}: ${await response.text()}`);
    return response.json();
  }

  return {
    ...seeded,
    control,
    /** Adds an account; answers its id. */
    async addAccount({ email, password, firstName, lastName, googleId }) {
      return (await control('accounts', { email, password, firstName, lastName, googleId })).id;
    },
    /** Adds an organization owned by an account; answers its id. */
    async addOrganization(name, ownerId) {
      return (await control('organizations', { name, ownerId })).id;
    },
    async addMember(orgId, userId, role = 'member') {
      await control('members', { orgId, userId, role });
    },
    /** Adds an account notification for the user; answers its id. */
    async addAccountNotification(userId, { title, body, type = 'announcement', createdAt } = {}) {
      return (await control('notifications', { userId, title, body, type, ...(createdAt ? { createdAt } : {}) })).id;
    },
    /** Scripts one reply for a path (`always` keeps it until the scripts are cleared). */
    async script({ method = '*', path, status = 200, body = '', always = false }) {
      await control('script', { method, path, status, body, always });
    },
    async clearScripts() {
      const response = await fetch(`${seeded.url}/__fake/script`, { method: 'DELETE' });
      if (!response.ok) throw new Error(`fake-cloud script DELETE answered ${response.status}`);
    },
    /** A one-time desktop sign-in code for the account. */
    async desktopCode(userId) {
      return (await control('desktop-code', { userId })).code;
    },
    /** Every request the service received, in order. */
    async requests() {
      const response = await fetch(`${seeded.url}/__fake/requests`);
      return response.json();
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

/** Starts the service with an owner account and its organization. */
export function startFakeCloud({ email, password, firstName, lastName, organization }) {
  return startCloud({ account: { email, password, firstName, lastName }, organization });
}
