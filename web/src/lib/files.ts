// Reading files the user picked and writing text files, through the core.

import type { ByteReply, BytesOptions } from './bridge';
import { CommandError, invokeBytesCommand, invokeCommand } from './commands';
import { UNEXPECTED_ANSWER } from './commandError';
import { translateOutsideReact } from '../i18n/lookup';

export type PickedFile = { file_name: string; mime: string; base64: string; byte_len: number };

function tooLargeRefusal(error: unknown): unknown {
  if (!(error instanceof CommandError) || error.code !== 'FILE_TOO_LARGE_BYTES_LIMIT') return error;
  const message = translateOutsideReact('documents.fileTooLarge', 'That file is larger than the 100 MB limit. Choose a smaller file.');
  return new CommandError({ code: error.code, text: error.raw, params: error.params }, message);
}

export async function readPickedFile(path: string): Promise<PickedFile> {
  try {
    return await invokeCommand<PickedFile>('read_picked_file', { path });
  } catch (error) {
    throw tooLargeRefusal(error);
  }
}

/** A picked file's contents as a Blob, with its name and media type. */
export type PickedBlob = { file_name: string; mime: string; blob: Blob };

/** Reads a picked file on the bytes road: its contents arrive as a Blob,
 *  never as Base64 text. */
export async function readPickedBlob(path: string, options: BytesOptions = {}): Promise<PickedBlob> {
  let reply: ByteReply | PickedFile | null;
  try {
    reply = await invokeBytesCommand<ByteReply | PickedFile | null>('read_picked_file', { path }, options);
  } catch (error) {
    throw tooLargeRefusal(error);
  }
  if (reply && 'blob' in reply) {
    const fields = reply.fields as Partial<PickedFile>;
    return { file_name: String(fields.file_name ?? 'file'), mime: String(fields.mime ?? ''), blob: reply.blob };
  }
  if (reply && typeof reply.base64 === 'string') {
    return { file_name: reply.file_name, mime: reply.mime, blob: new Blob([base64ToBytes(reply.base64) as Uint8Array<ArrayBuffer>]) };
  }
  throw new CommandError({ code: UNEXPECTED_ANSWER, text: 'Unexpected answer from the core.' });
}

/** Standard Base64 text to bytes. */
export function base64ToBytes(base64: string): Uint8Array {
  const binary = atob(base64);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export async function writeTextFile(path: string, contents: string): Promise<void> {
  await invokeCommand('write_text_file_to_path', { path, contents });
}
