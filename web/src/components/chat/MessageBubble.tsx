// One message of a conversation window. Bodies are shown as text, never as
// HTML; mention tokens become the person's name in bold.

import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { useConfirmDialog } from '../ConfirmDialog';
import { useToast } from '../Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useChat } from '../../state/ChatProvider';
import { screenBottom } from '../../lib/screenArea';
import { QUICK_REACTIONS, mentionParts, mentionedIds, type ChatMessage, type ChatReaction, type Contact } from '../../state/chatModel';
import { AttachmentView } from './AttachmentView';
import { contactName } from './chatTitles';

export function MessageText({ body, contacts }: { body: string; contacts: readonly Contact[] }) {
  return (
    <p className="whitespace-pre-wrap break-words text-sm">
      {mentionParts(body).map((part, i) =>
        'text' in part ? <span key={i}>{part.text}</span> : <strong key={i}>@{contactName(contacts, part.userId)}</strong>,
      )}
    </p>
  );
}

function ReactionPicker({ onPick, onClose }: { onPick: (emoji: string) => void; onClose: () => void }) {
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ top: number; left: number } | null>(null);
  useEffect(() => {
    const el = box.current;
    const anchor = el?.parentElement;
    if (!el || !anchor) return;
    const a = anchor.getBoundingClientRect();
    const b = el.getBoundingClientRect();
    const below = a.bottom + 4 + b.height <= screenBottom() - 8;
    const top = below ? a.bottom + 4 : Math.max(8, a.top - 4 - b.height);
    const left = Math.min(Math.max(8, a.left), window.innerWidth - 8 - b.width);
    setPlace({ top, left });
  }, []);
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) onClose();
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);
  return (
    <div
      ref={box}
      role="menu"
      className="fixed z-[60] flex gap-1 rounded-full border border-gray-200 bg-white p-1 shadow-lg dark:border-gray-700 dark:bg-gray-800"
      style={place ? { top: place.top, left: place.left } : { visibility: 'hidden' }}
    >
      {QUICK_REACTIONS.map((emoji) => (
        <button key={emoji} type="button" role="menuitem" className="rounded-full px-1 text-lg hover:bg-gray-100" onClick={() => onPick(emoji)}>
          {emoji}
        </button>
      ))}
    </div>
  );
}

