// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import { ImageFileError } from '../../lib/imageFile';
import type { AcquisitionFile, DentalImage, LabCase } from './dental.service';
import {
  addMeasurePoint,
  calibration,
  deleteImageMessage,
  filesToOffer,
  importKey,
  lengthText,
  moveCursor,
  mountTemplate,
  pixelLength,
  placeImages,
  rememberImported,
  screenToImage,
  stepZoom,
  storeImageInput,
} from './imaging';
import { defaultNextDue, deleteLabCaseMessage, statusChangeInput } from './labRecall';
import { stubPictureDecoding, type PictureStub } from './pictureStub.testing';
import { BUILTIN_IMAGE_TYPES, imageTypeLabel, isDiagnosticType, parseImageTypes, thumbnailFromBlob } from '../../lib/dental/toothNames';

const en = translatorFor('en');
const es = translatorFor('es');

describe('imaging-type list', () => {
  it.each([
    ['[]', 0],
    ['{}', 6],
    ['oops', 6],
    ['', 6],
    [null, 6],
    ['[{"name":"CBCT"},{"key":""},7,{"key":"bitewing","diagnostic":1}]', 2],
  ])('%j gives %i types', (stored, count) => {
    expect(parseImageTypes(stored)).toHaveLength(count);
  });

  it('keeps only a true diagnostic flag and drops empty texts', () => {
    expect(parseImageTypes('[{"name":"CBCT","diagnostic":true},{"key":"bitewing","name":"","diagnostic":1}]')).toEqual([
      { key: null, name: 'CBCT', diagnostic: true },
      { key: 'bitewing', name: null, diagnostic: false },
    ]);
    // The value the profile state already parsed reads the same way.
    expect(parseImageTypes([{ key: 'panoramic', diagnostic: true }])).toEqual([{ key: 'panoramic', name: null, diagnostic: true }]);
  });

  it('labels built-in keys by language, named types by name, anything else as written', () => {
    const types = parseImageTypes('[{"key":"bitewing"},{"name":"CBCT slice"}]');
    expect(imageTypeLabel('bitewing', types, en)).toBe('Bitewing');
    expect(imageTypeLabel('bitewing', types, es)).toBe('Aleta de mordida');
    expect(imageTypeLabel('CBCT slice', types, en)).toBe('CBCT slice');
    expect(imageTypeLabel('panoramic', types, en)).toBe('Panoramic');
    expect(imageTypeLabel('ceph', types, en)).toBe('ceph');
  });

  it('knows which types are diagnostic', () => {
    const types = parseImageTypes('[{"name":"CBCT","diagnostic":true},{"key":"bitewing","diagnostic":false}]');
    expect(isDiagnosticType('CBCT', types)).toBe(true);
    expect(isDiagnosticType('bitewing', types)).toBe(false);
    expect(isDiagnosticType('periapical', types)).toBe(true);
    expect(isDiagnosticType('intraoral_photo', BUILTIN_IMAGE_TYPES)).toBe(false);
  });
});

describe('thumbnail maker', () => {
  let stub: PictureStub;
  beforeEach(() => {
    stub = stubPictureDecoding();
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    [4000, 1000, 160, 40],
    [1000, 4000, 40, 160],
    [100, 50, 100, 50],
    [5000, 1, 160, 1],
  ])('a %i x %i picture gives a %i x %i JPEG at 0.8', async (w, h, tw, th) => {
    stub.natural = { width: w, height: h };
    const original = new Blob(['ORIG'], { type: 'image/png' });
    const made = await thumbnailFromBlob(original, 'image/png');
    expect(stub.encoded).toEqual([[tw, th, 'image/jpeg', 0.8]]);
    expect(made).toEqual({ original, thumbB64: 'VEhVTUI=', mime: 'image/png', width: w, height: h });
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:image/png');
  });

  it('reports a picture the web view cannot decode, or a canvas without 2-D drawing, as unreadable', async () => {
    await expect(thumbnailFromBlob(new Blob(['x'], { type: 'image/broken' }), 'image/png')).rejects.toMatchObject({ code: 'UNREADABLE' });
    stub.context = null;
    const failure = await thumbnailFromBlob(new Blob(['x'], { type: 'image/png' }), 'image/png').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ImageFileError);
    expect((failure as ImageFileError).code).toBe('UNREADABLE');
  });
});

