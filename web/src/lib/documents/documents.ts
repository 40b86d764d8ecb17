// What the documents page and the chart's Documents tab share: the practice's
// categories and their labels, the open-file filters, the size and date
// texts, choosing a file, uploading it and downloading a stored document.

import type { ByteReply, BytesOptions } from '../../lib/bridge';
import { CommandError, errorCode, invokeBytesCommand } from '../../lib/commands';
import { pickFile, type DialogFilter } from '../../lib/dialogs';
import { readPickedBlob } from '../../lib/files';
import type { Translate } from '../../i18n/lookup';


/** The largest file a document may hold (100 MiB); the core refuses more. */
export const MAX_DOCUMENT_BYTES = 104_857_600;
export const DOCUMENTS_PAGE_SIZE = 24;
/** From this size on a transfer shows its progress and can be stopped. */
export const PROGRESS_FROM_BYTES = 4 * 1024 * 1024;

export type DocumentRow = {
  id: string;
  patient_id?: string | null;
  original_filename: string;
  file_type?: string | null;
  mime_type?: string | null;
  file_size: number;
  category?: string | null;
  description?: string | null;
  uploaded_at: string;
  /** Its contents are still on their way from another computer. */
  arriving?: boolean;
};

export type DocumentCategory = { key: string | null; name: string | null; color: string };

export const DEFAULT_CATEGORIES: readonly DocumentCategory[] = [
  { key: 'general', name: null, color: 'gray' },
  { key: 'lab_results', name: null, color: 'blue' },
  { key: 'imaging', name: null, color: 'purple' },
  { key: 'prescription', name: null, color: 'green' },
  { key: 'insurance', name: null, color: 'yellow' },
  { key: 'consent', name: null, color: 'orange' },
  { key: 'referral', name: null, color: 'pink' },
];

const nonEmptyText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The practice's categories from the profile's `document_categories`, as the
 *  profile state holds it (parsed JSON, or null when absent or unreadable):
 *  anything but an array gives the defaults; an array gives its objects that
 *  carry a key or a name. */
export function parseDocumentCategories(value: unknown): DocumentCategory[] {
  let parsed = value;
  if (typeof parsed === 'string') {
    try {
      parsed = JSON.parse(parsed);
    } catch {
      parsed = null;
    }
  }
  if (!Array.isArray(parsed)) return DEFAULT_CATEGORIES.map((c) => ({ ...c }));
  const out: DocumentCategory[] = [];
  for (const element of parsed) {
    if (!element || typeof element !== 'object' || Array.isArray(element)) continue;
    const e = element as Record<string, unknown>;
    const key = nonEmptyText(e.key);
    const name = nonEmptyText(e.name);
    if (key === null && name === null) continue;
    out.push({ key, name, color: nonEmptyText(e.color) ?? 'gray' });
  }
  return out;
}

export const categoryIdentity = (c: DocumentCategory): string => c.key ?? c.name ?? '';

const defaultCategory = (value: string) => DEFAULT_CATEGORIES.find((c) => c.key === value);

/** The label of a document's category value among the practice's categories. */
export function categoryLabel(value: string | null | undefined, categories: readonly DocumentCategory[], t: Translate): string {
  if (!value) return t('documents.general');
  const own = categories.find((c) => categoryIdentity(c) === value);
  if (own) return own.key ? t(`documents.${own.key}`, own.name ?? own.key) : (own.name ?? '');
  if (defaultCategory(value)) return t(`documents.${value}`);
  return value;
}

/** The label a practice category shows in selects and badges. */
export const ownCategoryLabel = (c: DocumentCategory, t: Translate) => categoryLabel(categoryIdentity(c), [c], t);

export function categoryColor(value: string | null | undefined, categories: readonly DocumentCategory[]): string {
  const v = value || 'general';
  return categories.find((c) => categoryIdentity(c) === v)?.color ?? defaultCategory(v)?.color ?? 'gray';
}

const BADGE: Record<string, string> = {
  gray: 'bg-gray-100 text-gray-800 dark:bg-gray-800 dark:text-gray-200',
  blue: 'bg-blue-100 text-blue-800 dark:bg-blue-900/40 dark:text-blue-200',
  purple: 'bg-purple-100 text-purple-800 dark:bg-purple-900/40 dark:text-purple-200',
  green: 'bg-green-100 text-green-800 dark:bg-green-900/40 dark:text-green-200',
  yellow: 'bg-yellow-100 text-yellow-800 dark:bg-yellow-900/40 dark:text-yellow-200',
  orange: 'bg-orange-100 text-orange-800 dark:bg-orange-900/40 dark:text-orange-200',
  pink: 'bg-pink-100 text-pink-800 dark:bg-pink-900/40 dark:text-pink-200',
};

/** The badge classes of a colour name; an unknown colour is grey. */
export const badgeClass = (color: string) => BADGE[color] ?? BADGE.gray;

/** Whether the new category's text names an existing one (case ignored). */
export function isDuplicateCategory(text: string, categories: readonly DocumentCategory[]): boolean {
  const wanted = text.trim().toLowerCase();
  return categories.some((c) => categoryIdentity(c).toLowerCase() === wanted);
}

