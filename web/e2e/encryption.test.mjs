// The encryption set-up gate against the real core and the fake cloud: an
// organization with two members holds the owner at the gate until this
// computer has the organization's master key, whether it creates one, types
// the recovery phrase, or receives it sealed from a trusted computer.

import { after, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createCipheriv, createHash, diffieHellman, generateKeyPairSync, hkdfSync, randomBytes } from 'node:crypto';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { animationsSettled, missingPrerequisite, screenshotPath, startBrowser, startCore } from './fixture.mjs';
import { startFakeCloud } from './cloud.mjs';
import { OWNER, PRACTICE, invokeInPage, missingFakeCloud } from './signedIn.mjs';
import { englishOnlyTexts } from './dictionaries.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

const TEXTS = {
  en: {
    email: 'Email',
    password: 'Password',
    signIn: 'Sign In',
    gate: 'Set up end-to-end encryption',
    choose: 'How would you like to set up encryption?',
    nav: 'Main navigation',
  },
  es: {
    email: 'Correo electrónico',
    password: 'Contraseña',
    signIn: 'Iniciar sesión',
    gate: 'Configurar el cifrado de extremo a extremo',
    choose: '¿Cómo desea configurar el cifrado?',
    nav: 'Navegación principal',
  },
};

const THIS_DEVICE = 'device-this-computer';
const KEY_SERVICE = 'com.quill-fen.talvenora';
const DEVICE_SECRET_ACCOUNT = 'sync-device-secret-v1';
const ENVELOPE_INFO = 'talvenora/sealed-envelope/x25519-hkdf-sha256-xchacha20/v01';

/** The owner of a two-member organization signs in on a fresh computer;
 *  resolves once the encryption gate is shown. `keyringDir` gives the core a
 *  file credential store prepared by the test. */
async function startSharedPractice({ language = 'en', keyringDir } = {}) {
  const text = TEXTS[language];
  const cloud = await startFakeCloud({ ...OWNER, organization: PRACTICE });
  const colleague = await cloud.addAccount({ email: 'dana@example.com', password: 'Dana-pass-2024', firstName: 'Dana', lastName: 'Diaz' });
  await cloud.addMember(cloud.organizationId, colleague);
  const env = { TALVENORA_API_BASE_URL: cloud.url };
  if (keyringDir) Object.assign(env, { TALVENORA_KEYRING_MEMORY: '0', TALVENORA_KEYRING_DIR: keyringDir });
  const core = await startCore({ env });
  const context = await startBrowser(core.root);
  const page = context.pages()[0] ?? (await context.newPage());
  const run = {
    cloud,
    core,
    page,
    text,
    async stop() {
      await context.close().catch(() => {});
      await core.stop();
      await cloud.stop();
    },
  };
  try {
    await page.goto(core.url);
    await page.getByLabel('Email').waitFor({ timeout: 15_000 });
    await invokeInPage(page, 'save_branding', { branding: { practice_name: PRACTICE } });
    await page.evaluate((lang) => {
      localStorage.setItem('language', lang);
      localStorage.setItem('talvenora_welcome_shown', 'true');
    }, language);
    await page.reload();
    await page.getByLabel(text.email).fill(OWNER.email);
    await page.getByLabel(text.password).fill(OWNER.password);
    await page.getByRole('button', { name: text.signIn }).click();
    await page.getByRole('heading', { name: text.gate }).waitFor({ timeout: 20_000 });
  } catch (error) {
    await run.stop();
    throw error;
  }
  return run;
}

/** Tells the fake relay which device the signed-in session speaks for, as
 *  the real service learns it from the device's registration. */
async function bindThisDevice(run) {
  const token = await run.page.evaluate(() => localStorage.getItem('talvenora_token'));
  assert.ok(token, 'the signed-in session keeps its access token');
  await run.cloud.control('devices', { deviceId: THIS_DEVICE, userId: run.cloud.accountId, deviceName: 'Front desk', accessToken: token });
}

async function reachesLayout(run) {
  await run.page.getByRole('complementary', { name: run.text.nav }).waitFor({ timeout: 20_000 });
  assert.deepEqual(await invokeInPage(run.page, 'crypto_bootstrap_status', {}), { bootstrapped: true });
  const requests = await run.cloud.requests();
  assert.ok(
    requests.some((r) => r.method === 'PUT' && r.target === '/identity-key'),
    "this computer's public key was published",
  );
}

// ---- sealing a key the way a trusted computer does -------------------------

function rotl(x, n) {
  return ((x << n) | (x >>> (32 - n))) >>> 0;
}

