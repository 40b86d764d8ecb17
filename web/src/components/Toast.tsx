import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type RefObject } from 'react';
import { AlertCircle, AlertTriangle, CheckCircle2, Info, X } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';

export type ToastType = 'success' | 'error' | 'warning' | 'info';
export type ToastAction = { label: string; onClick: () => void };
export type Toast = { id: string; type: ToastType; title: string; message?: string; duration: number; action?: ToastAction };

export const DEFAULT_DURATION_MS = 5000;
export const ERROR_DURATION_MS = 8000;
/** At most this many notices show at once; a newer one retires the oldest,
 *  and a repeated one replaces its twin, so they never pile up over the page. */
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

  return (
    <ToastContext.Provider value={value}>
      {children}
      <ToastRegion toasts={toasts} onClose={removeToast} />
    </ToastContext.Provider>
  );
}

const STYLE: Record<ToastType, { icon: typeof Info; tone: string }> = {
  success: { icon: CheckCircle2, tone: 'border-green-300 text-green-800 dark:text-green-200' },
  error: { icon: AlertCircle, tone: 'border-red-300 text-red-800 dark:text-red-200' },
  warning: { icon: AlertTriangle, tone: 'border-amber-300 text-amber-800 dark:text-amber-200' },
  info: { icon: Info, tone: 'border-blue-300 text-blue-800 dark:text-blue-200' },
};

/** The CSS variable that holds how far down the window the notices reach
 *  (0px while none shows). Dialogs keep their frame below it, so a notice
 *  never lies over a field or a button of an open dialog. */
export const NOTICE_ROOM_VAR = '--notice-room';

/** Keeps NOTICE_ROOM_VAR on the document root in step with the region's size. */
function usePublishedNoticeRoom(region: RefObject<HTMLDivElement | null>, count: number) {
  useLayoutEffect(() => {
    const root = document.documentElement;
    const element = region.current;
    const publish = () => {
      const box = element?.getBoundingClientRect();
      const reach = count > 0 && box && box.height > 0 ? Math.ceil(box.bottom) + 8 : 0;
      root.style.setProperty(NOTICE_ROOM_VAR, `${reach}px`);
    };
    publish();
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(publish);
    observer.observe(element);
    return () => observer.disconnect();
  }, [region, count]);
  useEffect(
    () => () => {
      document.documentElement.style.removeProperty(NOTICE_ROOM_VAR);
    },
    [],
  );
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
      // Top centre: the page's title row and the header keep their controls at
      // the sides there, and dialogs and save bars keep theirs at the bottom,
      // so a notice never lies over a button it reports on. An open dialog
      // moves its frame below the notices (see NOTICE_ROOM_VAR).
      className="pointer-events-none fixed left-1/2 top-2 z-[60] flex w-96 max-w-[calc(100vw-2rem)] -translate-x-1/2 flex-col gap-2"
    >
      {toasts.map((toast) => {
        const { icon: Icon, tone } = STYLE[toast.type];
        return (
          <div
            key={toast.id}
            role={toast.type === 'error' ? 'alert' : 'status'}
            // Clicks pass through the notice to whatever lies beneath; only
            // its own buttons take them.
            className={`flex animate-slide-in items-start gap-3 rounded-lg border bg-white p-3 shadow-lg dark:bg-gray-900 ${tone}`}
          >
            <Icon aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0" />
            <div className="min-w-0 flex-1">
              <p className="text-sm font-semibold">{toast.title}</p>
              {toast.message && <p className="mt-1 break-words text-sm text-gray-700 dark:text-gray-300">{toast.message}</p>}
              {toast.action && (
                <button
                  type="button"
                  className="pointer-events-auto mt-2 text-sm font-medium underline"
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
              className="pointer-events-auto rounded p-1 text-gray-500 hover:text-gray-800 dark:hover:text-gray-200"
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
