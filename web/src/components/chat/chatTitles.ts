import type { ChatRoom, Contact } from '../../state/chatModel';

type T = (key: string) => string;

export function contactName(contacts: readonly Contact[], userId: string): string {
  return contacts.find((c) => c.userId === userId)?.name ?? userId;
}

/** A conversation's title: the whole clinic, the group's title, or the other person. */
export function roomTitle(room: ChatRoom | undefined, contacts: readonly Contact[], selfId: string | null, t: T): string {
  if (!room) return t('chat.room.direct');
  if (room.kind === 'org') return t('chat.room.orgChannel');
  if (room.kind === 'group') return room.title?.trim() || t('chat.room.group');
  const other = room.member_ids.find((id) => id !== selfId);
  return other ? contactName(contacts, other) : t('chat.room.direct');
}
