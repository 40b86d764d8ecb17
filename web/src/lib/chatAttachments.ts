// The bytes of chat attachments shown in the dock, fetched from the core only
// when a bubble needs them and kept as object URLs per conversation until
// that conversation closes.

import { invokeBytesCommand } from './commands';

const byRoom = new Map<string, Map<string, Promise<string>>>();

/** The object URL of an attachment's bytes, fetched once while its
 *  conversation stays open (a failure is forgotten, so a click retries). */
export function attachmentUrl(roomId: string, id: string): Promise<string> {
  let room = byRoom.get(roomId);
  if (!room) {
    room = new Map();
    byRoom.set(roomId, room);
  }
  let found = room.get(id);
  if (!found) {
    found = invokeBytesCommand<{ blob: Blob } | null>('chat_attachment_data', { attachmentId: id }).then((reply) => {
      if (!reply) throw new Error('No bytes');
      return URL.createObjectURL(reply.blob);
    });
    const kept = room;
    found.catch(() => kept.delete(id));
    room.set(id, found);
  }
  return found;
}

/** Lets go of every attachment fetched for a conversation. */
export function releaseRoomAttachments(roomId: string): void {
  const room = byRoom.get(roomId);
  if (!room) return;
  byRoom.delete(roomId);
  // An address that failed to be made has nothing to revoke.
  for (const url of room.values()) url.then((u) => URL.revokeObjectURL(u)).catch(() => {});
}
