// The composer of a conversation window: text with mentions, staged files,
// and voice notes recorded with the web view's media recorder. A refused send
// leaves the text and files in place, with the reason shown above them.

import { useCallback, useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from 'react';
import { Mic, Paperclip, Send, Smile, X } from 'lucide-react';
import { useToast } from '../Toast';
import { useLanguage } from '../../i18n/LanguageProvider';
import { clearDraft, getDraft, setDraft } from '../../lib/chatDrafts';
import { useChat, type StagedFile } from '../../state/ChatProvider';
import {
  MAX_ATTACHMENT_BYTES,
  clockOf,
  insertMention,
  isKeyNotReady,
  mentionCandidates,
  mentionQuery,
  sizeText,
  type Contact,
} from '../../state/chatModel';
import { EmojiPicker } from './EmojiPicker';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';
import { screenBottom } from '../../lib/screenArea';

let stagedCounter = 0;

/** A local id no other staged file of this window has. */
function nextStagedId(): string {
  stagedCounter += 1;
  return `staged-${Date.now()}-${stagedCounter}`;
}

/** A file ready to send, or the localisation key of why it cannot be. */
export function stageFile(file: File): StagedFile | string {
  if (file.size === 0) return 'chat.composer.fileEmpty';
  if (file.size > MAX_ATTACHMENT_BYTES) return 'chat.composer.fileTooLarge';
  const type = file.type || 'application/octet-stream';
  const image = type.startsWith('image/');
  return {
    localId: nextStagedId(),
    file,
    name: file.name || (image ? 'image' : 'file'),
    type,
    size: file.size,
    kind: image ? 'image' : 'file',
    previewUrl: image ? URL.createObjectURL(file) : null,
  };
}

const RECORDER_TYPES = ['audio/webm;codecs=opus', 'audio/webm', 'audio/ogg;codecs=opus'];

// `stop` ends the recording and runs `then` once the recorder handed over its
// last chunk; the recorder itself stays with the code that made it.
type Recording = { stop: (then: () => void) => void; mimeType: string; chunks: Blob[]; started: number; stream: MediaStream };

/** The notice's text for a conversation's send error: in a direct conversation
 *  a missing key can only come from the other person's computer, so the
 *  notice says the message waits for it. */
function sendNoticeKey(error: string, direct: boolean): string {
  return direct && error === 'chat.composer.keyNotReady' ? 'chat.composer.waitingOtherComputer' : error;
}

export function Composer({
  roomId,
  memberIds,
  contacts,
  direct = false,
}: {
  roomId: string;
  memberIds: string[];
  contacts: readonly Contact[];
  /** A direct conversation, whose key the other person's computer shares. */
  direct?: boolean;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const chat = useChat();
  const [text, setText] = useState('');
  const [staged, setStaged] = useState<StagedFile[]>([]);
  const [sending, setSending] = useState(false);
  const [caret, setCaret] = useState(0);
  const [selected, setSelected] = useState(0);
  const [mentionClosed, setMentionClosed] = useState(false);
  const [emojiOpen, setEmojiOpen] = useState(false);
  const [recording, setRecording] = useState<Recording | null>(null);
  const [elapsed, setElapsed] = useState(0);
  const [micRefused, setMicRefused] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  const emojiClosedAt = useRef(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const [emojiAt, setEmojiAt] = useState<{ bottom: number; right: number } | null>(null);
  const sendError = chat.sendErrorByRoom[roomId];

  // The stored draft fills the box, unless something was typed before it came.
  const draft = useRead(useCallback(() => getDraft(roomId), [roomId])).data;
  useOnChange([draft], () => {
    if (draft && !text) setText(draft);
  });

  useEffect(() => {
    if (!recording) return undefined;
    const timer = setInterval(() => setElapsed(Date.now() - recording.started), 250);
    return () => clearInterval(timer);
  }, [recording]);

  const query = mentionClosed ? null : mentionQuery(text, caret);
  const candidates = query !== null && memberIds.length > 0 ? mentionCandidates(contacts, memberIds, query) : null;

  const change = (value: string, at: number) => {
    setText(value);
    setCaret(at);
    setMentionClosed(false);
    setSelected(0);
    setDraft(roomId, value);
    if (value.trim()) chat.notifyTyping(roomId);
  };

  const pick = (contact: Contact) => {
    const next = insertMention(text, caret, contact.userId);
    change(next.text, next.caret);
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.setSelectionRange(next.caret, next.caret);
    });
  };

  const stage = (files: FileList | File[]) => {
    for (const file of Array.from(files)) {
      const result = stageFile(file);
      if (typeof result === 'string') toast.error(t(result));
      else setStaged((s) => [...s, result]);
    }
  };

  const failed = (error: unknown) => {
    if (!isKeyNotReady(error)) toast.error(t('chat.send.failed'));
  };

  const send = async () => {
    if (sending) return;
    const caption = text.trim();
    if (!caption && staged.length === 0) return;
    setSending(true);
    try {
      if (staged.length > 0) {
        let first = true;
        for (const file of [...staged]) {
          await chat.sendAttachment(roomId, file, first ? caption : '');
          if (file.previewUrl) URL.revokeObjectURL(file.previewUrl);
          setStaged((s) => s.filter((x) => x.localId !== file.localId));
          if (first) {
            setText('');
            clearDraft(roomId);
          }
          first = false;
        }
      } else {
        await chat.sendText(roomId, caption);
        setText('');
        clearDraft(roomId);
      }
    } catch (error) {
      failed(error);
    } finally {
      setSending(false);
      field.current?.focus();
    }
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (candidates) {
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = Math.max(1, candidates.length);
        setSelected((s) => (s + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
        return;
      }
      if (e.key === 'Enter' || e.key === 'Tab') {
        e.preventDefault();
        if (candidates[selected]) pick(candidates[selected]);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        setMentionClosed(true);
        return;
      }
    }
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  };

  const startRecording = async () => {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch {
      setMicRefused(true);
      return;
    }
    const type = RECORDER_TYPES.find((m) => typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(m));
    const recorder = type ? new MediaRecorder(stream, { mimeType: type }) : new MediaRecorder(stream);
    const chunks: Blob[] = [];
    recorder.ondataavailable = (e) => {
      if (e.data.size > 0) chunks.push(e.data);
    };
    recorder.start(250);
    const stop = (then: () => void) => {
      recorder.onstop = then;
      recorder.stop();
    };
    setElapsed(0);
    setRecording({ stop, mimeType: recorder.mimeType, chunks, started: Date.now(), stream });
  };

  const stopRecording = (keep: boolean) => {
    const r = recording;
    if (!r) return;
    setRecording(null);
    const duration = Date.now() - r.started;
    r.stop(() => {
      r.stream.getTracks().forEach((track) => track.stop());
      if (!keep) return;
      const type = r.mimeType || 'audio/webm';
      const blob = new Blob(r.chunks, { type });
      if (blob.size === 0) return;
      const voice: StagedFile = {
        localId: nextStagedId(),
        file: blob,
        name: 'voice-message.webm',
        type,
        size: blob.size,
        kind: 'voice',
        previewUrl: null,
        durationMs: duration,
      };
      void chat.sendAttachment(roomId, voice, '').catch((error: unknown) => {
        // Kept with the staged files, so the recording is sent again, not lost.
        setStaged((s) => [...s, voice]);
        failed(error);
      });
    });
  };

  const insertEmoji = (emoji: string) => {
    const at = caret;
    const next = text.slice(0, at) + emoji + text.slice(at);
    change(next, at + emoji.length);
    setEmojiOpen(false);
  };

  return (
    <div
      ref={rootRef}
      className="relative border-t border-gray-200 p-2 dark:border-gray-700"
      onDragOver={(e: DragEvent) => e.preventDefault()}
      onDrop={(e: DragEvent) => {
        e.preventDefault();
        if (e.dataTransfer.files.length) stage(e.dataTransfer.files);
      }}
    >
      {candidates && (
        <ul role="listbox" aria-label={t('chat.mention.label')} className="absolute bottom-full left-2 right-2 mb-1 max-h-48 overflow-auto rounded border border-gray-200 bg-white shadow-lg dark:border-gray-700 dark:bg-gray-800">
          {candidates.length === 0 ? (
            <li className="px-3 py-1 text-sm text-gray-500">{t('chat.mention.none')}</li>
          ) : (
            candidates.map((c, i) => (
              <li
                key={c.userId}
                role="option"
                aria-selected={i === selected}
                className={`cursor-pointer px-3 py-1 text-sm ${i === selected ? 'bg-primary-50 dark:bg-primary-900/40' : ''}`}
                onMouseDown={(e) => {
                  e.preventDefault();
                  pick(c);
                }}
              >
                {c.name}
              </li>
            ))
          )}
        </ul>
      )}
      {sendError && (
        <p role="status" className="mb-1 rounded bg-amber-50 px-2 py-1 text-xs text-amber-900">
          {t(sendNoticeKey(sendError, direct))}
        </p>
      )}
      {micRefused && (
        <div role="alert" className="mb-1 flex items-center justify-between rounded bg-amber-50 px-2 py-1 text-xs text-amber-900">
          <span>{t('chat.voice.micRefused')}</span>
          <button type="button" aria-label={t('chat.close')} onClick={() => setMicRefused(false)}>
            <X size={14} />
          </button>
        </div>
      )}
      {staged.length > 0 && (
        <div className="mb-1 flex flex-wrap gap-1">
          {staged.map((s) => (
            <div key={s.localId} className="relative flex items-center gap-1 rounded border border-gray-200 p-1 text-xs dark:border-gray-700">
              {s.previewUrl ? <img src={s.previewUrl} alt={s.name} className="h-10 w-10 rounded object-cover" /> : <span className="max-w-[8rem] truncate">{s.name} · {sizeText(s.size)}</span>}
              <button
                type="button"
                aria-label={`${t('chat.composer.removeFile')}: ${s.name}`}
                onClick={() => {
                  if (s.previewUrl) URL.revokeObjectURL(s.previewUrl);
                  setStaged((all) => all.filter((x) => x.localId !== s.localId));
                }}
              >
                <X size={12} />
              </button>
            </div>
          ))}
        </div>
      )}
      {emojiOpen && emojiAt && (
        // Fixed, so the window's clipping never cuts it: above the composer,
        // its right edge on the composer's, kept inside the page.
        <div className="fixed z-50" style={{ bottom: emojiAt.bottom, right: emojiAt.right }}>
          <EmojiPicker
            onPick={insertEmoji}
            onClose={() => {
              emojiClosedAt.current = Date.now();
              setEmojiOpen(false);
            }}
          />
        </div>
      )}
      {recording ? (
        <div className="flex items-center gap-2">
          <span className="h-2 w-2 animate-pulse rounded-full bg-red-500" aria-hidden="true" />
          <span className="flex-1 text-sm tabular-nums" aria-label={t('chat.voice.recording')}>
            {clockOf(elapsed)}
          </span>
          <button type="button" className="btn btn-secondary" onClick={() => stopRecording(false)}>
            {t('chat.voice.discard')}
          </button>
          <button type="button" className="btn btn-primary" onClick={() => stopRecording(true)}>
            {t('chat.voice.send')}
          </button>
        </div>
      ) : (
        <div className="flex items-end gap-1">
          <input
            ref={fileInput}
            type="file"
            multiple
            hidden
            data-testid="chat-file-input"
            onChange={(e) => {
              if (e.target.files) stage(e.target.files);
              e.target.value = '';
            }}
          />
          <button type="button" className="p-1 text-gray-500 hover:text-gray-800" aria-label={t('chat.composer.attach')} title={t('chat.composer.attach')} onClick={() => fileInput.current?.click()}>
            <Paperclip size={18} />
          </button>
          <button type="button" className="p-1 text-gray-500 hover:text-gray-800" aria-label={t('chat.composer.emoji')} title={t('chat.composer.emoji')} onClick={() => {
              // A click on this button while the picker is open already closed it.
              if (Date.now() - emojiClosedAt.current <= 300) return;
              const box = rootRef.current?.getBoundingClientRect();
              if (box) setEmojiAt({ bottom: screenBottom() - box.top + 4, right: Math.max(8, Math.min(window.innerWidth - box.right, window.innerWidth - 360)) });
              setEmojiOpen((o) => !o);
            }}>
            <Smile size={18} />
          </button>
          <textarea
            ref={field}
            rows={1}
            className="input max-h-28 min-h-[2.25rem] flex-1 resize-none text-sm"
            aria-label={t('chat.composer.placeholder')}
            placeholder={t('chat.composer.placeholder')}
            value={text}
            onChange={(e) => change(e.target.value, e.target.selectionStart ?? e.target.value.length)}
            onSelect={(e) => setCaret(e.currentTarget.selectionStart ?? 0)}
            onKeyDown={onKey}
            onPaste={(e: ClipboardEvent) => {
              if (e.clipboardData.files.length) {
                e.preventDefault();
                stage(e.clipboardData.files);
              }
            }}
          />
          {text.trim() || staged.length > 0 ? (
            <button type="button" className="p-1 text-primary-600" aria-label={t('chat.composer.send')} title={t('chat.composer.send')} disabled={sending} onClick={() => void send()}>
              <Send size={18} />
            </button>
          ) : (
            <button type="button" className="p-1 text-gray-500 hover:text-gray-800" aria-label={t('chat.voice.record')} title={t('chat.voice.record')} onClick={() => void startRecording()}>
              <Mic size={18} />
            </button>
          )}
        </div>
      )}
    </div>
  );
}
