// The odontogram page's lab, recall and imaging sections and the Dental tab of
// the settings against the real core: operatories, tooth numbering and
// imaging types; a lab case's status change that keeps its cost; a recall;
// a picture added from a file, measured in the viewer, radiographs imported
// from the acquisition folder, placed in a mount and deleted.

import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { dismissNotices, missingPrerequisite, screenshotPath } from './fixture.mjs';
import { PRACTICE, invokeInPage, missingFakeCloud, startSignedIn } from './signedIn.mjs';

const skip = missingPrerequisite() ?? missingFakeCloud();

/** A picture drawn with the browser's own canvas, as the bytes of the given type. */
async function drawPicture(page, { width, height, type, shade }) {
  const base64 = await page.evaluate(
    ({ width, height, type, shade }) => {
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const g = canvas.getContext('2d');
      const gradient = g.createLinearGradient(0, 0, width, height);
      gradient.addColorStop(0, '#111111');
      gradient.addColorStop(1, shade);
      g.fillStyle = gradient;
      g.fillRect(0, 0, width, height);
      g.fillStyle = '#f5f5f5';
      for (let i = 0; i < 4; i += 1) g.fillRect(width * (0.12 + i * 0.2), height * 0.2, width * 0.12, height * 0.6);
      return canvas.toDataURL(type, 0.9).split(',')[1];
    },
    { width, height, type, shade },
  );
  return Buffer.from(base64, 'base64');
}