export function documentFilters(t: Translate): DialogFilter[] {
  const documents = ['pdf', 'doc', 'docx', 'txt', 'rtf'];
  const images = ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'tiff', 'tif', 'heic', 'dcm', 'dicom'];
  return [
    { name: t('documents.filterSupported'), extensions: [...documents, ...images] },
    { name: t('documents.filterDocuments'), extensions: documents },
    { name: t('documents.filterImages'), extensions: images },
    { name: t('documents.filterAllFiles'), extensions: ['*'] },
  ];
}

/** The documents the category filter ("all" or a value) and the search text let through. */
export function filterDocuments(documents: readonly DocumentRow[], category: string, search: string): DocumentRow[] {
  const needle = search.trim().toLowerCase();
  return documents.filter(
    (d) =>
      (category === 'all' || (d.category ?? '') === category) &&
      (needle === '' ||
        d.original_filename.toLowerCase().includes(needle) ||
        (d.description ?? '').toLowerCase().includes(needle)),
  );
}

/** "0 B", "512 B", "1.5 KB", "100 MB": base 1024, at most two decimals. */
export function formatFileSize(size: number): string {
  if (!Number.isFinite(size) || size <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  const power = Math.min(Math.floor(Math.log(size) / Math.log(1024)), units.length - 1);
  const value = Math.round((size / 1024 ** power) * 100) / 100;
  return `${value} ${units[power]}`;
}

/** An upload time as stored: with a "T" as is, else a UTC "YYYY-MM-DD HH:MM:SS". */
export function parseUploadDate(text: string): Date {
  return new Date(text.includes('T') ? text : `${text.replace(' ', 'T')}Z`);
}

export function formatUploadDate(text: string, language: string): string {
  const date = parseUploadDate(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleDateString(language === 'es' ? 'es-MX' : 'en-US', { year: 'numeric', month: 'short', day: 'numeric' });
}

export type ChosenFile = { name: string; blob: Blob };

/** A file that cannot be a document (too large, empty): its message is shown alone. */
export class FileRefused extends CommandError {}

const EMPTY = 'SELECTED_FILE_EMPTY_THERE_NOTHING';
const TOO_LARGE = 'FILE_TOO_LARGE_BYTES_LIMIT';
const refuse = (code: string, message: string) => new FileRefused({ code, text: message }, message);

/** Asks for one file and reads it; null when the person cancelled. Throws
 *  FileRefused for a file that is too large or empty. */
export async function chooseDocumentFile(t: Translate): Promise<ChosenFile | null> {
  const path = await pickFile({ filters: documentFilters(t) });
  if (!path) return null;
  let picked;
  try {
    picked = await readPickedBlob(path);
  } catch (error) {
    // The reader refuses an empty file with its own sentence.
    if (errorCode(error) === EMPTY) throw refuse(EMPTY, t('documents.fileEmpty'));
    if (errorCode(error) === TOO_LARGE) throw refuse(TOO_LARGE, t('documents.fileTooLarge'));
    throw error;
  }
  if (picked.blob.size > MAX_DOCUMENT_BYTES) throw refuse(TOO_LARGE, t('documents.fileTooLarge'));
  if (picked.blob.size === 0) throw refuse(EMPTY, t('documents.fileEmpty'));
  return { name: picked.file_name, blob: picked.blob };
}

export type UploadFields = { patientId: string | null; category: string; description: string };

/** Progress and stopping of one transfer; given only for large files. */
export type Transfer = Pick<BytesOptions, 'onProgress' | 'signal'>;

/** Stores the file as a new document; its bytes travel as the request's body. */
export function uploadDocument(file: ChosenFile, fields: UploadFields, transfer: Transfer = {}): Promise<DocumentRow> {
  const description = fields.description.trim();
  return invokeBytesCommand<DocumentRow>(
    'upload_document',
    {
      input: {
        patient_id: fields.patientId,
        record_id: null,
        appointment_id: null,
        original_filename: file.name,
        mime_type: null,
        category: fields.category,
        description: description === '' ? null : description,
      },
    },
    { ...transfer, body: file.blob },
  );
}

/** Reads the document's bytes and hands them to the web view as a download
 *  under the original file name (the window saves it where the person
 *  chooses). Throws with `documents.emptyOnDisk` when nothing was stored. */
export async function downloadDocument(
  doc: Pick<DocumentRow, 'id' | 'original_filename' | 'mime_type'>,
  t: Translate,
  transfer: Transfer = {},
): Promise<void> {
  const reply = await invokeBytesCommand<ByteReply | number[] | null>('get_document_data', { id: doc.id }, transfer);
  const stored = reply && 'blob' in reply ? reply.blob : null;
  if (!stored || stored.size === 0) {
    const message = t('documents.emptyOnDisk');
    throw new CommandError({ code: 'DOCUMENT_STORED_NO_CONTENTS_THERE', text: message }, message);
  }
  const blob = stored.type === (doc.mime_type || 'application/octet-stream') ? stored : stored.slice(0, stored.size, doc.mime_type || 'application/octet-stream');
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = doc.original_filename || 'document';
  link.rel = 'noopener';
  document.body.appendChild(link);
  link.click();
  link.remove();
  // The download has taken its copy once the click was handled.
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}
