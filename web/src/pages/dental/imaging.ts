// The imaging section's rules: radiograph mounts and where an image goes in
// them, the memory of files already imported from the acquisition folder,
// the delete question, and the radiograph viewer's geometry.

import { fillPlaceholders, type Translate } from '../../i18n/lookup';
import { readStored, writeStored } from '../../lib/storage';
import type { AcquisitionFile, DentalImage } from './dental.service';
import { imageTypeLabel, type ImageTypeEntry } from '../../lib/dental/toothNames';

export const IMAGE_PAGE_SIZE = 24;

// ---- Mounts ----

export type MountSlot = { id: string; row: number; column: number; teeth: readonly number[]; accepts: readonly string[] };
export type MountTemplate = { id: 'bitewing' | 'fmx'; columns: number; rows: number; slots: readonly MountSlot[] };

const BW_TEETH: Record<string, number[]> = {
  bwRightMolar: [16, 17, 18, 46, 47, 48],
  bwRightPremolar: [14, 15, 44, 45],
  bwLeftPremolar: [24, 25, 34, 35],
  bwLeftMolar: [26, 27, 28, 36, 37, 38],
};
const bitewingSlot = (id: string, row: number, column: number): MountSlot => ({ id, row, column, teeth: BW_TEETH[id], accepts: ['bitewing'] });
const periapicalSlot = (id: string, row: number, column: number, teeth: number[]): MountSlot => ({
  id,
  row,
  column,
  teeth,
  accepts: ['periapical'],
});

export const MOUNT_TEMPLATES: readonly MountTemplate[] = [
  {
    id: 'bitewing',
    columns: 4,
    rows: 1,
    slots: [bitewingSlot('bwRightMolar', 1, 1), bitewingSlot('bwRightPremolar', 1, 2), bitewingSlot('bwLeftPremolar', 1, 3), bitewingSlot('bwLeftMolar', 1, 4)],
  },
  {
    id: 'fmx',
    columns: 7,
    rows: 3,
    slots: [
      periapicalSlot('urMolar', 1, 1, [16, 17, 18]),
      periapicalSlot('urPremolar', 1, 2, [14, 15]),
      periapicalSlot('urCanine', 1, 3, [12, 13]),
      periapicalSlot('uAnterior', 1, 4, [11, 21]),
      periapicalSlot('ulCanine', 1, 5, [22, 23]),
      periapicalSlot('ulPremolar', 1, 6, [24, 25]),
      periapicalSlot('ulMolar', 1, 7, [26, 27, 28]),
      bitewingSlot('bwRightMolar', 2, 1),
      bitewingSlot('bwRightPremolar', 2, 2),
      bitewingSlot('bwLeftPremolar', 2, 6),
      bitewingSlot('bwLeftMolar', 2, 7),
      periapicalSlot('lrMolar', 3, 1, [46, 47, 48]),
      periapicalSlot('lrPremolar', 3, 2, [44, 45]),
      periapicalSlot('lrCanine', 3, 3, [42, 43]),
      periapicalSlot('lAnterior', 3, 4, [41, 31]),
      periapicalSlot('llCanine', 3, 5, [32, 33]),
      periapicalSlot('llPremolar', 3, 6, [34, 35]),
      periapicalSlot('llMolar', 3, 7, [36, 37, 38]),
    ],
  },
];

export function mountTemplate(id: string): MountTemplate {
  return MOUNT_TEMPLATES.find((template) => template.id === id) ?? MOUNT_TEMPLATES[0];
}

/** Every whole number written in an image's teeth text. */
export function teethOf(text: string | null | undefined): number[] {
  return (text ?? '').match(/\d+/g)?.map(Number) ?? [];
}

export type MountPlacement = { slots: Map<string, DentalImage[]>; unplaced: DentalImage[] };

/** Puts each image into the first slot that takes its type and shows one of
 *  its teeth; each slot's images newest first. */
export function placeImages(images: readonly DentalImage[], template: MountTemplate): MountPlacement {
  const slots = new Map<string, DentalImage[]>(template.slots.map((slot) => [slot.id, []]));
  const unplaced: DentalImage[] = [];
  for (const image of images) {
    const teeth = teethOf(image.tooth_fdi_list);
    const slot = template.slots.find((s) => s.accepts.includes(image.image_type) && s.teeth.some((tooth) => teeth.includes(tooth)));
    if (slot) slots.get(slot.id)!.push(image);
    else unplaced.push(image);
  }
  for (const list of slots.values()) list.sort((a, b) => (a.captured_at < b.captured_at ? 1 : a.captured_at > b.captured_at ? -1 : 0));
  return { slots, unplaced };
}

// ---- Acquisition folder ----

const IMPORTED_PREFIX = 'talvenora.acqImported.';

/** A file counts as imported by its path and modification time, so a file
 *  rewritten in place is offered again. */
export function importKey(file: Pick<AcquisitionFile, 'path' | 'modified_ms'>): string {
  return `${file.path}|${file.modified_ms}`;
}

export function importedKeys(folder: string): Set<string> {
  try {
    const parsed: unknown = JSON.parse(readStored(IMPORTED_PREFIX + folder) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((k): k is string => typeof k === 'string') : []);
  } catch {
    return new Set();
  }
}

export function rememberImported(folder: string, keys: readonly string[]): void {
  const all = importedKeys(folder);
  for (const key of keys) all.add(key);
  writeStored(IMPORTED_PREFIX + folder, JSON.stringify([...all]));
}

