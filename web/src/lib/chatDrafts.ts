// Message drafts of the staff chat, kept by the core per user and conversation.

import { invokeCommand } from './commands';

const LEGACY_PREFIX = 'chat.draft.';

/** The stored draft of a conversation ("" when none or on failure). */
export async function getDraft(roomId: string): Promise<string> {
  try {
    const text = await invokeCommand<string | null>('chat_get_draft', { roomId });
    return typeof text === 'string' ? text : '';
  } catch {
    return '';
  }
}

export function setDraft(roomId: string, body: string): void {
  // A draft is a convenience: the text stays in the box either way.
  invokeCommand('chat_set_draft', { roomId, body }).catch(() => {});
}

export function clearDraft(roomId: string): void {
  // A draft left behind is offered again, never sent.
  invokeCommand('chat_clear_draft', { roomId }).catch(() => {});
}

/** Removes the drafts an earlier interface kept in plain text in local
 *  storage; returns how many went. */
export function purgeLegacyLocalDrafts(storage: Storage = localStorage): number {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key?.startsWith(LEGACY_PREFIX)) keys.push(key);
  }
  for (const key of keys) storage.removeItem(key);
  return keys.length;
}
