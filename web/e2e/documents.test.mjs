// Documents against the real core: files chosen through scripted open-file
// dialogs are uploaded, found, re-filed, downloaded (bytes compared) and
// deleted, on the documents page and in the patient chart's tab; and the
// practice's categories are edited.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { missingPrerequisite, screenshotPath } from './fixture.mjs';
import { invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

/** Every byte value, then a few hundred more, so a byte changed in transit shows. */
function sampleBytes(length, seed) {
  const out = Buffer.alloc(length);
  for (let i = 0; i < length; i += 1) out[i] = i < 256 ? i : (i * 31 + seed) & 0xff;
  return out;
}

describe('documents against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let folder;
  let dialogScript;
  let patientId;
  const pageErrors = [];

  const answerOpen = (path) => writeFileSync(dialogScript, JSON.stringify([{ kind: 'open', result: path }]));
  const file = (name, bytes) => {
    const path = join(folder, name);
    writeFileSync(path, bytes);
    return path;
  };
  const message = (text) => page.locator('main [role="status"], main [role="alert"]').filter({ hasText: text }).first();

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'talvenora-docs-'));
    dialogScript = join(folder, 'answers.json');
    writeFileSync(dialogScript, '[]');
    run = await startSignedIn({ env: { TALVENORA_DIALOG_SCRIPT: dialogScript } });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    const created = await invokeInPage(page, 'create_patient', { input: { first_name: 'Ana', last_name: 'López' } });
    patientId = created.id;
  });

  after(async () => {
    await run?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
    assert.deepEqual(pageErrors, []);
  });

  it('uploads, finds, re-files, downloads and deletes on the documents page', async () => {
    const labBytes = sampleBytes(4000, 7);
    const labPath = file('blood panel.pdf', labBytes);
    await page.goto(`${run.core.origin}/documents`);
    await page.getByRole('heading', { name: 'Documents', level: 1 }).waitFor();
    await page.getByText('No documents found').waitFor();
    await page.screenshot({ path: screenshotPath('documents-empty'), fullPage: true });

    // An empty file is refused before any upload.
    await page.getByRole('button', { name: 'Add Document' }).first().click();
    const add = page.getByRole('dialog', { name: 'Add Document' });
    answerOpen(file('empty.txt', Buffer.alloc(0)));
    await add.getByRole('button', { name: 'Click to select a file' }).click();
    await message('That file is empty. Check the original and choose it again.').waitFor();
    assert.equal(await add.getByRole('button', { name: 'Add Document' }).isDisabled(), true);

    answerOpen(labPath);
    await add.getByRole('button', { name: 'Click to select a file' }).click();
    await add.getByText('blood panel.pdf').waitFor();
    await add.getByLabel('Category').selectOption('lab_results');
    await add.getByLabel('Description (optional)').fill('Fasting glucose and lipids');
    await page.screenshot({ path: screenshotPath('documents-add-dialog') });
    await add.getByRole('button', { name: 'Add Document' }).click();
    await message('Document added successfully').waitFor();
    await add.waitFor({ state: 'detached' });

    // A second document, filed in the chart's tab under the patient.
    const xrayBytes = sampleBytes(900, 3);
    answerOpen(file('molar.png', xrayBytes));
    await page.goto(`${run.core.origin}/patients/${patientId}?tab=documents`);
    await page.getByRole('heading', { name: 'Documents (0)' }).waitFor();
    await page.getByText('No documents for this patient yet.').waitFor();
    await page.getByRole('button', { name: 'Add document' }).first().click();
    const addInChart = page.getByRole('dialog', { name: 'Add document: Ana López' });
    await addInChart.getByRole('button', { name: 'Click to select a file' }).click();
    await addInChart.getByText('molar.png').waitFor();
    await addInChart.getByLabel('Category').selectOption('imaging');
    await addInChart.getByRole('button', { name: 'Add Document' }).click();
    await page.getByRole('heading', { name: 'Documents (1)' }).waitFor();
    await page.getByText('Imaging/X-Ray').waitFor();
    await page.screenshot({ path: screenshotPath('documents-chart-tab'), fullPage: true });

    // Download from the chart: the same bytes under the original name.
    const chartDownload = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download molar.png' }).click();
    const fromChart = await chartDownload;
    assert.equal(fromChart.suggestedFilename(), 'molar.png');
    const chartSaved = join(folder, 'chart-download');
    await fromChart.saveAs(chartSaved);
    assert.deepEqual(readFileSync(chartSaved), xrayBytes);

    // Back on the page: both listed; the search finds a word of a description.
    await page.goto(`${run.core.origin}/documents`);
    await page.getByText('2 documents stored').waitFor();
    const cards = page.locator('main li.card');
    assert.equal(await cards.count(), 2);
    await page.getByRole('searchbox', { name: 'Search documents' }).fill('LIPIDS');
    await page.getByText('Showing 1 of 2').waitFor();
    assert.equal(await cards.count(), 1);
    await cards.first().getByText('Patient: Not assigned').waitFor();
    await page.getByRole('searchbox', { name: 'Search documents' }).fill('');
    await page.getByLabel('Category', { exact: true }).selectOption('imaging');
    await page.getByText('Showing 1 of 2').waitFor();
    await cards.first().getByText('Patient: Ana López').waitFor();
    await page.getByLabel('Category', { exact: true }).selectOption('all');
    await page.screenshot({ path: screenshotPath('documents-list'), fullPage: true });

    // Re-filing: a blank description clears it; the file is untouched.
    await page.getByRole('button', { name: 'Edit blood panel.pdf' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit document details' });
    await edit.getByText('Only the category and description change.', { exact: false }).waitFor();
    await edit.getByLabel('Category').selectOption('referral');
    await edit.getByLabel('Description (optional)').fill('   ');
    await edit.getByRole('button', { name: 'Save' }).click();
    await message('Document details updated').waitFor();
    const stored = (await invokeInPage(page, 'get_documents', {})).find((d) => d.original_filename === 'blood panel.pdf');
    assert.equal(stored.category, 'referral');
    assert.equal(stored.description, null);

    const pageDownload = page.waitForEvent('download');
    await page.getByRole('button', { name: 'Download blood panel.pdf' }).click();
    const fromPage = await pageDownload;
    assert.equal(fromPage.suggestedFilename(), 'blood panel.pdf');
    const pageSaved = join(folder, 'page-download');
    await fromPage.saveAs(pageSaved);
    assert.deepEqual(readFileSync(pageSaved), labBytes);

    await page.getByRole('button', { name: 'Delete blood panel.pdf' }).click();
    const confirmDelete = page.getByRole('alertdialog', { name: 'Delete document' });
    await confirmDelete.getByText('Are you sure you want to delete blood panel.pdf?').waitFor();
    await confirmDelete.getByRole('button', { name: 'Delete' }).click();
    await message('Document deleted').waitFor();
    await page.getByText('1 document stored', { exact: true }).waitFor();

    // The chart's tab deletes too.
    await page.goto(`${run.core.origin}/patients/${patientId}?tab=documents`);
    await page.getByRole('button', { name: 'Delete molar.png' }).click();
    await page.getByRole('alertdialog', { name: 'Delete document' }).getByRole('button', { name: 'Delete' }).click();
    await page.getByRole('heading', { name: 'Documents (0)' }).waitFor();
    assert.deepEqual(await invokeInPage(page, 'get_documents', {}), []);
  });

  it('keeps the practice categories: duplicates refused, new ones saved', async () => {
    await page.goto(`${run.core.origin}/documents`);
    await page.getByRole('button', { name: 'Manage categories' }).click();
    const dialog = page.getByRole('dialog', { name: 'Document categories' });
    const field = dialog.getByLabel('Add a category');
    await field.fill('LAB_results');
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText('That category already exists').waitFor();
    await field.fill('Scans');
    await dialog.getByRole('button', { name: 'Add', exact: true }).click();
    await dialog.getByRole('button', { name: 'Remove Insurance' }).click();
    await page.getByRole('alertdialog', { name: 'Remove category' }).getByRole('button', { name: 'Remove' }).click();
    await page.screenshot({ path: screenshotPath('documents-categories') });
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Categories saved').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const profile = await invokeInPage(page, 'get_practice_profile', {});
    const saved = JSON.parse(profile.document_categories);
    assert.deepEqual(
      saved.map((c) => c.key ?? c.name),
      ['general', 'lab_results', 'imaging', 'prescription', 'consent', 'referral', 'Scans'],
    );
    const filter = page.getByLabel('Category', { exact: true });
    assert.deepEqual(await filter.locator('option').allTextContents(), [
      'All Categories',
      'General',
      'Lab Results',
      'Imaging/X-Ray',
      'Prescription',
      'Consent Form',
      'Referral',
      'Scans',
    ]);
  });
  it('shows the page and its dialogs in Spanish', async () => {
    await invokeInPage(page, 'upload_document', {
      input: { patient_id: patientId, record_id: null, appointment_id: null, original_filename: 'consentimiento.pdf',
        file_data: [37, 80, 68, 70], mime_type: null, category: 'consent', description: 'Firmado' },
    });
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.goto(`${run.core.origin}/documents`);
    await page.getByRole('heading', { name: 'Documentos', level: 1 }).waitFor();
    await page.getByText('1 documento guardado', { exact: true }).waitFor();
    await page.locator('main li.card').getByText('Consentimiento', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Editar consentimiento.pdf' }).click();
    await page.getByRole('dialog', { name: 'Editar datos del documento' }).waitFor();
    await page.screenshot({ path: screenshotPath('documents-es-edit') });
    await page.keyboard.press('Escape');
    await page.goto(`${run.core.origin}/patients/${patientId}?tab=documents`);
    await page.getByRole('heading', { name: 'Documentos (1)' }).waitFor();
    await page.getByRole('button', { name: 'Agregar documento' }).first().click();
    await page.getByRole('dialog', { name: 'Agregar documento: Ana López' }).waitFor();
    await page.screenshot({ path: screenshotPath('documents-es-chart-add'), fullPage: true });
    const text = await page.locator('body').innerText();
    for (const english of ['Add document', 'Click to select a file', 'Description (optional)', 'Download', 'Category']) {
      assert.equal(text.includes(english), false, `"${english}" is left in English`);
    }
    await page.keyboard.press('Escape');
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });
  it('stores a file of exactly 100 MiB, refuses one byte more before any upload, and downloads it whole', async () => {
    const limit = 104_857_600;
    const big = Buffer.alloc(limit, 0xff);
    big[0] = 1;
    big[limit - 1] = 2;
    await page.goto(`${run.core.origin}/documents`);
    await page.getByRole('heading', { name: 'Documents', level: 1 }).waitFor();
    const before = (await invokeInPage(page, 'get_documents', {})).length;

    await page.getByRole('button', { name: 'Add Document' }).first().click();
    const add = page.getByRole('dialog', { name: 'Add Document' });
    answerOpen(file('too-big.bin', Buffer.concat([big, Buffer.from([0])])));
    await add.getByRole('button', { name: 'Click to select a file' }).click();
    await message('That file is larger than the 100 MB limit. Choose a smaller file.').waitFor();

    answerOpen(file('largest.bin', big));
    let started = Date.now();
    await add.getByRole('button', { name: 'Click to select a file' }).click();
    await add.getByText('largest.bin').waitFor({ timeout: 120_000 });
    const pickMs = Date.now() - started;
    started = Date.now();
    await add.getByRole('button', { name: 'Add Document' }).click();
    await message('Document added successfully').waitFor({ timeout: 180_000 });
    const uploadMs = Date.now() - started;
    const docs = await invokeInPage(page, 'get_documents', {});
    assert.equal(docs.length, before + 1);
    const stored = docs.find((d) => d.original_filename === 'largest.bin');
    assert.equal(stored.file_size, limit);

    // And back out: the same 100 MiB under the original name.
    await page.reload();
    await page.getByRole('heading', { name: 'Documents', level: 1 }).waitFor();
    const bigDownload = page.waitForEvent('download', { timeout: 180_000 });
    started = Date.now();
    await page.getByRole('button', { name: 'Download largest.bin' }).click();
    const fromPage = await bigDownload;
    await fromPage.path();
    const downloadMs = Date.now() - started;
    // Reported, not judged: the machine's load decides these.
    console.log(`100 MiB through the Documents page: file read ${pickMs} ms, upload ${uploadMs} ms, download ${downloadMs} ms`);
    assert.equal(fromPage.suggestedFilename(), 'largest.bin');
    const saved = join(folder, 'largest-download');
    await fromPage.saveAs(saved);
    assert.ok(readFileSync(saved).equals(big), 'the downloaded file holds the stored bytes');
  });

  it('shows a long document name whole on hover and on focus', async () => {
    const long = 'Informe de laboratorio completo con hemograma y perfil lipídico de marzo.pdf';
    await invokeInPage(page, 'upload_document', {
      input: { patient_id: patientId, record_id: null, appointment_id: null, original_filename: long,
        file_data: [37, 80, 68, 70], mime_type: null, category: 'lab_results', description: null },
    });
    await page.goto(`${run.core.origin}/documents`);
    const card = page.locator('main li.card').filter({ has: page.getByRole('button', { name: `Download ${long}` }) });
    const name = card.getByText(long, { exact: true });
    await name.waitFor();
    const cut = () => name.evaluate((el) => el.scrollWidth > el.clientWidth);
    await page.mouse.move(0, 0);
    assert.equal(await cut(), true, 'the name is not cut at rest; the check shows nothing');
    await card.hover();
    assert.equal(await cut(), false, 'hovering the card does not show the whole name');
    await page.screenshot({ path: screenshotPath('documents-long-name-hover') });
    await page.mouse.move(0, 0);
    await card.getByRole('button', { name: `Download ${long}` }).focus();
    assert.equal(await cut(), false, 'focusing the card does not show the whole name');
    await page.getByRole('button', { name: `Download ${long}` }).blur();
    assert.equal(await cut(), true);
  });

  it('stops a large upload on request: no row and no stored bytes are left', async () => {
    const size = 100 * 1024 * 1024;
    const bytes = Buffer.alloc(size, 0x5a);
    bytes[0] = 9;
    const storeSize = () => {
      let total = 0;
      const walk = (dir) => {
        for (const entry of readdirSync(dir, { withFileTypes: true })) {
          const path = join(dir, entry.name);
          if (entry.isDirectory()) walk(path);
          else if (entry.name.startsWith('attachments.db')) total += statSync(path).size;
        }
      };
      walk(run.core.root);
      return total;
    };
    const before = await invokeInPage(page, 'get_documents', {});
    const storeBefore = storeSize();
    await page.goto(`${run.core.origin}/documents`);
    await page.getByRole('heading', { name: 'Documents', level: 1 }).waitFor();
    await page.getByRole('button', { name: 'Add Document' }).first().click();
    const add = page.getByRole('dialog', { name: 'Add Document' });
    answerOpen(file('stopped.bin', bytes));
    await add.getByRole('button', { name: 'Click to select a file' }).click();
    await add.getByText('stopped.bin').waitFor({ timeout: 120_000 });
    // Slowed down, as over a busy machine, so that the upload is still on its way when stopped.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false,
      latency: 0,
      downloadThroughput: -1,
      uploadThroughput: 8 * 1024 * 1024,
    });
    await add.getByRole('button', { name: 'Add Document' }).click();
    const bar = add.getByRole('progressbar');
    await bar.waitFor();
    await page.waitForFunction(() => Number(document.querySelector('[role="progressbar"]')?.getAttribute('aria-valuenow')) > 0, null, {
      timeout: 60_000,
    });
    await page.screenshot({ path: screenshotPath('documents-upload-progress') });
    await add.getByRole('button', { name: 'Stop upload' }).click();
    await message('Upload stopped. Nothing was stored.').waitFor();
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 });
    await cdp.detach();
    // The dialog keeps the chosen file for another try.
    await add.getByText('stopped.bin').waitFor();
    await page.screenshot({ path: screenshotPath('documents-upload-stopped') });
    await page.keyboard.press('Escape');

    const after = await invokeInPage(page, 'get_documents', {});
    assert.equal(after.length, before.length);
    assert.equal(after.some((d) => d.original_filename === 'stopped.bin'), false);
    // The store file did not take the 100 MiB.
    assert.ok(storeSize() - storeBefore < 10 * 1024 * 1024, `the store grew by ${storeSize() - storeBefore} bytes`);
  });
});