describe('dental lab, recall and imaging against the core', { skip: skip ?? false }, () => {
  let run;
  let page;
  let patientId;
  let acquisition;
  const pageErrors = [];

  before(async () => {
    const answers = join(mkdtempSync(join(tmpdir(), 'talvenora-dialogs-')), 'answers.json');
    writeFileSync(answers, '[]');
    run = await startSignedIn({ env: { TALVENORA_DIALOG_SCRIPT: answers } });
    page = run.page;
    page.on('pageerror', (error) => pageErrors.push(error.message));
    acquisition = join(run.core.root, 'acquisition');
    mkdirSync(acquisition, { recursive: true });
    // The acquisition folder is one the person chose in the folder dialog.
    writeFileSync(answers, JSON.stringify([{ kind: 'open', result: acquisition }]));
    await invokeInPage(page, 'plugin:dialog|open', { options: { directory: true } });
    await invokeInPage(page, 'save_branding', { branding: { practice_name: PRACTICE, acquisition_folder: ` ${acquisition} ` } });
    await invokeInPage(page, 'save_practice_profile', { specialties: ['dental'], toothNumbering: 'fdi' });
    await invokeInPage(page, 'set_member_specialty', { userId: run.cloud.accountId, specialties: ['dental'] });
    await invokeInPage(page, 'create_sample_data', {});
    for (const patient of await invokeInPage(page, 'get_all_patients', {})) {
      if ((await invokeInPage(page, 'get_lab_cases', { patientId: patient.id })).length > 0) patientId = patient.id;
    }
    assert.ok(patientId, 'the sample data hold a patient with a lab case');
    await page.reload();
    await page.getByRole('complementary', { name: 'Main navigation' }).waitFor({ timeout: 20_000 });
  });

  after(async () => {
    await run?.stop();
  });

  const toast = (text) => page.getByRole('region', { name: 'Notifications' }).getByText(text, { exact: true });
  const region = (name) => page.getByRole('region', { name, exact: true });
  const dismissToasts = () => dismissNotices(page);

  it('adds an operatory, switches to Universal numbering and saves a new imaging type', async () => {
    await page.goto(new URL('/settings?tab=dental', page.url()).href);
    const operatories = region('Operatories');
    await operatories.getByText('No operatories yet.').waitFor({ timeout: 15_000 });
    await operatories.getByRole('textbox', { name: 'Operatory name' }).fill('Chair 1');
    await operatories.getByRole('textbox', { name: 'Operatory name' }).press('Enter');
    await toast('Operatory added').waitFor();
    await operatories.getByText('Chair 1', { exact: true }).waitFor();

    await page.getByRole('radio', { name: /Universal/ }).click();
    await toast('Tooth numbering updated').waitFor();
    assert.equal(await page.getByRole('radio', { name: /Universal/ }).getAttribute('aria-checked'), 'true');

    const types = region('Imaging types');
    await types.getByRole('textbox', { name: 'Add a type' }).fill('Panoramic');
    await types.getByRole('button', { name: 'Add', exact: true }).click();
    await toast('That imaging type already exists').waitFor();
    await types.getByRole('textbox', { name: 'Add a type' }).fill('CBCT slice');
    await types.getByRole('checkbox', { name: 'Keep original quality (radiograph)' }).check();
    await types.getByRole('button', { name: 'Add', exact: true }).click();
    await types.getByText('CBCT slice').waitFor();
    await dismissToasts();
    await page.screenshot({ path: screenshotPath('dental-settings'), fullPage: true });
    await types.getByRole('button', { name: 'Save', exact: true }).click();
    await toast('Imaging types saved').waitFor();

    const profile = await invokeInPage(page, 'get_practice_profile', {});
    assert.equal(profile.tooth_numbering, 'universal');
    const saved = JSON.parse(profile.dental_image_types);
    assert.deepEqual(saved.at(-1), { key: null, name: 'CBCT slice', diagnostic: true });
    const rooms = await invokeInPage(page, 'list_operatories', {});
    assert.deepEqual(rooms.map((r) => [r.name, r.sort_order]), [['Chair 1', 0]]);
    await dismissToasts();
  });

  it('shows tooth 16 as 3 and keeps the sample lab case cost when its status changes', async () => {
    await page.goto(new URL(`/odontogram?patient=${patientId}`, page.url()).href);
    const sixteen = region('Odontogram').locator('button[data-tooth="16"]');
    await sixteen.waitFor({ timeout: 15_000 });
    assert.match(await sixteen.getAttribute('aria-label'), /^Tooth 3 - Upper right first molar/);
    assert.match(await sixteen.innerText(), /\b3\b/);

    const lab = region('Lab & recall');
    const status = lab.getByRole('combobox', { name: 'Status: Crown · Sample Lab' });
    await status.selectOption('received');
    let cases = [];
    for (let tries = 0; tries < 50; tries += 1) {
      cases = await invokeInPage(page, 'get_lab_cases', { patientId });
      if (cases[0]?.status === 'received') break;
      await page.waitForTimeout(100);
    }
    assert.equal(cases.length, 1);
    assert.equal(cases[0].status, 'received');
    assert.equal(cases[0].cost, 300);
    assert.equal(cases[0].lab_vendor, 'Sample Lab');
  });

  it('schedules a recall', async () => {
    const recall = page.getByRole('region', { name: 'Recall', exact: true });
    await recall.getByLabel('Recall type').selectOption('exam');
    await recall.getByLabel('Interval (months)').selectOption('12');
    await recall.getByLabel('Next due').fill('2031-03-15');
    await recall.getByRole('button', { name: 'Add', exact: true }).click();
    await toast('Recall scheduled').waitFor();
    await recall.getByText('Exam · 03/15/2031').waitFor();
    const rows = await invokeInPage(page, 'get_patient_recare', { patientId });
    assert.ok(rows.some((r) => r.recare_type === 'exam' && r.interval_months === 12 && r.next_due_at.startsWith('2031-03-15')));
    await region('Lab & recall').screenshot({ path: screenshotPath('dental-lab-recall') });
    await dismissToasts();
  });

  let png;
  it('adds a PNG and shows its thumbnail', async () => {
    const imaging = region('Imaging');
    await imaging.getByText('No images yet.').waitFor();
    await imaging.getByLabel('Teeth (FDI, optional)').fill('16');
    png = await drawPicture(page, { width: 1000, height: 500, type: 'image/png', shade: '#9ca3af' });
    await imaging.getByTestId('dental-image-file').setInputFiles({ name: 'pa-16.png', mimeType: 'image/png', buffer: png });
    await toast('Image added to the chart').waitFor();
    const card = imaging.getByRole('button', { name: /^Open image: Periapical, / });
    const thumbnail = card.locator('img');
    await thumbnail.waitFor();
    const size = await thumbnail.evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [160, 80]);
    const [row] = await invokeInPage(page, 'get_dental_images', { patientId });
    assert.equal(row.width, 1000);
    assert.equal(row.height, 500);
    assert.equal(row.mime_type, 'image/png');
    assert.equal(row.byte_size, png.length);
    assert.equal(row.tooth_fdi_list, '16');
    await imaging.screenshot({ path: screenshotPath('dental-imaging-gallery') });
    await dismissToasts();
  });

  it('calibrates 250 px as 10 mm and reads a 500 px line as 20.0 mm', async () => {
    // The original comes back whole on the raw road, and the viewer shows it
    // from an object URL of those bytes (the page may not fetch blob: URLs
    // itself: its content policy allows them only as images). That the bytes
    // are the stored ones is shown through the bridge in the core's tests.
    const answered = page.waitForResponse((r) => r.url().includes('/ipc/get_dental_image_original'));
    await region('Imaging').getByRole('button', { name: /^Open image: Periapical, / }).click();
    const response = await answered;
    assert.equal(response.headers()['content-type'], 'application/octet-stream');
    assert.equal(Number(response.headers()['content-length']), png.length, 'the whole original is sent to the viewer');
    const viewer = page.getByRole('dialog', { name: 'Radiograph viewer' });
    await viewer.waitFor();
    const shown = viewer.locator('img').first();
    assert.match(await shown.getAttribute('src'), /^blob:/);
    await page.waitForFunction(() => {
      const img = document.querySelector('[role="dialog"] img');
      return img instanceof HTMLImageElement && img.complete && img.naturalWidth === 1000;
    });
    await viewer.getByRole('button', { name: 'Measure' }).click();
    const overlay = viewer.getByRole('application', { name: /^Measure: arrow keys/ });
    await overlay.focus();
    await page.keyboard.press('Enter');
    for (let i = 0; i < 12; i += 1) await page.keyboard.press('Shift+ArrowRight');
    for (let i = 0; i < 5; i += 1) await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    const length = viewer.getByTestId('measured-length');
    assert.equal(await length.innerText(), '250 px');
    await viewer.getByText('Not calibrated - showing pixels').waitFor();
    await viewer.getByLabel('Real length (mm)').fill('10');
    await viewer.getByRole('button', { name: 'Calibrate' }).click();
    assert.equal(await length.innerText(), '10.0 mm');

    await overlay.focus();
    await page.keyboard.press('Enter');
    for (let i = 0; i < 25; i += 1) await page.keyboard.press('Shift+ArrowLeft');
    await page.keyboard.press('Enter');
    assert.equal(await length.innerText(), '20.0 mm');
    // Zooming changes nothing that is measured.
    await viewer.getByRole('button', { name: 'Zoom in' }).click();
    assert.equal(await length.innerText(), '20.0 mm');
    await page.screenshot({ path: screenshotPath('dental-viewer-measure') });
    await page.keyboard.press('Escape');
    assert.equal(await length.innerText(), '-');
    await viewer.getByRole('button', { name: 'Close' }).click();
    await viewer.waitFor({ state: 'detached' });
  });

  it('imports two JPEGs from the acquisition folder and offers nothing new on the rescan', async () => {
    for (const [name, shade] of [
      ['bw-right-1.jpg', '#6b7280'],
      ['bw-right-2.jpg', '#d1d5db'],
    ]) {
      writeFileSync(join(acquisition, name), await drawPicture(page, { width: 640, height: 480, type: 'image/jpeg', shade }));
    }
    const imaging = region('Imaging');
    await imaging.getByLabel('Image type').selectOption('bitewing');
    await imaging.getByLabel('Teeth (FDI, optional)').fill('16, 46');
    await imaging.getByRole('button', { name: 'Import from acquisition folder' }).click();
    const panel = imaging.getByRole('region', { name: 'Acquisition folder' });
    await panel.getByText('bw-right-1.jpg').waitFor();
    await panel.getByText(acquisition, { exact: true }).waitFor();
    await panel.getByRole('checkbox', { name: /bw-right-1\.jpg/ }).check();
    await panel.getByRole('checkbox', { name: /bw-right-2\.jpg/ }).check();
    await panel.screenshot({ path: screenshotPath('dental-acquisition') });
    await panel.getByRole('button', { name: 'Import selected (2)' }).click();
    await toast('Imported 2 images from the acquisition folder.').waitFor({ timeout: 20_000 });
    await panel.getByText('No new images in the acquisition folder.').waitFor();
    const rows = await invokeInPage(page, 'get_dental_images', { patientId });
    const bitewings = rows.filter((r) => r.image_type === 'bitewing');
    assert.equal(bitewings.length, 2);
    assert.ok(bitewings.every((r) => r.mime_type === 'image/jpeg' && r.width === 640 && r.height === 480 && r.tooth_fdi_list === '16, 46'));

    await panel.getByRole('checkbox', { name: 'Only new since last import' }).uncheck();
    await panel.getByText('bw-right-2.jpg').waitFor();
    await panel.getByRole('button', { name: 'Close' }).click();
    await dismissToasts();
  });

  it('places the newer bitewing in the mount with +1 for the older one', async () => {
    const imaging = region('Imaging');
    await imaging.getByRole('button', { name: 'Mount', exact: true }).click();
    const slot = imaging.getByRole('button', { name: 'Right molar bitewing, 1 older radiograph in this position' });
    await slot.waitFor();
    assert.equal(await slot.getByText('+1').count(), 1);
    await imaging.getByText('Not placed (1)').waitFor();
    await imaging.getByLabel('Mount type').selectOption('fmx');
    await imaging.getByRole('button', { name: 'Upper right molars', exact: true }).waitFor();
    await imaging.screenshot({ path: screenshotPath('dental-mount-fmx') });
    await imaging.getByLabel('Mount type').selectOption('bitewing');
    await imaging.screenshot({ path: screenshotPath('dental-mount') });
  });

  it('deletes an image after asking', async () => {
    const imaging = region('Imaging');
    await imaging.getByRole('button', { name: 'Gallery', exact: true }).click();
    await imaging.getByRole('button', { name: /^Delete Periapical, / }).click();
    const dialog = page.getByRole('alertdialog');
    await dialog.getByText(/^Delete this image \(Periapical\) taken \d{4}-\d{2}-\d{2}\?/).waitFor();
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await toast('Image deleted').waitFor();
    await imaging.getByRole('button', { name: /^Open image: Periapical/ }).waitFor({ state: 'detached' });
    const rows = await invokeInPage(page, 'get_dental_images', { patientId });
    assert.deepEqual(rows.map((r) => r.image_type), ['bitewing', 'bitewing']);
    await dismissToasts();
  });

  it('shows the sections in Spanish', async () => {
    await page.evaluate(() => localStorage.setItem('language', 'es'));
    await page.reload();
    await page.getByRole('region', { name: 'Laboratorio y revisiones' }).waitFor({ timeout: 20_000 });
    await page.getByRole('list', { name: 'Imágenes' }).getByText('Aleta de mordida').first().waitFor();
    await page.getByRole('region', { name: 'Laboratorio y revisiones' }).screenshot({ path: screenshotPath('dental-lab-recall-es') });
    await page.getByRole('region', { name: 'Imágenes', exact: true }).screenshot({ path: screenshotPath('dental-imaging-es') });
    await page.evaluate(() => localStorage.setItem('language', 'en'));
  });

  it('raised no uncaught page errors', () => {
    assert.deepEqual(pageErrors, []);
  });
});
