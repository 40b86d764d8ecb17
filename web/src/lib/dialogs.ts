// The platform's file dialogs, reached through the window's framework commands.
// Each answers the chosen path, or null when the person cancelled.

import { invokeCommand } from './commands';

export type DialogFilter = { name: string; extensions: string[] };

function onePath(answer: unknown): string | null {
  if (typeof answer === 'string' && answer) return answer;
  if (Array.isArray(answer) && typeof answer[0] === 'string' && answer[0]) return answer[0];
  return null;
}

/** Asks for one file to open. */
export async function pickFile(options: { title?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
  return onePath(await invokeCommand('plugin:dialog|open', { options: { multiple: false, directory: false, ...options } }));
}

/** Asks for one folder. */
export async function pickFolder(options: { title?: string; defaultPath?: string } = {}): Promise<string | null> {
  return onePath(await invokeCommand('plugin:dialog|open', { options: { multiple: false, directory: true, ...options } }));
}

/** Asks where to save a file. */
export async function pickSavePath(options: { defaultPath?: string; filters?: DialogFilter[] } = {}): Promise<string | null> {
  return onePath(await invokeCommand('plugin:dialog|save', { options }));
}