/** The files of a scan to offer: all of them, or those not yet imported. */
export function filesToOffer(files: readonly AcquisitionFile[], folder: string, onlyNew: boolean): AcquisitionFile[] {
  if (!onlyNew) return [...files];
  const done = importedKeys(folder);
  return files.filter((file) => !done.has(importKey(file)));
}

/** The text after the file name's last dot ("" without one). */
export function originalFormat(fileName: string): string {
  const dot = fileName.lastIndexOf('.');
  return dot < 0 ? '' : fileName.slice(dot + 1);
}

// ---- Deleting ----

export function deleteImageMessage(image: Pick<DentalImage, 'image_type' | 'captured_at'>, types: readonly ImageTypeEntry[], t: Translate): string {
  const date = (image.captured_at ?? '').slice(0, 10);
  if (!image.image_type || image.image_type === 'other') return fillPlaceholders(t('dental.deleteImageConfirmUntyped'), { date });
  return fillPlaceholders(t('dental.deleteImageConfirm'), { type: imageTypeLabel(image.image_type, types, t), date });
}

// ---- Viewer ----

export const ZOOM_MIN = 0.25;
export const ZOOM_MAX = 8;
export const ZOOM_STEP = 0.25;

/** The zoom after one step (positive in, negative out), to two decimals and within limits. */
export function stepZoom(zoom: number, direction: number): number {
  const next = Math.round((zoom + Math.sign(direction) * ZOOM_STEP) * 100) / 100;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

export type Point = { x: number; y: number };

/** How the image is drawn on screen: its untransformed layout size, the
 *  screen centre of its box, and the zoom and rotation about that centre. */
export type ViewTransform = { centre: Point; layoutWidth: number; layoutHeight: number; zoom: number; rotation: number };

/** A screen point in the image's own pixels: the inverse of the drawn
 *  transform, so zoom, pan and rotation never change a measured length. */
export function screenToImage(point: Point, view: ViewTransform, imageWidth: number, imageHeight: number): Point {
  const dx = point.x - view.centre.x;
  const dy = point.y - view.centre.y;
  const angle = (-view.rotation * Math.PI) / 180;
  const rx = (dx * Math.cos(angle) - dy * Math.sin(angle)) / view.zoom;
  const ry = (dx * Math.sin(angle) + dy * Math.cos(angle)) / view.zoom;
  return {
    x: ((rx + view.layoutWidth / 2) * imageWidth) / view.layoutWidth,
    y: ((ry + view.layoutHeight / 2) * imageHeight) / view.layoutHeight,
  };
}

/** A click's place by its proportion of the overlay's box, for when the transform is not known. */
export function proportionalPoint(point: Point, box: { left: number; top: number; width: number; height: number }, imageWidth: number, imageHeight: number): Point {
  return { x: ((point.x - box.left) / box.width) * imageWidth, y: ((point.y - box.top) / box.height) * imageHeight };
}

/** The points after a click: a first or third click starts anew. */
export function addMeasurePoint(points: readonly Point[], point: Point): Point[] {
  return points.length === 1 ? [points[0], point] : [point];
}

/** The keyboard cursor moved by one arrow press: 2 units, 20 with Shift, a
 *  unit being a thousandth of the image's width; it stays inside the image. */
export function moveCursor(cursor: Point, key: string, shift: boolean, imageWidth: number, imageHeight: number): Point | null {
  const step = (shift ? 20 : 2) * (imageWidth / 1000);
  const delta: Record<string, Point> = { ArrowLeft: { x: -step, y: 0 }, ArrowRight: { x: step, y: 0 }, ArrowUp: { x: 0, y: -step }, ArrowDown: { x: 0, y: step } };
  const d = delta[key];
  if (!d) return null;
  return { x: Math.min(imageWidth, Math.max(0, cursor.x + d.x)), y: Math.min(imageHeight, Math.max(0, cursor.y + d.y)) };
}

export function pixelLength(points: readonly Point[]): number | null {
  if (points.length < 2) return null;
  return Math.hypot(points[1].x - points[0].x, points[1].y - points[0].y);
}

/** Pixels per millimetre from a measured line and its real length, or null
 *  when either is not a finite number above zero. */
export function calibration(pixels: number | null, realMm: number): number | null {
  if (pixels === null || !Number.isFinite(pixels) || pixels <= 0 || !Number.isFinite(realMm) || realMm <= 0) return null;
  return pixels / realMm;
}

/** The length bar's text: millimetres to one decimal once calibrated, else whole pixels. */
export function lengthText(pixels: number | null, pixelsPerMm: number | null, t: Translate): string {
  if (pixels === null) return '-';
  if (pixelsPerMm) return `${(pixels / pixelsPerMm).toFixed(1)} ${t('dental.viewer.mm')}`;
  return `${Math.round(pixels)} ${t('dental.viewer.pixels')}`;
}

// ---- Storing ----

/** The `store_dental_image` input for a picture made ready by the thumbnail
 *  maker; the original itself travels as the request's body. */
export function storeImageInput(
  patientId: string,
  imageType: string,
  teeth: string,
  diagnostic: boolean,
  made: { thumbB64: string; mime: string; width: number; height: number },
  fileName: string,
): Record<string, unknown> {
  return {
    patient_id: patientId,
    image_type: imageType,
    tooth_fdi_list: teeth.trim() || null,
    is_diagnostic: diagnostic,
    mime_type: made.mime,
    original_format: originalFormat(fileName),
    width: made.width,
    height: made.height,
    thumbnail_b64: made.thumbB64,
  };
}