let serial = 0;
function image(type: string, teeth: string | null, capturedAt = '2030-01-01 10:00:00', extra: Partial<DentalImage> = {}): DentalImage {
  serial += 1;
  return {
    id: `img${serial}`, patient_id: 'p', appointment_id: null, tooth_fdi_list: teeth, image_type: type, is_diagnostic: 1,
    captured_at: capturedAt, width: 10, height: 10, mime_type: 'image/png', byte_size: 1, sha256: null, attachment_id: 'a',
    note: null, thumbnail_b64: null, ...extra,
  };
}

describe('mount placement', () => {
  it('puts a periapical of 36, 37 in the FMX lower left molars and leaves it out of the bitewing series', () => {
    const pa = image('periapical', '36, 37');
    expect(placeImages([pa], mountTemplate('fmx')).slots.get('llMolar')).toEqual([pa]);
    const bitewing = placeImages([pa], mountTemplate('bitewing'));
    expect(bitewing.unplaced).toEqual([pa]);
    expect([...bitewing.slots.values()].every((list) => list.length === 0)).toBe(true);
  });

  it('orders a slot newest first and leaves images without a matching tooth or type unplaced', () => {
    const older = image('bitewing', '16', '2030-01-01 09:00:00');
    const newer = image('bitewing', 'teeth 16 and 46', '2030-03-01 09:00:00');
    const photo = image('intraoral_photo', '16');
    const noTeeth = image('bitewing', null);
    const placed = placeImages([older, newer, photo, noTeeth], mountTemplate('bitewing'));
    expect(placed.slots.get('bwRightMolar')).toEqual([newer, older]);
    expect(placed.unplaced).toEqual([photo, noTeeth]);
  });
});

describe('acquisition memory', () => {
  const file = (path: string, modified: number): AcquisitionFile => ({ file_name: path.split('/').pop()!, path, size_bytes: 1, modified_ms: modified });
  beforeEach(() => localStorage.clear());

  it('offers a file rewritten in place again and keeps folders apart', () => {
    rememberImported('/acq', [importKey(file('/acq/a.jpg', 1)), importKey(file('/acq/b.jpg', 1))]);
    const scan = [file('/acq/a.jpg', 1), file('/acq/b.jpg', 2), file('/acq/c.jpg', 1)];
    expect(filesToOffer(scan, '/acq', true).map((f) => f.path)).toEqual(['/acq/b.jpg', '/acq/c.jpg']);
    expect(filesToOffer(scan, '/acq', false)).toHaveLength(3);
    expect(filesToOffer(scan, '/other', true)).toHaveLength(3);
  });

  it('counts unreadable memory as empty', () => {
    localStorage.setItem('talvenora.acqImported./acq', '{"not":"a list"');
    expect(filesToOffer([file('/acq/a.jpg', 1)], '/acq', true)).toHaveLength(1);
    rememberImported('/acq', ['/acq/a.jpg|1']);
    expect(JSON.parse(localStorage.getItem('talvenora.acqImported./acq')!)).toEqual(['/acq/a.jpg|1']);
  });
});

describe('delete questions', () => {
  it.each([
    [{ case_type: 'crown', lab_vendor: 'Acme Lab' }, 'Delete the crown case sent to Acme Lab? Its dates and status go with it.'],
    [{ case_type: 'aligner', lab_vendor: null }, 'Delete the aligner case? Its dates and status go with it.'],
    [{ case_type: 'other', lab_vendor: 'Acme Lab' }, 'Delete this lab case sent to Acme Lab? Its dates and status go with it.'],
    [{ case_type: 'veneer', lab_vendor: '' }, 'Delete this lab case? Its dates and status go with it.'],
  ])('lab case %j', (labCase, text) => {
    expect(deleteLabCaseMessage(labCase, en, 'en-US')).toBe(text);
  });

  it('lower-cases the case type in Spanish', () => {
    expect(deleteLabCaseMessage({ case_type: 'denture', lab_vendor: 'Dentalab' }, es, 'es-MX')).toBe(
      '¿Eliminar el caso de prótesis removible enviado a Dentalab? Sus fechas y su estado se eliminan con él.',
    );
  });

  it.each([
    ['other', 'Delete this image taken 2030-05-01? The image file is removed with it and cannot be recovered here.'],
    ['', 'Delete this image taken 2030-05-01? The image file is removed with it and cannot be recovered here.'],
    ['panoramic', 'Delete this image (Panoramic) taken 2030-05-01? The image file is removed with it and cannot be recovered here.'],
  ])('image of type %j', (type, text) => {
    expect(deleteImageMessage({ image_type: type, captured_at: '2030-05-01 09:30:12' }, BUILTIN_IMAGE_TYPES, en)).toBe(text);
  });
});

