// Reaching the working layout in an end-to-end run: the practice is set up
// (its branding saved through the core), and the owner of the fake cloud's
// organization signs in through the sign-in screen.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { coreBinary, startBrowser, startCore } from './fixture.mjs';

export const OWNER = { email: 'owner@example.com', password: 'Owner-pass-2024', firstName: 'Olga', lastName: 'Owner' };
export const PRACTICE = 'Clinica Sol';
const CLOUD_START_TIMEOUT_MS = 15_000;

function fakeCloudBinary() {
  if (process.env.TALVENORA_FAKE_CLOUD_BIN) return resolve(process.env.TALVENORA_FAKE_CLOUD_BIN);
  // <build>/src/app/talvenora -> <build>/tests/support/fake-cloud
  return resolve(dirname(coreBinary()), '../../tests/support/fake-cloud');
}

export function missingFakeCloud() {
  const bin = fakeCloudBinary();
  return existsSync(bin) ? null : `the fake cloud service is missing at ${bin}: build the fake-cloud target or set TALVENORA_FAKE_CLOUD_BIN`;
}

/** The stand-in cloud account service with the owner's account and organization. */
async function startFakeCloud() {
  const child = spawn(
    fakeCloudBinary(),
    ['--account', OWNER.email, OWNER.password, OWNER.firstName, OWNER.lastName, '--organization', PRACTICE],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let stdout = '';
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (c) => {
    stderr += c;
  });
  const exited = new Promise((r) => child.once('exit', r));
  const url = await new Promise((resolveUrl, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake-cloud did not start within ${CLOUD_START_TIMEOUT_MS} ms\n${stderr}`)), CLOUD_START_TIMEOUT_MS);
    child.stdout.setEncoding('utf8').on('data', (c) => {
      stdout += c;
      if (/^FAKE_CLOUD_ORGANIZATION=\S+$/m.test(stdout)) {
        clearTimeout(timer);
        resolveUrl(/^FAKE_CLOUD_URL=(\S+)$/m.exec(stdout)[1]);
      }
    });
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`fake-cloud exited early (code ${code})\n${stderr}`));
    });
  });
  return {
    url,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        await exited;
      }
    },
  };
}

/** Calls a core command through the page's own bridge module. */
export async function invokeInPage(page, command, args) {
  return page.evaluate(
    async ({ command, args }) => {
      const link = document.querySelector('link[rel="modulepreload"][href*="/bridge-"]');
      const bridge = await import(link.href);
      return bridge.invoke(command, args);
    },
    { command, args },
  );
}

/** Starts the fake cloud, the core and Chromium, and signs the owner in;
 *  resolves with the page showing the layout, in English. */
export async function startSignedIn() {
  const cloud = await startFakeCloud();
  const core = await startCore({ env: { TALVENORA_API_BASE_URL: cloud.url } });
  const context = await startBrowser(core.root);
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(core.url);
  await page.getByLabel('Email').waitFor({ timeout: 15_000 });
  await invokeInPage(page, 'save_branding', { branding: { practice_name: PRACTICE } });
  await page.evaluate(() => {
    localStorage.setItem('language', 'en');
    localStorage.setItem('talvenora_welcome_shown', 'true');
  });
  await page.reload();
  await page.getByLabel('Email').fill(OWNER.email);
  await page.getByLabel('Password').fill(OWNER.password);
  await page.getByRole('button', { name: 'Sign In' }).click();
  await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });
  // A member without a specialty is asked for one once; the practice's own is preselected.
  const prompt = page.getByRole('dialog').filter({ has: page.getByRole('button', { name: 'Continue' }) });
  try {
    await prompt.waitFor({ timeout: 10_000 });
    await prompt.getByRole('button', { name: 'Continue' }).click();
    await prompt.waitFor({ state: 'detached' });
  } catch {
    // No prompt for this member.
  }
  return {
    cloud,
    core,
    context,
    page,
    async stop() {
      await context.close().catch(() => {});
      await core.stop();
      await cloud.stop();
    },
  };
}
