// One conversation window of the dock: title and presence, the messages and
// the composer (which shows the send error).

import { useLayoutEffect, useRef, useState } from 'react';
import { Minus, Phone, Settings2, X } from 'lucide-react';
import { useToast } from '../Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { useChat } from '../../state/ChatProvider';
import type { ChatRoom, Contact } from '../../state/chatModel';
import { Composer } from './Composer';
import { MessageBubble } from './MessageBubble';
import { contactName, roomTitle } from './chatTitles';
import { useOnChange } from '../../lib/useOnChange';

const DOT = { online: 'bg-green-500', away: 'bg-amber-400', offline: 'bg-gray-400' } as const;

export function ChatWindow({ room, contacts }: { room: ChatRoom; contacts: readonly Contact[] }) {
  const { t } = useLanguage();
  const toast = useToast();
  const chat = useChat();
  const messages = chat.messagesByRoom[room.id] ?? [];
  const reactions = chat.reactionsByRoom[room.id] ?? [];
  const typing = chat.typingByRoom[room.id] ?? [];
  const title = roomTitle(room, contacts, chat.userId, t);
  const other = room.kind === 'direct' ? contacts.find((c) => c.userId !== chat.userId && room.member_ids.includes(c.userId)) : undefined;
  const [menu, setMenu] = useState<'closed' | 'open' | 'add'>('closed');
  const list = useRef<HTMLDivElement>(null);
  const lastId = messages[messages.length - 1]?.id;
  const lastOwn = messages[messages.length - 1]?.sender_user_id === chat.userId;
  const nearBottom = useRef(true);
  const first = useRef(true);

  useLayoutEffect(() => {
    const el = list.current;
    if (!el || !lastId) return;
    if (first.current || nearBottom.current || lastOwn) el.scrollTop = el.scrollHeight;
    first.current = false;
  }, [lastId, lastOwn]);

  useOnChange([room.id], () => setMenu('closed'));

  let subtitle: string;
  if (typing.length === 1) subtitle = fillPlaceholders(t('chat.typing.one'), { name: contactName(contacts, typing[0]) });
  else if (typing.length > 1) subtitle = t('chat.typing.many');
  else if (room.kind === 'group')
    subtitle = fillPlaceholders(t(room.member_ids.length === 1 ? 'chat.members.one' : 'chat.members.other'), { n: room.member_ids.length });
  else if (room.kind === 'direct') subtitle = t(`chat.status.${other?.status ?? 'offline'}`);
  else subtitle = '';

  const candidates = contacts.filter((c) => !c.isSelf && !room.member_ids.includes(c.userId));

  return (
    <section
      aria-label={title}
      className="flex h-[26rem] w-60 flex-col overflow-hidden rounded-t-lg border border-gray-200 bg-white shadow-xl dark:border-gray-700 dark:bg-gray-900"
    >
      <header className="flex items-center gap-2 border-b border-gray-200 bg-gray-50 px-2 py-1.5 dark:border-gray-700 dark:bg-gray-800">
        <div className="min-w-0 flex-1">
          <h2 className="flex items-center gap-1 truncate text-sm font-semibold">
            {room.kind === 'direct' && <span className={`h-2 w-2 shrink-0 rounded-full ${DOT[other?.status ?? 'offline']}`} aria-hidden="true" />}
            <span className="truncate">{title}</span>
          </h2>
          {subtitle && <p className="truncate text-xs text-gray-500">{subtitle}</p>}
        </div>
        <button type="button" disabled className="p-1 text-gray-300" title={t('chat.call.soon')} aria-label={t('chat.call.soon')}>
          <Phone size={14} />
        </button>
        {room.kind === 'group' && (
          <div className="relative">
            <button type="button" className="p-1 text-gray-500" aria-label={t('chat.group.manage')} title={t('chat.group.manage')} aria-expanded={menu !== 'closed'} onClick={() => setMenu((m) => (m === 'closed' ? 'open' : 'closed'))}>
              <Settings2 size={14} />
            </button>
            {menu !== 'closed' && (
              <div role="menu" className="absolute right-0 top-full z-10 mt-1 w-48 rounded border border-gray-200 bg-white py-1 text-sm shadow-lg dark:border-gray-700 dark:bg-gray-800">
                {menu === 'open' ? (
                  <>
                    <button type="button" role="menuitem" className="block w-full px-3 py-1 text-left hover:bg-gray-100 dark:hover:bg-gray-700" onClick={() => setMenu('add')}>
                      {t('chat.group.addPeople')}
                    </button>
                    <button
                      type="button"
                      role="menuitem"
                      className="block w-full px-3 py-1 text-left text-red-600 hover:bg-gray-100 dark:hover:bg-gray-700"
                      onClick={() => {
                        setMenu('closed');
                        chat.leaveRoom(room.id).catch(() => toast.error(t('chat.group.leaveFailed')));
                      }}
                    >
                      {t('chat.group.leave')}
                    </button>
                  </>
                ) : candidates.length === 0 ? (
                  <p className="px-3 py-1 text-gray-500">{t('chat.contacts.none')}</p>
                ) : (
                  candidates.map((c) => (
                    <button
                      key={c.userId}
                      type="button"
                      role="menuitem"
                      className="block w-full truncate px-3 py-1 text-left hover:bg-gray-100 dark:hover:bg-gray-700"
                      onClick={() => {
                        setMenu('closed');
                        chat.addRoomMembers(room.id, [c.userId]).catch(() => toast.error(t('chat.group.addFailed')));
                      }}
                    >
                      {c.name}
                    </button>
                  ))
                )}
              </div>
            )}
          </div>
        )}
        <button type="button" className="p-1 text-gray-500" aria-label={t('chat.minimize')} title={t('chat.minimize')} onClick={() => chat.minimizeConversation(room.id)}>
          <Minus size={14} />
        </button>
        <button type="button" className="p-1 text-gray-500" aria-label={t('chat.close')} title={t('chat.close')} onClick={() => chat.closeConversation(room.id)}>
          <X size={14} />
        </button>
      </header>
      <div
        ref={list}
        className="flex-1 overflow-y-auto px-2 py-1"
        onScroll={(e) => {
          const el = e.currentTarget;
          nearBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 140;
        }}
      >
        {chat.hasOlderByRoom[room.id] && (
          <button type="button" className="mx-auto block py-1 text-xs text-primary-600 underline" onClick={() => void chat.loadOlder(room.id)}>
            {t('chat.loadEarlier')}
          </button>
        )}
        {messages.map((m, i) => (
          <MessageBubble
            key={m.id}
            message={m}
            showSender={i === 0 || messages[i - 1].sender_user_id !== m.sender_user_id}
            reactions={reactions.filter((r) => r.message_id === m.id)}
            contacts={contacts}
          />
        ))}
      </div>
      <Composer
        roomId={room.id}
        memberIds={room.kind === 'org' ? contacts.map((c) => c.userId) : room.member_ids}
        contacts={contacts}
        direct={room.kind === 'direct'}
      />
    </section>
  );
}
