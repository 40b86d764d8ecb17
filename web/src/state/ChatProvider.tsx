// The staff chat's application-wide state: the conversation list with unread
// counts, the conversations open in the dock, their loaded messages and
// reactions, who is typing, and each conversation's send error.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { releaseRoomAttachments } from '../lib/chatAttachments';
import { invokeBytesCommand, invokeCommand } from '../lib/commands';
import { useCoreEvent } from '../lib/events';
import { useOptionalAuth } from './AuthProvider';
import { useOrganization } from './OrganizationProvider';
import { useAfterFirstPaint } from './firstPaint';
import {
  PAGE_SIZE,
  REFRESH_MS,
  TYPING_EXPIRY_MS,
  TYPING_NOTICE_MS,
  dockCollapsedKey,
  hasOlder,
  isKeyNotReady,
  mergeLatest,
  minimizedKey,
  openIdsKey,
  roomsToPopUp,
  shownRoomIds,
  windowSlots,
  type ChatMessage,
  type ChatReaction,
  type ChatSummary,
} from './chatModel';
import { useLatest } from '../lib/useLatest';
import { useOnChange } from '../lib/useOnChange';
import { useRead } from '../lib/useRead';

export type StagedFile = {
  localId: string;
  file: Blob;
  name: string;
  type: string;
  size: number;
  kind: 'image' | 'file' | 'voice';
  previewUrl: string | null;
  durationMs?: number | null;
};

export type ChatContextValue = {
  enabled: boolean;
  userId: string | null;
  summaries: ChatSummary[];
  totalUnread: number;
  openIds: string[];
  minimized: string[];
  dockCollapsed: boolean;
  /** How many conversation windows the dock draws in the width it has. */
  slots: number;
  /** The dock tells the width it may use (the page beside the sidebar). */
  setDockWidth: (width: number) => void;
  messagesByRoom: Record<string, ChatMessage[]>;
  reactionsByRoom: Record<string, ChatReaction[]>;
  hasOlderByRoom: Record<string, boolean>;
  typingByRoom: Record<string, string[]>;
  sendErrorByRoom: Record<string, string | null>;
  /** True once the first conversation list arrived (after each reset). */
  listed: boolean;
  notifyTyping: (roomId: string) => void;
  openConversation: (roomId: string) => void;
  closeConversation: (roomId: string) => void;
  minimizeConversation: (roomId: string) => void;
  restoreConversation: (roomId: string) => void;
  toggleDock: () => void;
  loadOlder: (roomId: string) => Promise<void>;
  sendText: (roomId: string, text: string) => Promise<void>;
  editMessage: (roomId: string, messageId: string, body: string) => Promise<void>;
  deleteMessage: (roomId: string, messageId: string) => Promise<void>;
  toggleReaction: (roomId: string, messageId: string, emoji: string) => Promise<void>;
  sendAttachment: (roomId: string, staged: StagedFile, caption: string) => Promise<void>;
  markRead: (roomId: string) => void;
  startDirect: (userId: string) => Promise<string>;
  startGroup: (title: string, memberIds: string[]) => Promise<string>;
  addRoomMembers: (roomId: string, userIds: string[]) => Promise<void>;
  leaveRoom: (roomId: string) => Promise<void>;
  refresh: () => Promise<void>;
};

const ChatContext = createContext<ChatContextValue | null>(null);

function readJson<T>(key: string, fallback: T): T {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

function remember(key: string | null, value: unknown) {
  if (!key) return;
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or refused storage only forgets the dock's layout.
  }
}