/** The HChaCha20 subkey of XChaCha20 for a 32-byte key and 16-byte nonce. */
function hchacha20(key, nonce16) {
  const s = new Uint32Array(16);
  s.set([0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]);
  for (let i = 0; i < 8; i++) s[4 + i] = key.readUInt32LE(4 * i);
  for (let i = 0; i < 4; i++) s[12 + i] = nonce16.readUInt32LE(4 * i);
  const qr = (a, b, c, d) => {
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 16);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 12);
    s[a] += s[b]; s[d] = rotl(s[d] ^ s[a], 8);
    s[c] += s[d]; s[b] = rotl(s[b] ^ s[c], 7);
  };
  for (let round = 0; round < 10; round++) {
    qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15);
    qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14);
  }
  const out = Buffer.alloc(32);
  [0, 1, 2, 3, 12, 13, 14, 15].forEach((word, i) => out.writeUInt32LE(s[word], 4 * i));
  return out;
}

function xchacha20poly1305(key, nonce24, plaintext, aad) {
  const subkey = hchacha20(key, nonce24.subarray(0, 16));
  const iv = Buffer.concat([Buffer.alloc(4), nonce24.subarray(16)]);
  const cipher = createCipheriv('chacha20-poly1305', subkey, iv, { authTagLength: 16 });
  cipher.setAAD(aad, { plaintextLength: plaintext.length });
  return Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
}

const rawPublic = (publicKey) => Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');

/** A sealed-envelope text carrying `plaintext` to the X25519 public key. */
function sealTo(recipientPublic, plaintext) {
  const ephemeral = generateKeyPairSync('x25519');
  const epk = rawPublic(ephemeral.publicKey);
  const rpk = Buffer.from(recipientPublic.export({ format: 'jwk' }).x, 'base64url');
  const shared = diffieHellman({ privateKey: ephemeral.privateKey, publicKey: recipientPublic });
  const salt = Buffer.concat([epk, rpk]);
  const key = Buffer.from(hkdfSync('sha256', shared, salt, ENVELOPE_INFO, 32));
  const nonce = randomBytes(24);
  const sealed = xchacha20poly1305(key, nonce, plaintext, salt);
  return JSON.stringify({ v: 1, epk: epk.toString('base64'), ct: { v: 1, n: nonce.toString('base64'), c: sealed.toString('base64') } });
}

/** Puts a device secret (and nothing else) in a file credential store. */
function storeDeviceSecretOnly(folder) {
  const pair = generateKeyPairSync('x25519');
  const secret = Buffer.from(pair.privateKey.export({ format: 'jwk' }).d, 'base64url');
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  const name = createHash('sha256').update(`${KEY_SERVICE.length}:${KEY_SERVICE}${DEVICE_SECRET_ACCOUNT}`).digest('hex');
  writeFileSync(join(folder, `${name}.entry`), secret.toString('base64'), { mode: 0o600 });
  return pair.publicKey;
}

