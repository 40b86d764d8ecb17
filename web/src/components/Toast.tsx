import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { AlertCircle, AlertTriangle, CheckCircle2, Info, X } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { NOTICE_ROOM_VAR, SCREEN_AREA_ATTRIBUTE } from '../lib/screenArea';

export type ToastType = 'success' | 'error' | 'warning' | 'info';
export type ToastAction = { label: string; onClick: () => void };
export type Toast = { id: string; type: ToastType; title: string; message?: string; duration: number; action?: ToastAction };

export const DEFAULT_DURATION_MS = 5000;
export const ERROR_DURATION_MS = 8000;
/** At most this many notices show at once; a newer one retires the oldest,
 *  and a repeated one replaces its twin, so they never pile up. */
export const MAX_VISIBLE_TOASTS = 3;

export function newToastId(now: number = Date.now()): string {
  let random = '';
  while (random.length < 9) random += Math.random().toString(36).slice(2);
  return `toast-${now}-${random.slice(0, 9)}`;
}

type Show = (title: string, message?: string, duration?: number, action?: ToastAction) => string;
type ToastContextValue = {
  toasts: Toast[];
  addToast: (type: ToastType, title: string, message?: string, duration?: number, action?: ToastAction) => string;
  success: Show;
  error: Show;
  warning: Show;
  info: Show;
  removeToast: (id: string) => void;
};

const ToastContext = createContext<ToastContextValue | null>(null);

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const map = timers.current;
    return () => {
      for (const handle of map.values()) clearTimeout(handle);
      map.clear();
    };
  }, []);

  const removeToast = useCallback((id: string) => {
    const handle = timers.current.get(id);
    if (handle) clearTimeout(handle);
    timers.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);

  const addToast = useCallback(
    (type: ToastType, title: string, message?: string, duration?: number, action?: ToastAction) => {
      const id = newToastId();
      const ms = duration ?? (type === 'error' ? ERROR_DURATION_MS : DEFAULT_DURATION_MS);
      setToasts((list) => {
        // The same notice again replaces the one still showing.
        const same = (t: Toast) => t.type === type && t.title === title && t.message === message && !t.action && !action;
        for (const old of list.filter(same)) {
          const handle = timers.current.get(old.id);
          if (handle) clearTimeout(handle);
          timers.current.delete(old.id);
        }
        const next = [...list.filter((t) => !same(t)), { id, type, title, message, duration: ms, action }];
        const retired = next.slice(0, Math.max(0, next.length - MAX_VISIBLE_TOASTS));
        for (const old of retired) {
          const handle = timers.current.get(old.id);
          if (handle) clearTimeout(handle);
          timers.current.delete(old.id);
        }
        return next.slice(retired.length);
      });
      if (ms > 0) timers.current.set(id, setTimeout(() => removeToast(id), ms));
      return id;
    },
    [removeToast],
  );

  const value = useMemo<ToastContextValue>(
    () => ({
      toasts,
      addToast,
      removeToast,
      success: (title, message, duration, action) => addToast('success', title, message, duration, action),
      error: (title, message, duration, action) => addToast('error', title, message, duration, action),
      warning: (title, message, duration, action) => addToast('warning', title, message, duration, action),
      info: (title, message, duration, action) => addToast('info', title, message, duration, action),
    }),
    [toasts, addToast, removeToast],
  );

  const screenArea = { [SCREEN_AREA_ATTRIBUTE]: '' };
  return (
    <ToastContext.Provider value={value}>
      {/* The window holds the screen area over the notices. Every screen, and
          every dialog, menu or dock drawn over it, keeps inside the screen
          area (painted within it, and `fixed` to it, not to the window), so
          a notice never lies over a control, whatever is scrolled or open. */}
      <div className="flex h-screen flex-col">
        <div {...screenArea} className="relative min-h-0 flex-1 [contain:paint]">
          <div className="h-full overflow-y-auto">{children}</div>
        </div>
        <ToastRegion toasts={toasts} onClose={removeToast} />
      </div>
    </ToastContext.Provider>
  );
}

const STYLE: Record<ToastType, { icon: typeof Info; tone: string }> = {
  success: { icon: CheckCircle2, tone: 'border-green-300 text-green-800 dark:text-green-200' },
  error: { icon: AlertCircle, tone: 'border-red-300 text-red-800 dark:text-red-200' },
  warning: { icon: AlertTriangle, tone: 'border-amber-300 text-amber-800 dark:text-amber-200' },
  info: { icon: Info, tone: 'border-blue-300 text-blue-800 dark:text-blue-200' },
};

