// The chat dock at the bottom right of every page: the "Messages" launcher
// with its contacts and search panel, up to four conversation windows, tabs
// for minimised ones, and the overflow of the rest. It also raises the in-app
// notices of new messages and mentions.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from 'react';
import { Check, ChevronsDown, ChevronsUp, MessageCircle, Plus, X } from 'lucide-react';
import { useToast } from '../Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { invokeCommand } from '../../lib/commands';
import { useCoreEvent } from '../../lib/events';
import { useChat } from '../../state/ChatProvider';
import { useOptionalSync } from '../../state/SyncProvider';
import { HIGHLIGHT_MS, MUTED_KEY, STACKED_BELOW_PX, fold, mentionText, type ChatSummary, type Contact } from '../../state/chatModel';
import { useChatContacts, useIdleReporting } from '../../state/useChatContacts';
import { ChatWindow } from './ChatWindow';
import { contactName, roomTitle } from './chatTitles';
import { useAfterFirstPaint } from '../../state/firstPaint';
import { useOnChange } from '../../lib/useOnChange';

const NO_PEERS: readonly [] = [];

const DOT = { online: 'bg-green-500', away: 'bg-amber-400', offline: 'bg-gray-400' } as const;

type SearchHit = { message_id: string; room_id: string; room_title?: string | null; sender_user_id: string; sent_at: string; snippet: string };

function Snippet({ text }: { text: string }) {
  const parts = text.split(/(\[MATCH\][\s\S]*?\[\/MATCH\])/g);
  return (
    <span>
      {parts.map((p, i) =>
        p.startsWith('[MATCH]') ? (
          <mark key={i} className="bg-yellow-200 text-inherit dark:bg-yellow-700">
            {p.slice(7, -8)}
          </mark>
        ) : (
          <span key={i}>{p}</span>
        ),
      )}
    </span>
  );
}

function playSound() {
  try {
    const ctx = new AudioContext();
    for (const [freq, at] of [
      [660, 0],
      [880, 0.12],
    ] as const) {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      const start = ctx.currentTime + at;
      gain.gain.setValueAtTime(0.0001, start);
      gain.gain.exponentialRampToValueAtTime(0.15, start + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, ctx.currentTime + 0.35);
      osc.connect(gain).connect(ctx.destination);
      osc.start(start);
      osc.stop(start + 0.18);
    }
    setTimeout(() => void ctx.close(), 600);
  } catch {
    // No audio output: the notice still shows.
  }
}

