// Staff chat on the interface side: the records the core answers, the
// constants of the dock, and the pure rules the chat state and the dock share.

import { errorCode } from '../lib/commandError';

export type ChatRoomKind = 'direct' | 'group' | 'org';
export type ChatRoom = { id: string; kind: ChatRoomKind; title: string | null; member_ids: string[] };
export type ChatMessage = {
  id: string;
  room_id: string;
  sender_user_id: string;
  kind: 'text' | 'image' | 'file' | 'voice' | 'system';
  body: string | null;
  body_unavailable: boolean;
  attachment_id: string | null;
  attachment_removed: boolean;
  file_name: string | null;
  mime: string | null;
  byte_size: number | null;
  duration_ms: number | null;
  sent_at: string;
  edited_at: string | null;
  is_deleted: boolean;
};
export type ChatSummary = { room: ChatRoom; last_message: ChatMessage | null; unread: number };
export type ChatReaction = { id: string; message_id: string; user_id: string; emoji: string };
export type ContactStatus = 'online' | 'away' | 'offline';
export type Contact = { userId: string; name: string; status: ContactStatus; devices: string[]; isSelf: boolean };

export const PAGE_SIZE = 30;
export const REFRESH_MS = 4000;
export const TYPING_NOTICE_MS = 2500;
export const TYPING_EXPIRY_MS = 5000;
export const IDLE_AFTER_MS = 5 * 60 * 1000;
export const ACTIVITY_REPORT_MS = 1000;
export const MAX_WINDOWS = 4;
export const HIGHLIGHT_MS = 2500;
export const MAX_ATTACHMENT_BYTES = 157_286_400;
export const QUICK_REACTIONS = ['👍', '❤️', '😂', '😮', '😢', '🙏'] as const;
export const MUTED_KEY = 'chat.muted';

/** Where the dock keeps a user's open and minimised conversations of one
 *  organization, so that a reload or a restart brings back each as it was. */
export const openIdsKey = (orgId: string, userId: string) => `chat.openIds:${orgId}:${userId}`;
export const minimizedKey = (orgId: string, userId: string) => `chat.minimized:${orgId}:${userId}`;
export const dockCollapsedKey = (orgId: string) => `chat.dockCollapsed:${orgId}`;

/** Width of a conversation window and the gap between the dock's parts, and
 *  the width the launcher column keeps for itself, in CSS pixels. */
export const WINDOW_WIDTH_PX = 240;
export const DOCK_GAP_PX = 8;
export const LAUNCHER_WIDTH_PX = 200;
/** Below this width the dock draws its one window above its bottom strip
 *  rather than beside it. */
export const STACKED_BELOW_PX = 640;

/** How many conversation windows fit beside the launcher in a viewport this
 *  wide: at least one, at most MAX_WINDOWS; the rest wait in the overflow
 *  (the "+N" button also takes a slot's room when there is one). */
export function windowSlots(viewportWidth: number): number {
  const room = viewportWidth - 2 * 16 - LAUNCHER_WIDTH_PX - 48;
  return Math.max(1, Math.min(MAX_WINDOWS, Math.floor(room / (WINDOW_WIDTH_PX + DOCK_GAP_PX))));
}

/** The conversations whose window is drawn: the open ones the list knows (all
 *  of them before the first list), in order, as many as there are slots,
 *  minimised ones and a collapsed dock drawing none. */
export function shownRoomIds(
  openIds: readonly string[],
  listedIds: ReadonlySet<string> | null,
  minimized: readonly string[],
  slots: number,
  dockCollapsed: boolean,
): string[] {
  if (dockCollapsed) return [];
  const open = listedIds ? openIds.filter((id) => listedIds.has(id)) : [...openIds];
  return open.slice(0, slots).filter((id) => !minimized.includes(id));
}

/** The rooms whose unread count rose since the last refresh and are not open:
 *  none on the first refresh (it only sets the baselines). */
export function roomsToPopUp(
  summaries: ChatSummary[],
  baselines: ReadonlyMap<string, number>,
  openIds: readonly string[],
  firstRefresh: boolean,
): string[] {
  if (firstRefresh) return [];
  return summaries
    .filter((s) => s.unread > (baselines.get(s.room.id) ?? 0) && !openIds.includes(s.room.id))
    .map((s) => s.room.id);
}

/** Loaded messages after a latest-page answer (newest first): older kept
 *  messages that the answer does not hold, then the answer oldest first. */
export function mergeLatest(kept: readonly ChatMessage[], answerNewestFirst: readonly ChatMessage[]): ChatMessage[] {
  const fresh = [...answerNewestFirst].reverse();
  const ids = new Set(fresh.map((m) => m.id));
  const oldestFresh = fresh[0]?.sent_at;
  const older = kept.filter((m) => !ids.has(m.id) && (oldestFresh === undefined || m.sent_at < oldestFresh));
  return [...older, ...fresh];
}

export const hasOlder = (answer: readonly unknown[]) => answer.length === PAGE_SIZE;

/** Whether a send failed only because the conversation's key has not
 *  reached this device yet. */
export const isKeyNotReady = (failure: unknown) => errorCode(failure) === 'CONVERSATION_ENCRYPTION_KEY_NOT_REACHED';

