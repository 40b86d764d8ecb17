// Reading files the user picked and writing text files, through the core.

import { CommandError, invokeCommand, rawErrorText } from './commands';
import { translateOutsideReact } from '../i18n/lookup';

export type PickedFile = { file_name: string; mime: string; base64: string; byte_len: number };

export async function readPickedFile(path: string): Promise<PickedFile> {
  try {
    return await invokeCommand<PickedFile>('read_picked_file', { path });
  } catch (error) {
    const raw = rawErrorText(error);
    if (raw.startsWith('File is too large: ')) {
      const message = translateOutsideReact(
        'documents.fileTooLarge',
        'That file is larger than the 100 MB limit. Choose a smaller file.',
      );
      throw new CommandError(message, raw);
    }
    throw error;
  }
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