export function MessageBubble({
  message,
  showSender,
  reactions,
  contacts,
}: {
  message: ChatMessage;
  showSender: boolean;
  reactions: readonly ChatReaction[];
  contacts: readonly Contact[];
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const chat = useChat();
  const own = message.sender_user_id === chat.userId;
  const [editing, setEditing] = useState<string | null>(null);
  const [picking, setPicking] = useState(false);
  const roomId = message.room_id;

  if (message.kind === 'system') return <p className="py-1 text-center text-xs text-gray-500">{message.body}</p>;

  const side = own ? 'items-end' : 'items-start';
  const readable = message.body !== null && !message.body_unavailable;
  const time = new Date(message.sent_at).toLocaleTimeString(language === 'es' ? 'es-MX' : 'en-US', { hour: '2-digit', minute: '2-digit' });
  const mentionsMe = chat.userId !== null && mentionedIds(message.body).includes(chat.userId);

  const save = async () => {
    const text = (editing ?? '').trim();
    setEditing(null);
    if (!text || text === message.body) return;
    try {
      await chat.editMessage(roomId, message.id, text);
    } catch {
      toast.error(t('chat.edit.failed'));
      setEditing(text);
    }
  };
  const onEditKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void save();
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      setEditing(null);
    }
  };
  const remove = () =>
    confirm({
      title: t('chat.delete.title'),
      message: t('chat.delete.message'),
      variant: 'danger',
      confirmText: t('chat.delete.confirm'),
      onConfirm: async () => {
        try {
          await chat.deleteMessage(roomId, message.id);
        } catch {
          toast.error(t('chat.delete.failed'));
        }
      },
    });
  const toggle = async (emoji: string) => {
    setPicking(false);
    try {
      await chat.toggleReaction(roomId, message.id, emoji);
    } catch {
      toast.error(t('chat.reaction.failed'));
    }
  };

  const grouped = new Map<string, ChatReaction[]>();
  for (const r of reactions) grouped.set(r.emoji, [...(grouped.get(r.emoji) ?? []), r]);

  return (
    <div className={`flex flex-col ${side} py-0.5`} data-message-id={message.id}>
      {showSender && !own && <span className="px-1 text-xs text-gray-500">{contactName(contacts, message.sender_user_id)}</span>}
      {message.is_deleted ? (
        <p className="rounded-lg bg-gray-100 px-3 py-1 text-sm italic text-gray-500 dark:bg-gray-800">{t('chat.message.deleted')}</p>
      ) : (
        <div
          className={`max-w-[85%] rounded-lg px-3 py-1.5 ${
            own ? 'bg-primary-600 text-primary-fg' : 'bg-gray-100 text-gray-900 dark:bg-gray-800 dark:text-gray-100'
          } ${mentionsMe ? 'ring-2 ring-amber-400' : ''}`}
        >
          {editing !== null ? (
            <div className="space-y-1">
              <textarea
                rows={2}
                className="input w-64 text-gray-900"
                aria-label={t('chat.edit.label')}
                value={editing}
                autoFocus
                onChange={(e) => setEditing(e.target.value)}
                onKeyDown={onEditKey}
              />
              <div className="flex justify-end gap-2">
                <button type="button" className="text-xs underline" onClick={() => setEditing(null)}>
                  {t('chat.cancel')}
                </button>
                <button type="button" className="text-xs font-semibold underline" onClick={() => void save()}>
                  {t('chat.save')}
                </button>
              </div>
            </div>
          ) : message.body_unavailable && !message.attachment_id ? (
            <p className="text-sm italic">{t('chat.message.waitingKey')}</p>
          ) : message.attachment_id || message.attachment_removed ? (
            <div className="space-y-1">
              <AttachmentView message={message} />
              {readable && message.body && <MessageText body={message.body} contacts={contacts} />}
            </div>
          ) : (
            message.body !== null && <MessageText body={message.body} contacts={contacts} />
          )}
          <div className="mt-0.5 flex items-center justify-end gap-2 text-[10px] opacity-80">
            <span>{time}</span>
            {message.edited_at && <span>{t('chat.message.edited')}</span>}
            {own && readable && editing === null && (
              <>
                {message.kind === 'text' && (
                  <button type="button" className="underline" onClick={() => setEditing(message.body ?? '')}>
                    {t('chat.message.edit')}
                  </button>
                )}
                <button type="button" className="underline" onClick={remove}>
                  {t('chat.message.delete')}
                </button>
              </>
            )}
          </div>
        </div>
      )}
      {!message.is_deleted && (
        <div className="mt-0.5 flex flex-wrap items-center gap-1">
          {[...grouped.entries()].map(([emoji, list]) => {
            const mine = list.some((r) => r.user_id === chat.userId);
            return (
              <button
                key={emoji}
                type="button"
                title={list.map((r) => contactName(contacts, r.user_id)).join(', ')}
                aria-pressed={mine}
                className={`rounded-full border px-1.5 text-xs ${mine ? 'border-primary-400 bg-primary-50 dark:bg-primary-900/40' : 'border-gray-200 dark:border-gray-700'}`}
                onClick={() => void toggle(emoji)}
              >
                {emoji} {list.length}
              </button>
            );
          })}
          <span className="relative">
            <button
              type="button"
              aria-label={t('chat.reaction.add')}
              title={t('chat.reaction.add')}
              className="rounded-full px-1 text-xs text-gray-400 hover:text-gray-700"
              onClick={() => setPicking((p) => !p)}
            >
              +
            </button>
            {picking && <ReactionPicker onPick={(e) => void toggle(e)} onClose={() => setPicking(false)} />}
          </span>
        </div>
      )}
    </div>
  );
}