describe('encryption set-up gate', { skip: skip ?? false }, () => {
  const runs = [];
  const folders = [];
  let savedPhrase = null;

  after(async () => {
    for (const run of runs) await run.stop();
    for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  });

  // The first computer of the practice: the relay knows it only once the
  // cloud has issued its identity (no test hook binds it here), and with no
  // other computer yet there is nothing to send and nothing to say about it.
  it('creates a master key, asks for one word of the phrase back, and reaches the practice', async () => {
    const run = await startSharedPractice();
    runs.push(run);
    const { page } = run;
    await page.getByText('Looking for keys sent by a trusted device...').waitFor();
    await page.screenshot({ path: screenshotPath('encryption-waiting') });
    await page.getByRole('button', { name: 'Continue setup manually' }).click();
    await page.getByRole('button', { name: /Create a new master key/ }).click();
    await page.getByRole('heading', { name: 'Save your recovery phrase' }).waitFor();
    const items = await page.getByRole('list', { name: 'Save your recovery phrase' }).getByRole('listitem').allTextContents();
    assert.equal(items.length, 12);
    const words = items.map((item, i) => {
      assert.ok(item.startsWith(String(i + 1).padStart(2, '0')), item);
      return item.slice(2);
    });
    assert.ok(words.every((w) => /^[a-z]+$/.test(w)), words.join(' '));
    const confirm = page.getByRole('button', { name: 'Confirm and continue' });
    assert.equal(await confirm.isDisabled(), true);
    await page.getByRole('checkbox').check();
    const label = await page.getByText(/^To confirm, type word number \d+$/).textContent();
    const position = Number(/(\d+)$/.exec(label)[1]);
    const input = page.getByLabel(label);
    await input.fill(words[position % 12] === words[position - 1] ? 'notaword' : words[position % 12]);
    await page.screenshot({ path: screenshotPath('encryption-phrase') });
    await confirm.click();
    await page.getByText('Word does not match').waitFor();
    await animationsSettled(page);
    await page.screenshot({ path: screenshotPath('encryption-word-mismatch') });
    await input.fill(`  ${words[position - 1].toUpperCase()} `);
    await confirm.click();
    await reachesLayout(run);
    const requests = await run.cloud.requests();
    const asked = (target) => requests.findIndex((r) => r.target === target);
    assert.ok(asked('/desktop/device-identity') >= 0, 'no device identity was asked for');
    assert.ok(asked('/desktop/device-identity') < asked('/key-envelopes/missing-recipients'), 'the peers were enrolled before the identity');
    await page.screenshot({ path: screenshotPath('encryption-first-computer') });
    assert.equal(await page.getByText('Envelopes were not sent to peer devices').count(), 0);
    assert.equal(await page.getByText('Public key was not published').count(), 0);
    savedPhrase = words;
  });

  it('restores the key from the phrase on a second computer, in Spanish', async () => {
    assert.ok(savedPhrase, 'the first computer created a phrase');
    const run = await startSharedPractice({ language: 'es' });
    runs.push(run);
    const { page } = run;
    await bindThisDevice(run);
    await page.getByText('aún no hay sobres pendientes').waitFor({ timeout: 8000 });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.screenshot({ path: screenshotPath('es-encryption-waiting') });
    // Nothing arrives: the wait ends by itself with the choice.
    await page.getByRole('heading', { name: run.text.choose }).waitFor({ timeout: 12_000 });
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.screenshot({ path: screenshotPath('es-encryption-choice') });
    await page.getByRole('button', { name: /Restaurar desde una frase de recuperación/ }).click();
    for (let i = 0; i < 11; i++) await page.getByLabel(`Palabra de recuperación ${i + 1}`, { exact: true }).fill(savedPhrase[i]);
    await page.getByRole('button', { name: 'Restaurar', exact: true }).click();
    await page.getByText('Frase incompleta').waitFor();
    assert.deepEqual(await englishOnlyTexts(page), []);
    await page.screenshot({ path: screenshotPath('es-encryption-incomplete') });
    assert.equal(await invokeInPage(page, 'crypto_bootstrap_status', {}).then((s) => s.bootstrapped), false);
    await page.getByLabel('Palabra de recuperación 12', { exact: true }).fill(savedPhrase[11].toUpperCase());
    // A word that is on no recovery list is refused in Spanish, and the typed words stay for correction.
    const fifth = page.getByLabel('Palabra de recuperación 5', { exact: true });
    await fifth.fill('zzzz');
    await page.getByRole('button', { name: 'Restaurar', exact: true }).click();
    await page.getByText('No se pudo restaurar').waitFor();
    await page.getByText('Frase de recuperación no válida: la palabra 5 no pertenece a la lista de palabras de recuperación.').waitFor();
    assert.equal(await page.getByLabel('Palabra de recuperación 1', { exact: true }).inputValue(), savedPhrase[0]);
    await animationsSettled(page);
    await page.screenshot({ path: screenshotPath('es-encryption-refused') });
    await fifth.fill(savedPhrase[4]);
    await page.getByRole('button', { name: 'Restaurar', exact: true }).click();
    await reachesLayout(run);
  });

  it('finishes a computer holding only its device secret with the key a trusted computer sealed for it', async () => {
    const keyringDir = join(tmpdir(), `talvenora-e2e-keys-${process.pid}-${Date.now()}`);
    folders.push(keyringDir);
    const devicePublic = storeDeviceSecretOnly(keyringDir);
    const run = await startSharedPractice({ keyringDir });
    runs.push(run);
    const { page } = run;
    // Watch for the choice from now on: it must never be offered.
    await page.evaluate(() => {
      window.__choiceShown = false;
      new MutationObserver(() => {
        if (document.body.textContent?.includes('How would you like to set up encryption?')) window.__choiceShown = true;
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await bindThisDevice(run);
    const masterKey = randomBytes(32);
    const sealed = sealTo(devicePublic, masterKey);
    await run.cloud.control('envelopes', {
      recipientDeviceId: THIS_DEVICE,
      senderDeviceId: 'device-trusted-reception',
      sealedPayload: Buffer.from(sealed).toString('base64'),
      payloadFormat: 'sealed-envelope-v1',
    });
    await reachesLayout(run);
    assert.equal(await page.evaluate(() => window.__choiceShown), false);
    await page.screenshot({ path: screenshotPath('encryption-received-key') });
    const requests = await run.cloud.requests();
    assert.ok(requests.some((r) => r.method === 'DELETE' && r.target.startsWith('/key-envelopes/')), 'the opened envelope is removed from the relay');
  });
});