/** Text without accents, lower-cased, for matching names. */
export function fold(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

const MENTION = /@\[([A-Za-z0-9_-]{1,64})\]/g;

/** The distinct ids of a body's mention tokens, in order. */
export function mentionedIds(body: string | null): string[] {
  if (!body) return [];
  const out: string[] = [];
  for (const m of body.matchAll(MENTION)) if (!out.includes(m[1])) out.push(m[1]);
  return out;
}

/** A body split into text and mention parts (for showing, never as HTML). */
export function mentionParts(body: string): Array<{ text: string } | { userId: string }> {
  const parts: Array<{ text: string } | { userId: string }> = [];
  let last = 0;
  for (const m of body.matchAll(MENTION)) {
    if (m.index! > last) parts.push({ text: body.slice(last, m.index) });
    parts.push({ userId: m[1] });
    last = m.index! + m[0].length;
  }
  if (last < body.length) parts.push({ text: body.slice(last) });
  return parts;
}

/** A body as plain text, each mention token given as "@" and the person's
 *  name (`nameOf`), for notices that cannot show the bubble's bold names. */
export function mentionText(body: string, nameOf: (userId: string) => string): string {
  return body.replace(MENTION, (_, userId: string) => `@${nameOf(userId)}`);
}

/** The mention query before the caret: the text after "@" when it holds only
 *  letters, digits, "_" or "-", and the character at the caret is not "]". */
export function mentionQuery(text: string, caret: number): string | null {
  if (text[caret] === ']') return null;
  const m = /@([\p{L}\p{N}_-]*)$/u.exec(text.slice(0, caret));
  return m ? m[1] : null;
}

/** The members whose names contain the query (accents ignored), at most 6. */
export function mentionCandidates(contacts: readonly Contact[], memberIds: readonly string[], query: string): Contact[] {
  const q = fold(query);
  return contacts.filter((c) => memberIds.includes(c.userId) && fold(c.name).includes(q)).slice(0, 6);
}

/** Inserts the mention token of a user in place of "@query" before the caret;
 *  returns the new text and caret. */
export function insertMention(text: string, caret: number, userId: string): { text: string; caret: number } {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf('@');
  const token = `@[${userId}] `;
  return { text: text.slice(0, at) + token + text.slice(caret), caret: at + token.length };
}

/** Minutes ":" two-digit seconds. */
export function clockOf(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(total / 60)}:${String(total % 60).padStart(2, '0')}`;
}

/** "B" below 1,024 bytes, rounded "KB" below 1 MB, else "MB" with one decimal. */
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** 28 bar heights (20-100 %) seeded by an FNV-1a hash of the attachment id. */
export function waveform(id: string): number[] {
  let h = 0x811c9dc5;
  for (let i = 0; i < id.length; i++) {
    h ^= id.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  let x = h || 1;
  const bars: number[] = [];
  for (let i = 0; i < 28; i++) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    bars.push(20 + (x % 81));
  }
  return bars;
}

/** Control characters as blanks and runs of white space collapsed. */
export function cleanPeerName(name: string): string {
  // eslint-disable-next-line no-control-regex
  return name.replace(/[\u0000-\u001f\u007f]/g, ' ').replace(/\s+/g, ' ').trim();
}

export type MirrorRow = { qf_user_id: string; display_name?: string | null; email?: string | null };
export type Peer = { device_id: string; user_id?: string | null; user_display_name?: string | null; is_away?: boolean };

/** The contact list: members, peer users and the signed-in user, ordered. */
export function buildContacts(members: readonly MirrorRow[], peers: readonly Peer[], selfId: string | null): Contact[] {
  const names = new Map<string, string>();
  for (const m of members) {
    if (!m.qf_user_id) continue;
    names.set(m.qf_user_id, m.display_name?.trim() || m.email?.trim() || m.qf_user_id);
  }
  const devices = new Map<string, Peer[]>();
  const peerNames = new Map<string, string>();
  for (const p of peers) {
    const uid = p.user_id?.trim();
    if (!uid) continue;
    devices.set(uid, [...(devices.get(uid) ?? []), p]);
    const name = cleanPeerName(p.user_display_name ?? '');
    if (name && !peerNames.has(uid)) peerNames.set(uid, name);
  }
  const ids = new Set<string>([...names.keys(), ...devices.keys(), ...(selfId ? [selfId] : [])]);
  const rank = { online: 0, away: 1, offline: 2 } as const;
  const contacts = [...ids].map((userId): Contact => {
    const own = devices.get(userId) ?? [];
    const status: ContactStatus = own.length === 0 ? 'offline' : own.every((d) => d.is_away) ? 'away' : 'online';
    return {
      userId,
      name: names.get(userId) ?? peerNames.get(userId) ?? userId,
      status,
      devices: own.map((d) => d.device_id).sort(),
      isSelf: userId === selfId,
    };
  });
  return contacts.sort(
    (a, b) =>
      Number(b.isSelf) - Number(a.isSelf) ||
      rank[a.status] - rank[b.status] ||
      fold(a.name).localeCompare(fold(b.name)),
  );
}