function ContactsPanel({ contacts, onClose }: { contacts: readonly Contact[]; onClose: () => void }) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const chat = useChat();
  const [search, setSearch] = useState('');
  const [grouping, setGrouping] = useState(false);
  const [groupName, setGroupName] = useState('');
  const [picked, setPicked] = useState<string[]>([]);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [muted, setMuted] = useState(() => localStorage.getItem(MUTED_KEY) === '1');
  const org = chat.summaries.find((s) => s.room.kind === 'org');
  const query = search.trim();

  useOnChange([query, grouping], () => setHits(null));
  useEffect(() => {
    if (!query || grouping) return undefined;
    let live = true;
    const timer = setTimeout(() => {
      invokeCommand<SearchHit[]>('chat_search', { query, roomId: null })
        .then((list) => live && setHits(Array.isArray(list) ? list : []))
        .catch(() => live && setHits([]));
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, grouping]);

  const shown = contacts.filter((c) => !c.isSelf && fold(c.name).includes(fold(search)));
  const online = shown.filter((c) => c.status !== 'offline');
  const offline = shown.filter((c) => c.status === 'offline');
  const locale = language === 'es' ? 'es-MX' : 'en-US';

  const choose = (c: Contact) => {
    if (grouping) {
      setPicked((p) => (p.includes(c.userId) ? p.filter((id) => id !== c.userId) : [...p, c.userId]));
      return;
    }
    chat.startDirect(c.userId).then(onClose, () => toast.error(t('chat.start.failed')));
  };

  const row = (c: Contact) => (
    <li key={c.userId}>
      <button type="button" className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-800" onClick={() => choose(c)}>
        <span className="relative flex h-7 w-7 shrink-0 items-center justify-center rounded-full bg-gray-200 text-xs font-semibold dark:bg-gray-700">
          {c.name.charAt(0).toUpperCase()}
          <span className={`absolute -bottom-0.5 -right-0.5 h-2.5 w-2.5 rounded-full border-2 border-white dark:border-gray-900 ${DOT[c.status]}`} aria-hidden="true" />
        </span>
        <span className="flex-1 truncate">{c.name}</span>
        {grouping && picked.includes(c.userId) && <Check size={14} aria-label={t('chat.group.picked')} />}
      </button>
    </li>
  );

  const byRoom = new Map<string, SearchHit[]>();
  for (const h of hits ?? []) byRoom.set(h.room_id, [...(byRoom.get(h.room_id) ?? []), h]);

  return (
    <section aria-label={t('chat.messages')} className="flex max-h-[28rem] w-72 flex-col overflow-hidden rounded-t-lg border border-gray-200 bg-white shadow-xl dark:border-gray-700 dark:bg-gray-900">
      <header className="flex items-center gap-1 border-b border-gray-200 px-3 py-2 dark:border-gray-700">
        <h2 className="flex-1 text-sm font-semibold">{t('chat.messages')}</h2>
        <button
          type="button"
          className="p-1"
          aria-label={muted ? t('chat.unmute') : t('chat.mute')}
          title={muted ? t('chat.unmute') : t('chat.mute')}
          onClick={() => {
            const next = !muted;
            setMuted(next);
            localStorage.setItem(MUTED_KEY, next ? '1' : '0');
          }}
        >
          {muted ? '🔕' : '🔔'}
        </button>
        <button type="button" className="p-1" aria-label={t('chat.group.new')} title={t('chat.group.new')} aria-pressed={grouping} onClick={() => setGrouping((g) => !g)}>
          <Plus size={16} />
        </button>
        <button type="button" className="p-1" aria-label={t('chat.close')} title={t('chat.close')} onClick={onClose}>
          <X size={16} />
        </button>
      </header>
      <div className="space-y-2 border-b border-gray-200 p-2 dark:border-gray-700">
        <input className="input w-full text-sm" type="search" aria-label={t('chat.contacts.search')} placeholder={t('chat.contacts.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
        {grouping && (
          <div className="flex gap-1">
            <input className="input flex-1 text-sm" aria-label={t('chat.group.name')} placeholder={t('chat.group.name')} value={groupName} onChange={(e) => setGroupName(e.target.value)} />
            <button
              type="button"
              className="btn btn-primary whitespace-nowrap text-xs"
              disabled={picked.length < 2 || !groupName.trim()}
              onClick={() => chat.startGroup(groupName.trim(), picked).then(onClose, () => toast.error(t('chat.start.failed')))}
            >
              {t('chat.group.create')} ({picked.length})
            </button>
          </div>
        )}
      </div>
      <div className="flex-1 overflow-y-auto">
        {org && !grouping && (
          <button type="button" className="flex w-full items-center gap-2 px-3 py-1.5 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-800" onClick={() => { chat.openConversation(org.room.id); onClose(); }}>
            <span className="flex h-7 w-7 items-center justify-center rounded-full bg-primary-100 font-semibold text-primary-700">#</span>
            <span>{t('chat.room.orgChannel')}</span>
          </button>
        )}
        {online.length > 0 && <p className="px-3 pt-2 text-xs font-semibold uppercase text-gray-500">{t('chat.contacts.online')}</p>}
        <ul>{online.map(row)}</ul>
        {offline.length > 0 && <p className="px-3 pt-2 text-xs font-semibold uppercase text-gray-500">{t('chat.contacts.offline')}</p>}
        <ul>{offline.map(row)}</ul>
        {shown.length === 0 && <p className="px-3 py-2 text-sm text-gray-500">{t('chat.contacts.none')}</p>}
        {query && !grouping && (
          <div className="border-t border-gray-200 py-1 dark:border-gray-700">
            {hits === null ? (
              <p className="px-3 py-1 text-sm text-gray-500">{t('chat.search.searching')}</p>
            ) : hits.length === 0 ? (
              <p className="px-3 py-1 text-sm text-gray-500">{t('chat.search.none')}</p>
            ) : (
              [...byRoom.entries()].map(([roomId, list]) => {
                const summary = chat.summaries.find((s) => s.room.id === roomId);
                const heading = list[0].room_title || roomTitle(summary?.room, contacts, chat.userId, t);
                return (
                  <div key={roomId}>
                    <p className="px-3 pt-1 text-xs font-semibold text-gray-500">{heading}</p>
                    {list.map((h) => (
                      <button
                        key={h.message_id}
                        type="button"
                        className="block w-full px-3 py-1 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-800"
                        onClick={() => {
                          chat.openConversation(roomId);
                          onClose();
                        }}
                      >
                        <span className="text-xs text-gray-500">
                          {contactName(contacts, h.sender_user_id)} · {new Date(h.sent_at).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' })}
                        </span>
                        <span className="block truncate">
                          <Snippet text={h.snippet} />
                        </span>
                      </button>
                    ))}
                  </div>
                );
              })
            )}
          </div>
        )}
      </div>
    </section>
  );
}

const badge = (n: number) => (n > 99 ? '99+' : String(n));

/** The part of the window the dock may use: from the left edge of `area`
 *  (the page beside the sidebar) to the window's right edge, or the whole
 *  window without one. Followed as the sidebar folds and the window resizes. */
function useDockArea(area: RefObject<HTMLElement | null> | undefined) {
  const [bounds, setBounds] = useState(() => ({ left: 0, width: window.innerWidth }));
  useLayoutEffect(() => {
    const measure = () => {
      const left = Math.max(0, Math.round(area?.current?.getBoundingClientRect().left ?? 0));
      const width = Math.max(0, window.innerWidth - left);
      setBounds((b) => (b.left === left && b.width === width ? b : { left, width }));
    };
    measure();
    window.addEventListener('resize', measure);
    const observer = typeof ResizeObserver === 'undefined' || !area?.current ? null : new ResizeObserver(measure);
    if (observer && area?.current) observer.observe(area.current);
    return () => {
      window.removeEventListener('resize', measure);
      observer?.disconnect();
    };
  }, [area]);
  return bounds;
}

export function ChatDock({ area }: { area?: RefObject<HTMLElement | null> }) {
  const { t } = useLanguage();
  const toast = useToast();
  const chat = useChat();
  const bounds = useDockArea(area);
  const { setDockWidth } = chat;
  useEffect(() => setDockWidth(bounds.width), [bounds.width, setDockWidth]);
  // Presence comes from the computers LAN sync hears: a contact whose
  // computer is connected to the practice is online.
  const peers = useOptionalSync()?.sync.localPeers ?? NO_PEERS;
  const contacts = useChatContacts(chat.enabled ? chat.userId : null, peers);
  useIdleReporting(chat.enabled);
  const [panel, setPanel] = useState(false);
  const [overflowOpen, setOverflowOpen] = useState(false);
  const [highlight, setHighlight] = useState<string[]>([]);
  const lastUnread = useRef<Map<string, number> | null>(null);
  // The new-message notice showing for each conversation: a newer message of
  // that conversation replaces it, so that a burst of messages (a computer
  // back on the network) leaves one notice per conversation and never
  // pushes a mention's notice out of the visible few at once.
  const roomNotice = useRef(new Map<string, string>());
  const osAllowed = useRef(false);

  // Operating-system notifications: permission is asked once, after the first page has drawn.
  const afterFirstPage = useAfterFirstPaint();
  useEffect(() => {
    if (!chat.enabled || !afterFirstPage) return;
    invokeCommand<boolean>('plugin:notification|is_permission_granted')
      .then(async (granted) => {
        osAllowed.current = granted === true || (await invokeCommand<string>('plugin:notification|request_permission')) === 'granted';
      })
      .catch(() => {
        osAllowed.current = false;
      });
  }, [chat.enabled, afterFirstPage]);
  const osNotify = (title: string, body: string) => {
    if (!osAllowed.current || localStorage.getItem(MUTED_KEY) === '1') return;
    if (document.visibilityState === 'visible' && document.hasFocus()) return;
    // The desktop notice only repeats what the dock already shows.
    invokeCommand('plugin:notification|notify', { options: { title, body } }).catch(() => {});
  };

  const byId = useMemo(() => new Map(chat.summaries.map((s) => [s.room.id, s])), [chat.summaries]);
  const open = chat.listed ? chat.openIds.filter((id) => byId.has(id)) : chat.openIds;
  const shown = open.slice(0, chat.slots);
  const overflow = open.slice(chat.slots);
  const inView = (id: string) =>
    document.visibilityState === 'visible' && !chat.dockCollapsed && shown.includes(id) && !chat.minimized.includes(id);

  // New messages: a notice and a sound for conversations out of view.
  useEffect(() => {
    if (!chat.listed) {
      lastUnread.current = null;
      return;
    }
    const before = lastUnread.current;
    lastUnread.current = new Map(chat.summaries.map((s) => [s.room.id, s.unread]));
    if (!before) return;
    const risen: ChatSummary[] = chat.summaries.filter((s) => s.unread > (before.get(s.room.id) ?? 0));
    if (risen.length === 0) return;
    setHighlight((h) => [...h, ...risen.map((s) => s.room.id)]);
    setTimeout(() => setHighlight((h) => h.filter((id) => !risen.some((s) => s.room.id === id))), HIGHLIGHT_MS);
    let noticed = false;
    for (const s of risen) {
      if (inView(s.room.id)) continue;
      const m = s.last_message;
      const sender = m ? contactName(contacts, m.sender_user_id) : t('chat.someone');
      const text = !m
        ? t('chat.notify.newMessage')
        : m.body_unavailable && !m.attachment_id
          ? t('chat.notify.waitingKey')
          : m.attachment_id
            ? t('chat.notify.attachment')
            : mentionText(m.body ?? '', (id) => contactName(contacts, id)).slice(0, 120);
      const previous = roomNotice.current.get(s.room.id);
      if (previous) toast.removeToast(previous);
      roomNotice.current.set(s.room.id, toast.info(sender, text));
      noticed = true;
      const osText = !m
        ? t('chat.notify.newMessage')
        : m.body_unavailable && !m.attachment_id
          ? t('chat.notify.waitingKey')
          : m.kind === 'image'
            ? t('chat.notify.photo')
            : m.kind === 'voice'
              ? t('chat.notify.voice')
              : m.attachment_id
                ? t('chat.notify.file')
                : mentionText(m.body ?? '', (id) => contactName(contacts, id)).split('\n')[0].slice(0, 140);
      osNotify(sender, osText);
    }
    if (noticed && localStorage.getItem(MUTED_KEY) !== '1') playSound();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chat.summaries, chat.listed]);

  useCoreEvent<{ roomId?: string; senderUserId?: string; roomTitle?: string }>(
    'chat://mention',
    (event) => {
      const { roomId, senderUserId, roomTitle: title } = event.payload ?? {};
      if (!roomId) return;
      const sender = senderUserId ? contactName(contacts, senderUserId) : t('chat.someone');
      if (inView(roomId)) {
        osNotify(sender, t('chat.notify.mentionedYou'));
        return;
      }
      const room = byId.get(roomId)?.room;
      const where = title || (room?.kind === 'org' ? t('chat.room.orgChannel') : room?.kind === 'group' ? t('chat.room.group') : sender);
      toast.info(t('chat.mention.title'), fillPlaceholders(t('chat.mention.text'), { sender, room: where }));
      osNotify(sender, t('chat.notify.mentionedYou'));
      if (localStorage.getItem(MUTED_KEY) !== '1') playSound();
    },
    chat.enabled,
  );

  if (!chat.enabled) return null;

  const tab = (id: string) => {
    const s = byId.get(id);
    const title = roomTitle(s?.room, contacts, chat.userId, t);
    return (
      <div key={id} className={`flex items-center gap-1 rounded-t-lg border border-gray-200 bg-white px-2 py-1.5 shadow dark:border-gray-700 dark:bg-gray-900 ${highlight.includes(id) ? 'ring-2 ring-primary-400' : ''}`}>
        <button
          type="button"
          className="max-w-[8rem] truncate text-sm font-medium"
          onClick={() => {
            if (chat.dockCollapsed) chat.toggleDock();
            chat.restoreConversation(id);
            chat.openConversation(id);
          }}
        >
          {title}
        </button>
        {(s?.unread ?? 0) > 0 && <span className="rounded-full bg-red-600 px-1.5 text-[10px] font-semibold text-white">{badge(s!.unread)}</span>}
        <button type="button" className="text-gray-400 hover:text-gray-700" aria-label={`${t('chat.close')}: ${title}`} onClick={() => chat.closeConversation(id)}>
          <X size={12} />
        </button>
      </div>
    );
  };

  // Narrow windows draw the one conversation window above the bottom strip,
  // wider ones beside it; either way every part stays inside the window.
  const stacked = bounds.width < STACKED_BELOW_PX;
  const windows = (
    <>
      {[...shown].reverse().map((id) => {
        const s = byId.get(id);
        if (chat.minimized.includes(id) || chat.dockCollapsed || !s) return <div key={id} className="pointer-events-auto">{tab(id)}</div>;
        return (
          <div key={id} className="pointer-events-auto">
            <ChatWindow room={s.room} contacts={contacts} />
          </div>
        );
      })}
    </>
  );
  return (
    // The dock is held between the sidebar and the window's right edge: no
    // part of it ever lies over the navigation.
    <div
      className={`pointer-events-none fixed bottom-0 right-4 z-40 flex justify-end ${stacked ? 'flex-col items-end gap-1' : 'items-end gap-2'}`}
      style={{ left: bounds.left + 16 }}
      data-testid="chat-dock"
    >
      {stacked && <div className="flex items-end gap-2">{windows}</div>}
      <div className="flex items-end gap-2">
      {overflow.length > 0 && (
        <div className="pointer-events-auto relative">
          <button type="button" className="flex h-7 items-center rounded-t-lg border border-gray-200 bg-white px-2 text-xs shadow dark:border-gray-700 dark:bg-gray-900" aria-expanded={overflowOpen} onClick={() => setOverflowOpen((o) => !o)}>
            +{overflow.length}
          </button>
          {overflowOpen && (
            <ul className="absolute bottom-full left-0 mb-1 w-48 rounded border border-gray-200 bg-white py-1 shadow-lg dark:border-gray-700 dark:bg-gray-900">
              {overflow.map((id) => {
                const s = byId.get(id);
                return (
                  <li key={id}>
                    <button
                      type="button"
                      className="flex w-full items-center gap-1 px-3 py-1 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-800"
                      onClick={() => {
                        setOverflowOpen(false);
                        chat.openConversation(id);
                      }}
                    >
                      <span className="flex-1 truncate">{roomTitle(s?.room, contacts, chat.userId, t)}</span>
                      {(s?.unread ?? 0) > 0 && <span className="rounded-full bg-red-600 px-1.5 text-[10px] text-white">{badge(s!.unread)}</span>}
                    </button>
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      )}
        {!stacked && windows}
      <div className="pointer-events-auto relative flex items-end gap-1">
        {panel && (
          <div className="absolute bottom-full right-0 z-10">
            <ContactsPanel contacts={contacts} onClose={() => setPanel(false)} />
          </div>
        )}
        {open.length > 0 && !panel && (
          <button
            type="button"
            className="flex h-7 items-center rounded-t-lg border border-gray-200 bg-white px-2 text-primary-600 shadow dark:border-gray-700 dark:bg-gray-900"
            aria-label={chat.dockCollapsed ? t('chat.dock.show') : t('chat.dock.minimizeAll')}
            title={chat.dockCollapsed ? t('chat.dock.show') : t('chat.dock.minimizeAll')}
            onClick={chat.toggleDock}
          >
            {chat.dockCollapsed ? <ChevronsUp size={16} aria-hidden="true" /> : <ChevronsDown size={16} aria-hidden="true" />}
          </button>
        )}
        <button
          type="button"
          // No taller than the status bar it stands on: it never lies over the page's last row.
          className="flex h-7 items-center gap-2 rounded-t-lg bg-primary-600 px-3 text-xs font-semibold text-primary-fg shadow-lg"
          aria-expanded={panel}
          onClick={() => setPanel((p) => !p)}
        >
          <MessageCircle size={16} aria-hidden="true" />
          <span className="h-2 w-2 rounded-full bg-green-400" aria-hidden="true" />
          {t('chat.messages')}
          {chat.totalUnread > 0 && <span className="rounded-full bg-red-600 px-1.5 text-[10px] text-white">{badge(chat.totalUnread)}</span>}
        </button>
      </div>
      </div>
    </div>
  );
}
