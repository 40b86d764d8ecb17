// Pictures chosen from files: the refusals and the small data URL kept for
// items, categories and locations.
import type { Translate } from '../i18n/lookup';
import { fillPlaceholders } from '../i18n/lookup';
import { translateCoreError } from '../i18n/coreErrors';
import { errorText } from './errorText';

export type ImageFileErrorCode = 'NOT_IMAGE' | 'TOO_LARGE' | 'UNREADABLE';

export class ImageFileError extends Error {
  readonly code: ImageFileErrorCode;
  readonly maxMb: number | null;
  constructor(code: ImageFileErrorCode, maxMb: number | null = null) {
    super(`image file refused: ${code}`);
    this.name = 'ImageFileError';
    this.code = code;
    this.maxMb = maxMb;
  }
}

/** The text people see for a refused or unreadable picture. */
export function imageErrorText(error: unknown, t: Translate): string {
  if (error instanceof ImageFileError) {
    if (error.code === 'NOT_IMAGE') return t('imageFile.notImage');
    if (error.code === 'TOO_LARGE') return fillPlaceholders(t('imageFile.tooLarge'), { mb: error.maxMb ?? '' });
    return t('imageFile.unreadable');
  }
  if (typeof DOMException !== 'undefined' && error instanceof DOMException) return t('imageFile.unreadable');
  return translateCoreError(errorText(error));
}

export const PICTURE_MAX_BYTES = 8 * 1024 * 1024;
export const PICTURE_LIMIT_MB = 8;
export const PICTURE_MAX_SIDE = 128;

/** Checks type and size before anything is read. */
export function checkPictureFile(file: { type: string; size: number }): void {
  if (!file.type.startsWith('image/')) throw new ImageFileError('NOT_IMAGE');
  if (file.size > PICTURE_MAX_BYTES) throw new ImageFileError('TOO_LARGE', PICTURE_LIMIT_MB);
}

/** Size after scaling the longer side down to `maxSide`: never enlarged, at least 1 pixel. */
export function scaledSize(width: number, height: number, maxSide: number): { width: number; height: number } {
  const scale = Math.min(1, maxSide / Math.max(width, height || 1, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

/** The file's contents as a data URL; a read failure is `UNREADABLE`. */
export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new ImageFileError('UNREADABLE'));
    reader.readAsDataURL(file);
  });
}

/** The picture a data URL holds, decoded by the web view; a failure is `UNREADABLE`. */
export function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new ImageFileError('UNREADABLE'));
    img.src = url;
  });
}

/** The picture scaled to at most 128 pixels on its longer side: PNG stays PNG, all else JPEG at 0.82. */
export async function pictureDataUrl(file: File): Promise<string> {
  checkPictureFile(file);
  const img = await loadImage(await readAsDataUrl(file));
  const size = scaledSize(img.naturalWidth, img.naturalHeight, PICTURE_MAX_SIDE);
  const canvas = document.createElement('canvas');
  canvas.width = size.width;
  canvas.height = size.height;
  const context = canvas.getContext('2d');
  if (!context) throw new ImageFileError('UNREADABLE');
  context.drawImage(img, 0, 0, size.width, size.height);
  return file.type === 'image/png' ? canvas.toDataURL('image/png') : canvas.toDataURL('image/jpeg', 0.82);
}