describe('lab cases and recalls', () => {
  it('gives the last day of February as the due date six months after August 31', () => {
    expect(defaultNextDue(6, new Date(2030, 7, 31))).toBe('2031-02-28');
    expect(defaultNextDue(6, new Date(2031, 7, 31))).toBe('2032-02-29');
    expect(defaultNextDue(3, new Date(2030, 0, 15))).toBe('2030-04-15');
  });

  it('changes a status with every field of the loaded case, so nothing is cleared', () => {
    const loaded: LabCase = {
      id: 'c1', patient_id: 'p', appointment_id: 'a1', case_type: 'crown', lab_vendor: 'Acme', sent_at: '2030-01-02',
      due_at: '2030-01-20', received_at: null, status: 'sent', cost: 300, note: 'shade A2',
    };
    expect(statusChangeInput(loaded, 'received')).toEqual({ ...loaded, status: 'received' });
  });
});

describe('store input', () => {
  it('trims the teeth, sends the type flag and takes the format after the last dot', () => {
    const made = { thumbB64: 'BB==', mime: 'image/jpeg', width: 40, height: 20 };
    expect(storeImageInput('p', 'bitewing', '  16, 17 ', true, made, 'scan.2030.JPG')).toEqual({
      patient_id: 'p', image_type: 'bitewing', tooth_fdi_list: '16, 17', is_diagnostic: true, mime_type: 'image/jpeg',
      original_format: 'JPG', width: 40, height: 20, thumbnail_b64: 'BB==',
    });
    expect(storeImageInput('p', 'other', '  ', false, made, 'noext')).toMatchObject({ tooth_fdi_list: null, original_format: '' });
  });
});

describe('radiograph viewer geometry', () => {
  it('steps the zoom by a quarter within 0.25 and 8', () => {
    expect(stepZoom(1, 1)).toBe(1.25);
    expect(stepZoom(0.25, -1)).toBe(0.25);
    expect(stepZoom(8, 1)).toBe(8);
  });

  it('maps screen points to image pixels whatever the zoom and rotation', () => {
    // A 1000 x 500 image laid out at 500 x 250, centred at (400, 300).
    const base = { centre: { x: 400, y: 300 }, layoutWidth: 500, layoutHeight: 250 };
    expect(screenToImage({ x: 400, y: 300 }, { ...base, zoom: 1, rotation: 0 }, 1000, 500)).toEqual({ x: 500, y: 250 });
    expect(screenToImage({ x: 650, y: 425 }, { ...base, zoom: 1, rotation: 0 }, 1000, 500)).toEqual({ x: 1000, y: 500 });
    const zoomed = screenToImage({ x: 650, y: 300 }, { ...base, zoom: 2, rotation: 0 }, 1000, 500);
    expect(zoomed).toEqual({ x: 750, y: 250 });
    // Rotated 90 degrees clockwise, a point below the centre lies to the image's right.
    const turned = screenToImage({ x: 400, y: 425 }, { ...base, zoom: 1, rotation: 90 }, 1000, 500);
    expect(turned.x).toBeCloseTo(750);
    expect(turned.y).toBeCloseTo(250);
  });

  it('starts anew after two points and reads 500 px as 20.0 mm once 250 px is calibrated as 10 mm', () => {
    let points = addMeasurePoint([], { x: 0, y: 0 });
    points = addMeasurePoint(points, { x: 250, y: 0 });
    const perMm = calibration(pixelLength(points), 10);
    expect(perMm).toBe(25);
    points = addMeasurePoint(points, { x: 100, y: 100 });
    expect(points).toEqual([{ x: 100, y: 100 }]);
    points = addMeasurePoint(points, { x: 400, y: 500 });
    expect(lengthText(pixelLength(points), perMm, en)).toBe('20.0 mm');
    expect(lengthText(pixelLength(points), null, en)).toBe('500 px');
    expect(lengthText(null, perMm, en)).toBe('-');
    expect(calibration(250, 0)).toBeNull();
    expect(calibration(250, Number('x'))).toBeNull();
  });

  it('moves the keyboard cursor in thousandths of the width and keeps it inside', () => {
    expect(moveCursor({ x: 500, y: 100 }, 'ArrowRight', false, 1000, 200)).toEqual({ x: 502, y: 100 });
    expect(moveCursor({ x: 500, y: 100 }, 'ArrowUp', true, 1000, 200)).toEqual({ x: 500, y: 80 });
    expect(moveCursor({ x: 5, y: 100 }, 'ArrowLeft', true, 1000, 200)).toEqual({ x: 0, y: 100 });
    expect(moveCursor({ x: 5, y: 100 }, 'Enter', false, 1000, 200)).toBeNull();
  });
});
