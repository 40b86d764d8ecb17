// A chat message's file: images with a full-window viewer and voice notes
// with a player, their bytes fetched once the bubble comes into view and kept
// while the conversation is open; other files with Open and Save as, which
// read the bytes on the core only when pressed.

import { useCallback, useEffect, useId, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { createPortal } from 'react-dom';
import { useToast } from '../Toast';
import { DialogFrame } from '../DialogFrame';
import { useFocusTrap } from '../useFocusTrap';
import { useLanguage } from '../../i18n/LanguageProvider';
import { attachmentUrl } from '../../lib/chatAttachments';
import { invokeCommand } from '../../lib/commands';
import { errorText } from '../../lib/errorText';
import { pickSavePath } from '../../lib/dialogs';
import { openExternal } from '../../lib/bridge';
import { useCoreEvent } from '../../lib/events';
import { clockOf, sizeText, waveform, type ChatMessage } from '../../state/chatModel';
import { useRead } from '../../lib/useRead';
import { screenArea } from '../../lib/screenArea';

/** Whether the element has come into view once (for good after that); true
 *  at once where the browser cannot tell. */
function useSeen(ref: React.RefObject<Element | null>, watch: boolean) {
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    const el = ref.current;
    if (!watch || seen || !el) return undefined;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setSeen(true);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref, watch, seen]);
  return seen;
}

function useAttachmentUrl(roomId: string, id: string, wanted: boolean) {
  // Bytes still on their way from another computer load once they are stored
  // here, also when they are stored while a read that will miss them is
  // still under way: that read tries again.
  const loading = useRef(false);
  const storedMeanwhile = useRef(false);
  const read = useRead(
    useCallback(async () => {
      if (!wanted) return null;
      loading.current = true;
      try {
        for (;;) {
          storedMeanwhile.current = false;
          try {
            return await attachmentUrl(roomId, id);
          } catch (error) {
            if (!storedMeanwhile.current) throw error;
          }
        }
      } finally {
        loading.current = false;
      }
    }, [roomId, id, wanted]),
  );
  const url = read.data ?? null;
  useCoreEvent(
    'sync://data-updated',
    (event) => {
      const payload = event.payload as { entityType?: unknown; entityId?: unknown } | null;
      if (payload?.entityType !== 'attachment' || payload.entityId !== id) return;
      if (loading.current) storedMeanwhile.current = true;
      else void read.reload();
    },
    wanted && url === null,
  );
  // A retry shows the attachment loading again, not the failure it retries.
  const error = read.error != null && !read.reloading ? errorText(read.error) : null;
  return { url, error, retry: () => void read.reload() };
}

function useSaveAs(message: ChatMessage) {
  const { t } = useLanguage();
  const toast = useToast();
  return useCallback(async () => {
    try {
      const destPath = await pickSavePath({ defaultPath: message.file_name ?? 'file' });
      if (!destPath) return;
      await invokeCommand('chat_attachment_save_as', { attachmentId: message.attachment_id, destPath });
    } catch (error) {
      toast.error(t('chat.attachment.saveFailed'), errorText(error));
    }
  }, [message.attachment_id, message.file_name, t, toast]);
}

function ImageViewer({ url, name, onClose, onSave }: { url: string; name: string; onClose: () => void; onSave: () => void }) {
  const { t } = useLanguage();
  const titleId = useId();
  const frame = useFocusTrap<HTMLDivElement>(true, onClose);
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; px: number; py: number } | null>(null);
  const setClamped = (z: number) => {
    const next = Math.min(4, Math.max(1, z));
    setZoom(next);
    if (next === 1) setPan({ x: 0, y: 0 });
  };
  const onDown = (e: ReactPointerEvent) => {
    if (zoom <= 1) return;
    drag.current = { x: e.clientX, y: e.clientY, px: pan.x, py: pan.y };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: ReactPointerEvent) => {
    if (!drag.current) return;
    setPan({ x: drag.current.px + e.clientX - drag.current.x, y: drag.current.py + e.clientY - drag.current.y });
  };
  return (
    <DialogFrame
      frameRef={frame}
      titleId={titleId}
      title={name}
      widthClass="max-w-5xl"
      bodyClass="flex items-center justify-center overflow-hidden bg-gray-900 p-0"
      headerEnd={
        <div className="flex items-center gap-2">
          <button type="button" className="btn btn-secondary" aria-label={t('chat.viewer.zoomOut')} onClick={() => setClamped(zoom - 0.5)}>
            −
          </button>
          <span className="w-14 text-center text-sm tabular-nums" aria-live="polite">
            {Math.round(zoom * 100)}%
          </span>
          <button type="button" className="btn btn-secondary" aria-label={t('chat.viewer.zoomIn')} onClick={() => setClamped(zoom + 0.5)}>
            +
          </button>
          <button type="button" className="btn btn-secondary" onClick={onSave}>
            {t('chat.attachment.saveAs')}
          </button>
          <button type="button" className="btn btn-primary" onClick={onClose}>
            {t('chat.close')}
          </button>
        </div>
      }
    >
      <div
        className="flex h-[70vh] w-full items-center justify-center"
        onClick={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
        onWheel={(e) => setClamped(zoom * (1 - e.deltaY * 0.0015))}
      >
        <img
          src={url}
          alt={name}
          draggable={false}
          className={zoom > 1 ? 'max-h-full max-w-full cursor-grab select-none' : 'max-h-full max-w-full select-none'}
          style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }}
          onDoubleClick={() => setClamped(zoom > 1 ? 1 : 2.5)}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={() => (drag.current = null)}
        />
      </div>
    </DialogFrame>
  );
}