export function ChatProvider({ children }: { children: ReactNode }) {
  const auth = useOptionalAuth();
  const { selectedOrg, openDatabaseOrgId } = useOrganization();
  const userId = auth?.user?.id ?? null;
  const orgId = selectedOrg?.id ?? null;
  const enabled = userId !== null;
  // The rooms live in the organization's database: nothing is asked of them
  // until the core says that database is the one open, nor before the first
  // page has drawn.
  const afterFirstPage = useAfterFirstPaint();
  const ready = enabled && afterFirstPage && openDatabaseOrgId !== undefined && openDatabaseOrgId === orgId;

  const [summaries, setSummaries] = useState<ChatSummary[]>([]);
  const [listed, setListed] = useState(false);
  const [openIds, setOpenIds] = useState<string[]>([]);
  const [minimized, setMinimized] = useState<string[]>([]);
  const [dockCollapsed, setDockCollapsed] = useState(false);
  const [dockWidth, setDockWidthState] = useState(() => window.innerWidth);
  const slots = windowSlots(dockWidth);
  const setDockWidth = useCallback((width: number) => setDockWidthState(Math.max(0, Math.round(width))), []);
  const [pageVisible, setPageVisible] = useState(() => document.visibilityState === 'visible');
  const [messagesByRoom, setMessages] = useState<Record<string, ChatMessage[]>>({});
  const [reactionsByRoom, setReactions] = useState<Record<string, ChatReaction[]>>({});
  const [hasOlderByRoom, setHasOlder] = useState<Record<string, boolean>>({});
  const [typingByRoom, setTyping] = useState<Record<string, string[]>>({});
  const [sendErrorByRoom, setSendError] = useState<Record<string, string | null>>({});

  const baselines = useRef(new Map<string, number>());
  const firstRefresh = useRef(true);
  const openRef = useLatest<string[]>(openIds);
  const messagesRef = useLatest(messagesByRoom);
  const summariesRef = useLatest(summaries);
  const typingTimers = useRef(new Map<string, ReturnType<typeof setTimeout>>());
  const lastTypingSent = useRef(new Map<string, number>());
  const openKey = orgId && userId ? openIdsKey(orgId, userId) : null;
  const minKey = orgId && userId ? minimizedKey(orgId, userId) : null;
  const collapsedKey = orgId ? dockCollapsedKey(orgId) : null;

  // A new organization or user: their remembered dock, and nothing of the last one.
  useOnChange(
    [openKey, minKey, collapsedKey],
    () => {
      const texts = (key: string | null) => (key ? readJson<unknown[]>(key, []) : []).filter((v): v is string => typeof v === 'string');
      setOpenIds(texts(openKey));
    setMinimized(texts(minKey));
    setDockCollapsed(collapsedKey ? readJson<boolean>(collapsedKey, false) === true : false);
    setSummaries([]);
    setListed(false);
    setMessages({});
    setReactions({});
    setHasOlder({});
    setTyping({});
    setSendError({});
    },
    true,
  );
  useEffect(() => {
    baselines.current = new Map();
    firstRefresh.current = true;
  }, [openKey, minKey, collapsedKey]);

  // The page's visibility decides whether a shown window is seen at all (the
  // width the dock reports, how many windows are shown).
  useEffect(() => {
    const onVisibility = () => setPageVisible(document.visibilityState === 'visible');
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);

  const setOpen = useCallback(
    (update: (ids: string[]) => string[]) => {
      setOpenIds((ids) => {
        const next = update(ids);
        remember(openKey, next);
        return next;
      });
    },
    [openKey],
  );

  const setMin = useCallback(
    (update: (ids: string[]) => string[]) => {
      setMinimized((ids) => {
        const next = update(ids);
        remember(minKey, next);
        return next;
      });
    },
    [minKey],
  );

  const loadReactions = useCallback(async (roomId: string) => {
    try {
      const list = await invokeCommand<ChatReaction[]>('chat_list_reactions', { roomId });
      if (Array.isArray(list)) setReactions((r) => ({ ...r, [roomId]: list }));
    } catch (error) {
      console.warn('[chat] chat_list_reactions failed', error);
    }
  }, []);

  const loadLatest = useCallback(
    async (roomId: string) => {
      try {
        const answer = await invokeCommand<ChatMessage[]>('chat_list_messages', { roomId, before: null, limit: PAGE_SIZE });
        if (!Array.isArray(answer)) return;
        setMessages((all) => ({ ...all, [roomId]: mergeLatest(all[roomId] ?? [], answer) }));
        setHasOlder((h) => ({ ...h, [roomId]: hasOlder(answer) }));
      } catch (error) {
        console.warn('[chat] chat_list_messages failed', error);
        return;
      }
      await loadReactions(roomId);
    },
    [loadReactions],
  );

  const refresh = useCallback(async () => {
    if (!ready) return;
    let answer: unknown;
    try {
      answer = await invokeCommand('chat_list_rooms', {});
    } catch (error) {
      console.warn('[chat] chat_list_rooms failed', error);
      return;
    }
    if (!Array.isArray(answer)) return;
    const next = (answer as ChatSummary[]).map((s) => ({
      room: { id: s.room.id, kind: s.room.kind, title: s.room.title ?? null, member_ids: s.room.member_ids ?? [] },
      last_message: s.last_message ?? null,
      unread: Number(s.unread) || 0,
    }));
    const popUp = roomsToPopUp(next, baselines.current, openRef.current, firstRefresh.current);
    firstRefresh.current = false;
    if (popUp.length > 0) {
      setOpen((ids) => [...popUp, ...ids.filter((id) => !popUp.includes(id))]);
      setMin((m) => [...m, ...popUp.filter((id) => !m.includes(id))]);
    }
    baselines.current = new Map(next.map((s) => [s.room.id, s.unread]));
    setSummaries(next);
    setListed(true);
  }, [ready, openRef, setOpen, setMin]);

  useOnChange([ready, enabled], () => {
    if (!ready && !enabled) setSummaries([]);
  });
  // Listed at once when ready (and for each organization), then on the timer
  // and whenever the page is shown again.
  useRead(
    useCallback(async () => {
      if (ready) await refresh();
    }, [ready, refresh]),
    `${orgId ?? ''}\u0000${enabled}`,
  );
  useEffect(() => {
    if (!ready) return undefined;
    const timer = setInterval(() => {
      if (document.visibilityState === 'visible') void refresh();
    }, REFRESH_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') void refresh();
    };
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [ready, enabled, refresh, orgId]);

  useCoreEvent<{ entity_type?: string; entityType?: string }>(
    'sync://data-updated',
    (event) => {
      const type = event.payload?.entity_type ?? event.payload?.entityType ?? '';
      if (!type.startsWith('chat')) return;
      void refresh();
      for (const id of openRef.current) void loadLatest(id);
    },
    ready,
  );

  useCoreEvent<{ roomId?: string; userId?: string }>(
    'chat://typing',
    (event) => {
      const { roomId, userId: who } = event.payload ?? {};
      if (!roomId || !who || who === userId) return;
      setTyping((t) => ({ ...t, [roomId]: (t[roomId] ?? []).includes(who) ? t[roomId] : [...(t[roomId] ?? []), who] }));
      const key = `${roomId}\n${who}`;
      const old = typingTimers.current.get(key);
      if (old) clearTimeout(old);
      typingTimers.current.set(
        key,
        setTimeout(() => {
          typingTimers.current.delete(key);
          setTyping((t) => ({ ...t, [roomId]: (t[roomId] ?? []).filter((u) => u !== who) }));
        }, TYPING_EXPIRY_MS),
      );
    },
    enabled,
  );

  // A room's key arrived: a send refused for want of it can now go, so the
  // notice that the message waits for the key goes; other errors stay.
  useCoreEvent<{ roomId?: string }>(
    'chat://room-key',
    (event) => {
      const roomId = event.payload?.roomId;
      if (!roomId) return;
      setSendError((e) => (e[roomId] === 'chat.composer.keyNotReady' ? { ...e, [roomId]: null } : e));
    },
    enabled,
  );

  useEffect(() => {
    const timers = typingTimers.current;
    return () => {
      for (const t of timers.values()) clearTimeout(t);
      timers.clear();
    };
  }, []);

  const markRead = useCallback((roomId: string) => {
    const loaded = messagesRef.current[roomId];
    const summary = summariesRef.current.find((s) => s.room.id === roomId);
    const cursor = loaded?.length ? loaded[loaded.length - 1].sent_at : summary?.last_message?.sent_at;
    if (!cursor) return;
    setSummaries((all) => all.map((s) => (s.room.id === roomId ? { ...s, unread: 0 } : s)));
    baselines.current.set(roomId, 0);
    invokeCommand('chat_mark_read', { roomId, upToSentAt: cursor }).catch((error) =>
      console.warn('[chat] chat_mark_read failed', error),
    );
  }, [messagesRef, summariesRef]);

  const openConversation = useCallback(
    (roomId: string) => {
      setOpen((ids) => [roomId, ...ids.filter((id) => id !== roomId)]);
      setMin((m) => m.filter((id) => id !== roomId));
      setSendError((e) => ({ ...e, [roomId]: null }));
      void loadLatest(roomId).then(() => {
        if (document.visibilityState === 'visible') markRead(roomId);
      });
    },
    [setOpen, setMin, loadLatest, markRead],
  );

  const closeConversation = useCallback(
    (roomId: string) => {
      setOpen((ids) => ids.filter((id) => id !== roomId));
      setMin((m) => m.filter((id) => id !== roomId));
      setSendError((e) => ({ ...e, [roomId]: null }));
      releaseRoomAttachments(roomId);
    },
    [setOpen, setMin],
  );

  const minimizeConversation = useCallback(
    (roomId: string) => {
      setMin((m) => (m.includes(roomId) ? m : [...m, roomId]));
    },
    [setMin],
  );

  // Restored, the window is drawn; the read rule below marks it read once it
  // is in a slot and the page is visible.
  const restoreConversation = useCallback(
    (roomId: string) => {
      setMin((m) => m.filter((id) => id !== roomId));
    },
    [setMin],
  );

  const toggleDock = useCallback(() => {
    setDockCollapsed((c) => {
      remember(collapsedKey, !c);
      return !c;
    });
  }, [collapsedKey]);

  // The conversations whose window is drawn load once; while the page is
  // visible, those with unread messages are read. Nothing minimised, in the
  // overflow, behind a collapsed dock or on a hidden page is marked read.
  useEffect(() => {
    if (!ready) return;
    const listedIds = listed ? new Set(summaries.map((s) => s.room.id)) : null;
    for (const id of shownRoomIds(openIds, listedIds, minimized, slots, dockCollapsed)) {
      if (!messagesRef.current[id]) void loadLatest(id);
      const summary = summaries.find((s) => s.room.id === id);
      if (pageVisible && summary && summary.unread > 0) markRead(id);
    }
  }, [ready, listed, openIds, summaries, minimized, slots, dockCollapsed, pageVisible, loadLatest, markRead, messagesRef]);

  const loadOlder = useCallback(async (roomId: string) => {
    const loaded = messagesRef.current[roomId];
    if (!loaded?.length) return;
    try {
      const answer = await invokeCommand<ChatMessage[]>('chat_list_messages', {
        roomId,
        before: loaded[0].sent_at,
        limit: PAGE_SIZE,
      });
      if (!Array.isArray(answer)) return;
      const older = [...answer].reverse();
      setMessages((all) => {
        const have = new Set((all[roomId] ?? []).map((m) => m.id));
        return { ...all, [roomId]: [...older.filter((m) => !have.has(m.id)), ...(all[roomId] ?? [])] };
      });
      setHasOlder((h) => ({ ...h, [roomId]: hasOlder(answer) }));
    } catch (error) {
      console.warn('[chat] chat_list_messages failed', error);
    }
  }, [messagesRef]);

  const appended = useCallback(
    (roomId: string, message: ChatMessage) => {
      setSendError((e) => ({ ...e, [roomId]: null }));
      setMessages((all) => {
        const list = (all[roomId] ?? []).filter((m) => m.id !== message.id);
        return { ...all, [roomId]: [...list, message] };
      });
      void refresh();
    },
    [refresh],
  );

  const sendFailed = useCallback((roomId: string, error: unknown): never => {
    const key = isKeyNotReady(error) ? 'chat.composer.keyNotReady' : 'chat.send.failed';
    setSendError((e) => ({ ...e, [roomId]: key }));
    throw error;
  }, []);

  const sendText = useCallback(
    async (roomId: string, text: string) => {
      if (!text.trim()) return;
      let message: ChatMessage;
      try {
        message = await invokeCommand<ChatMessage>('chat_send_message', { roomId, kind: 'text', body: text, attachment: null });
      } catch (error) {
        return sendFailed(roomId, error);
      }
      appended(roomId, message);
    },
    [appended, sendFailed],
  );

  const sendAttachment = useCallback(
    async (roomId: string, staged: StagedFile, caption: string) => {
      let message: ChatMessage;
      try {
        const up = await invokeBytesCommand<{ attachmentId: string; sha256: string; byteSize: number }>(
          'chat_attach_upload',
          {},
          { body: staged.file, headers: { 'x-room-id': roomId, 'x-mime': staged.type } },
        );
        const body = caption.trim() || null;
        message = await invokeCommand<ChatMessage>('chat_send_message', {
          roomId,
          kind: staged.kind,
          body,
          attachment: {
            attachmentId: up.attachmentId,
            fileName: staged.name,
            mime: staged.type,
            byteSize: up.byteSize,
            sha256: up.sha256,
            durationMs: staged.kind === 'voice' ? Math.round(staged.durationMs ?? 0) : null,
          },
        });
      } catch (error) {
        return sendFailed(roomId, error);
      }
      appended(roomId, message);
    },
    [appended, sendFailed],
  );

  const editMessage = useCallback(
    async (roomId: string, messageId: string, body: string) => {
      if (!body.trim()) return;
      const message = await invokeCommand<ChatMessage>('chat_edit_message', { roomId, messageId, body });
      setMessages((all) => ({ ...all, [roomId]: (all[roomId] ?? []).map((m) => (m.id === messageId ? message : m)) }));
      void refresh();
    },
    [refresh],
  );

  const deleteMessage = useCallback(
    async (roomId: string, messageId: string) => {
      await invokeCommand('chat_delete_message', { roomId, messageId });
      setMessages((all) => ({
        ...all,
        [roomId]: (all[roomId] ?? []).map((m) =>
          m.id === messageId
            ? { ...m, is_deleted: true, body: null, attachment_id: null, file_name: null, mime: null, byte_size: null, duration_ms: null }
            : m,
        ),
      }));
      void refresh();
    },
    [refresh],
  );

  const toggleReaction = useCallback(
    async (roomId: string, messageId: string, emoji: string) => {
      if (!userId) return;
      setReactions((all) => {
        const list = all[roomId] ?? [];
        const mine = list.find((r) => r.message_id === messageId && r.user_id === userId && r.emoji === emoji);
        const next = mine
          ? list.filter((r) => r !== mine)
          : [...list, { id: `${messageId}:${userId}:${emoji}`, message_id: messageId, user_id: userId, emoji }];
        return { ...all, [roomId]: next };
      });
      try {
        await invokeCommand('chat_toggle_reaction', { roomId, messageId, emoji });
      } finally {
        await loadReactions(roomId);
      }
    },
    [userId, loadReactions],
  );

  const needUser = useCallback(() => {
    if (!userId) throw new Error('Not signed in.');
  }, [userId]);

  const startDirect = useCallback(
    async (other: string) => {
      needUser();
      const room = await invokeCommand<{ id: string }>('chat_get_or_create_direct_room', { otherUserId: other });
      openConversation(room.id);
      await refresh();
      return room.id;
    },
    [needUser, openConversation, refresh],
  );

  const startGroup = useCallback(
    async (title: string, memberIds: string[]) => {
      needUser();
      const room = await invokeCommand<{ id: string }>('chat_create_group_room', { title, memberUserIds: memberIds });
      openConversation(room.id);
      await refresh();
      return room.id;
    },
    [needUser, openConversation, refresh],
  );

  const addRoomMembers = useCallback(
    async (roomId: string, ids: string[]) => {
      needUser();
      if (ids.length === 0) return;
      await invokeCommand('chat_add_room_members', { roomId, newUserIds: ids });
      await loadLatest(roomId);
      await refresh();
    },
    [needUser, loadLatest, refresh],
  );

  const leaveRoom = useCallback(
    async (roomId: string) => {
      needUser();
      await invokeCommand('chat_leave_room', { roomId });
      closeConversation(roomId);
      await refresh();
    },
    [needUser, closeConversation, refresh],
  );

  const notifyTyping = useCallback((roomId: string) => {
    const now = Date.now();
    if (now - (lastTypingSent.current.get(roomId) ?? -Infinity) < TYPING_NOTICE_MS) return;
    lastTypingSent.current.set(roomId, now);
    // A typing hint only.
    invokeCommand('chat_typing', { roomId }).catch(() => {});
  }, []);

  const value = useMemo<ChatContextValue>(
    () => ({
      enabled,
      userId,
      summaries: enabled ? summaries : [],
      totalUnread: summaries.reduce((sum, s) => sum + s.unread, 0),
      openIds,
      minimized,
      dockCollapsed,
      slots,
      setDockWidth,
      messagesByRoom,
      reactionsByRoom,
      hasOlderByRoom,
      typingByRoom,
      sendErrorByRoom,
      listed,
      notifyTyping,
      openConversation,
      closeConversation,
      minimizeConversation,
      restoreConversation,
      toggleDock,
      loadOlder,
      sendText,
      editMessage,
      deleteMessage,
      toggleReaction,
      sendAttachment,
      markRead,
      startDirect,
      startGroup,
      addRoomMembers,
      leaveRoom,
      refresh,
    }),
    [
      enabled, userId, summaries, openIds, minimized, dockCollapsed, slots, setDockWidth, messagesByRoom, reactionsByRoom, hasOlderByRoom,
      typingByRoom, sendErrorByRoom, listed, notifyTyping, openConversation, closeConversation, minimizeConversation,
      restoreConversation, toggleDock, loadOlder, sendText, editMessage, deleteMessage, toggleReaction, sendAttachment,
      markRead, startDirect, startGroup, addRoomMembers, leaveRoom, refresh,
    ],
  );
  return <ChatContext.Provider value={value}>{children}</ChatContext.Provider>;
}

export function useChat(): ChatContextValue {
  const value = useContext(ChatContext);
  if (!value) throw new Error('useChat must be used within ChatProvider');
  return value;
}

export function useOptionalChat(): ChatContextValue | null {
  return useContext(ChatContext);
}