/** The control an event reached: the button around the icon pressed, for one. */
function controlOf(event: Event): Element | null {
  const target = event.target instanceof Element ? event.target : null;
  return target?.closest('button, a, input, select, textarea, [role="button"], [tabindex]:not([tabindex="-1"])') ?? target;
}

/** The notices grew by `grown` px, and the screen area lost as much at its
 *  foot: the control last used, on show until then, is brought back into
 *  view, so a Save pressed at the page's lower edge stays in sight. */
function keepInView(used: Element | null, grown: number) {
  const area = document.querySelector(`[${SCREEN_AREA_ATTRIBUTE}]`);
  if (!area || !used?.isConnected || !area.contains(used)) return;
  let scroller = used.parentElement;
  while (scroller && scroller !== area && getComputedStyle(scroller).overflowY === 'visible') scroller = scroller.parentElement;
  const [box, view] = [used.getBoundingClientRect(), (scroller ?? area).getBoundingClientRect()];
  if (box.bottom > view.top && box.top < view.bottom + grown) used.scrollIntoView({ block: 'nearest' });
}

/** Keeps NOTICE_ROOM_VAR on the document root in step with the region's
 *  height, and the control last used in view as the notices grow. */
function usePublishedNoticeRoom(region: RefObject<HTMLDivElement | null>, count: number) {
  const published = useRef(0);
  const lastUsed = useRef<Element | null>(null);
  useEffect(() => {
    const note = (event: Event) => {
      lastUsed.current = controlOf(event);
    };
    document.addEventListener('pointerdown', note, true);
    document.addEventListener('keydown', note, true);
    return () => {
      document.removeEventListener('pointerdown', note, true);
      document.removeEventListener('keydown', note, true);
      document.documentElement.style.removeProperty(NOTICE_ROOM_VAR);
    };
  }, []);
  useLayoutEffect(() => {
    const root = document.documentElement;
    const element = region.current;
    const publish = () => {
      const box = element?.getBoundingClientRect();
      const room = count > 0 && box ? Math.ceil(box.height) : 0;
      root.style.setProperty(NOTICE_ROOM_VAR, `${room}px`);
      if (room > published.current) keepInView(lastUsed.current, room - published.current);
      published.current = room;
    };
    publish();
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(publish);
    observer.observe(element);
    return () => observer.disconnect();
  }, [region, count]);
}

function ToastRegion({ toasts, onClose }: { toasts: Toast[]; onClose: (id: string) => void }) {
  const { t } = useLanguage();
  const region = useRef<HTMLDivElement>(null);
  usePublishedNoticeRoom(region, toasts.length);
  return (
    <div
      ref={region}
      role="region"
      aria-label={t('toast.regionLabel')}
      aria-live="polite"
      // The window's foot, under the screen area: the notices take their
      // room there, side by side towards the right corner, and lie over
      // nothing. Empty, it takes no room at all.
      className={`flex shrink-0 items-start justify-end gap-2 ${
        toasts.length > 0 ? 'border-t border-gray-200 bg-gray-100 p-2 dark:border-gray-800 dark:bg-gray-950' : ''
      }`}
    >
      {toasts.map((toast) => {
        const { icon: Icon, tone } = STYLE[toast.type];
        return (
          <div
            key={toast.id}
            role={toast.type === 'error' ? 'alert' : 'status'}
            // As wide as its text needs, up to 42rem; a narrow window shares
            // its width between them, however many show.
            className={`flex w-max min-w-0 max-w-2xl shrink animate-slide-in items-start gap-3 rounded-lg border bg-white p-3 shadow-sm dark:bg-gray-900 ${tone}`}
          >
            <Icon aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0" />
            <div className="min-w-0 flex-1">
              <p className="text-sm font-semibold">{toast.title}</p>
              {toast.message && <p className="mt-1 break-words text-sm text-gray-700 dark:text-gray-300">{toast.message}</p>}
              {toast.action && (
                <button
                  type="button"
                  className="mt-2 text-sm font-medium underline"
                  onClick={() => {
                    toast.action!.onClick();
                    onClose(toast.id);
                  }}
                >
                  {toast.action.label}
                </button>
              )}
            </div>
            <button
              type="button"
              aria-label={t('toast.dismiss')}
              className="rounded p-1 text-gray-500 hover:text-gray-800 dark:hover:text-gray-200"
              onClick={() => onClose(toast.id)}
            >
              <X aria-hidden="true" className="h-4 w-4" />
            </button>
          </div>
        );
      })}
    </div>
  );
}

export function useToast(): ToastContextValue {
  const value = useContext(ToastContext);
  if (!value) throw new Error('useToast must be used within a ToastProvider');
  return value;
}