function VoicePlayer({ url, message }: { url: string; message: ChatMessage }) {
  const { t } = useLanguage();
  const audio = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [progress, setProgress] = useState(0);
  const bars = waveform(message.attachment_id ?? '');
  const saveAs = useSaveAs(message);
  return (
    <div className="flex flex-wrap items-center gap-2">
      <audio
        ref={audio}
        src={url}
        preload="metadata"
        onTimeUpdate={(e) => {
          const a = e.currentTarget;
          setProgress(a.duration ? a.currentTime / a.duration : 0);
        }}
        onEnded={() => {
          setPlaying(false);
          setProgress(0);
        }}
      />
      <button
        type="button"
        className="rounded-full bg-white/80 px-2 py-1 text-gray-900"
        aria-label={playing ? t('chat.voice.pause') : t('chat.voice.play')}
        onClick={() => {
          const a = audio.current;
          if (!a) return;
          if (playing) a.pause();
          else void a.play();
          setPlaying(!playing);
        }}
      >
        {playing ? '❚❚' : '▶'}
      </button>
      <div className="flex h-8 items-end gap-px" aria-hidden="true">
        {bars.map((h, i) => (
          <span
            key={i}
            className={i / bars.length < progress ? 'w-0.5 bg-current' : 'w-0.5 bg-current opacity-40'}
            style={{ height: `${h}%` }}
          />
        ))}
      </div>
      <span className="text-xs tabular-nums">{clockOf(message.duration_ms ?? 0)}</span>
      <button type="button" className="text-xs underline" onClick={saveAs}>
        {t('chat.attachment.saveAs')}
      </button>
    </div>
  );
}

export function AttachmentView({ message }: { message: ChatMessage }) {
  const { t } = useLanguage();
  const toast = useToast();
  const id = message.attachment_id ?? '';
  const shown = useRef<HTMLDivElement>(null);
  const media = (message.kind === 'image' || message.kind === 'voice') && !message.attachment_removed;
  const seen = useSeen(shown, media);
  const { url, error, retry } = useAttachmentUrl(message.room_id, id, media && seen);
  const [viewing, setViewing] = useState(false);
  const saveAs = useSaveAs(message);
  const name = message.file_name ?? 'file';

  if (message.attachment_removed) return <p className="text-sm italic">{t('chat.attachment.removed')}</p>;
  if (error)
    return (
      <button type="button" className="text-sm underline" title={error} onClick={retry}>
        {t('chat.attachment.retry')}
      </button>
    );

  if (message.kind === 'image') {
    if (!url)
      return (
        <p ref={shown} className="text-sm">
          {t('chat.loading')}
        </p>
      );
    return (
      <>
        <button type="button" onClick={() => setViewing(true)} aria-label={name}>
          <img src={url} alt={name} className="max-h-56 rounded" />
        </button>
        {/* Above the page, not inside the bubble: it takes none of the bubble's colours.
            In the screen area, so the notices stay clear of it. */}
        {viewing &&
          createPortal(
            <div className="text-gray-900 dark:text-gray-100">
              <ImageViewer url={url} name={name} onClose={() => setViewing(false)} onSave={saveAs} />
            </div>,
            screenArea(),
          )}
      </>
    );
  }
  if (message.kind === 'voice') {
    if (!url)
      return (
        <p ref={shown} className="text-sm">
          {t('chat.loading')}
        </p>
      );
    return <VoicePlayer url={url} message={message} />;
  }
  const badge = (message.mime?.split('/').pop() ?? '').slice(0, 4) || 'file';
  const open = async () => {
    try {
      const path = await invokeCommand<string>('chat_attachment_save_for_open', { attachmentId: id, fileName: message.file_name ?? 'file' });
      await openExternal(path);
    } catch {
      toast.error(t('chat.attachment.openFailed'));
    }
  };
  return (
    <div className="space-y-1 rounded bg-white/80 p-2 text-gray-900">
      <div className="flex min-w-0 items-center gap-2">
        <span className="shrink-0 rounded bg-gray-200 px-1 text-[10px] font-semibold uppercase">{badge}</span>
        <div className="min-w-0">
          <p className="truncate text-sm font-medium" title={name}>
            {name}
          </p>
          <p className="text-xs text-gray-600">{sizeText(message.byte_size ?? 0)}</p>
        </div>
      </div>
      <div className="flex gap-3">
        <button type="button" className="text-xs underline" onClick={() => void open()}>
          {t('chat.attachment.open')}
        </button>
        <button type="button" className="text-xs underline" onClick={() => void saveAs()}>
          {t('chat.attachment.saveAs')}
        </button>
      </div>
    </div>
  );
}
