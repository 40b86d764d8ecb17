import { createContext, useCallback, useContext, useId, useMemo, useRef, useState, type ReactNode } from 'react';
import { AlertTriangle, Info, Trash2 } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { DialogFrame } from './DialogFrame';
import { Spinner } from './Spinner';
import { useFocusTrap } from './useFocusTrap';

export type ConfirmVariant = 'warning' | 'danger' | 'info';
export type ConfirmRequest = {
  title: string;
  message: string;
  objectName?: string;
  variant?: ConfirmVariant;
  confirmText?: string;
  cancelText?: string;
  busyText?: string;
  onConfirm: () => void | Promise<unknown>;
  onCancel?: () => void;
  awaitConfirm?: boolean;
};

type ConfirmContextValue = { confirm: (request: ConfirmRequest) => void; isOpen: boolean };
const ConfirmContext = createContext<ConfirmContextValue | null>(null);

export function ConfirmDialogProvider({ children }: { children: ReactNode }) {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  // Each request gets its own dialog instance, so a replacement starts fresh.
  const [serial, setSerial] = useState(0);
  const confirm = useCallback((next: ConfirmRequest) => {
    setRequest(next);
    setSerial((n) => n + 1);
  }, []);
  const close = useCallback((done: ConfirmRequest) => setRequest((current) => (current === done ? null : current)), []);
  const value = useMemo(() => ({ confirm, isOpen: request !== null }), [confirm, request]);
  return (
    <ConfirmContext.Provider value={value}>
      {children}
      {request && <ConfirmDialog key={serial} request={request} onClose={() => close(request)} />}
    </ConfirmContext.Provider>
  );
}

const VARIANT: Record<ConfirmVariant, { icon: typeof Info; iconTone: string; button: string }> = {
  warning: { icon: AlertTriangle, iconTone: 'text-amber-600', button: 'bg-amber-600 hover:bg-amber-700 text-white' },
  danger: { icon: Trash2, iconTone: 'text-red-600', button: 'bg-red-600 hover:bg-red-700 text-white' },
  info: { icon: Info, iconTone: 'text-primary-600', button: 'bg-primary-600 hover:bg-primary-700 text-primary-fg' },
};

function ConfirmDialog({ request, onClose }: { request: ConfirmRequest; onClose: () => void }) {
  const { t } = useLanguage();
  const variant = request.variant ?? 'warning';
  const [busy, setBusy] = useState(false);
  const cancelRef = useRef<HTMLButtonElement>(null);
  const confirmRef = useRef<HTMLButtonElement>(null);
  const titleId = useId();
  const messageId = useId();

  const cancel = useCallback(() => {
    if (busy) return;
    onClose();
    request.onCancel?.();
  }, [busy, onClose, request]);

  const trap = useFocusTrap<HTMLDivElement>(true, cancel, {
    initialFocus: variant === 'danger' ? cancelRef : confirmRef,
  });

  const doConfirm = async () => {
    if (busy) return;
    if (!request.awaitConfirm) {
      onClose();
      void request.onConfirm();
      return;
    }
    setBusy(true);
    try {
      await request.onConfirm();
    } catch {
      // The caller reports its own failure; the dialog only closes.
    } finally {
      onClose();
    }
  };

  const { icon: Icon, iconTone, button } = VARIANT[variant];
  return (
    <DialogFrame
      frameRef={trap}
      role="alertdialog"
      describedBy={messageId}
      icon={<Icon aria-hidden="true" className={`h-6 w-6 shrink-0 ${iconTone}`} />}
      titleId={titleId}
      title={<span className="text-gray-900 dark:text-gray-100">{request.title}</span>}
      footer={
        <div className="flex justify-end gap-3">
          <button ref={cancelRef} type="button" className="btn-secondary" disabled={busy} onClick={cancel}>
            {request.cancelText ?? t('common.cancel')}
          </button>
          <button
            ref={confirmRef}
            type="button"
            className={`inline-flex items-center gap-2 rounded-md px-4 py-2 text-sm font-medium disabled:opacity-60 ${button}`}
            disabled={busy}
            onClick={() => void doConfirm()}
          >
            {busy && <Spinner size="sm" className="border-white border-t-transparent" />}
            {busy ? (request.busyText ?? t('common.loading')) : (request.confirmText ?? t('common.confirm'))}
          </button>
        </div>
      }
      widthClass="max-w-md"
      bodyClass=""
    >
      {/* A long message scrolls; the buttons under it stay in view. */}
      <p id={messageId} className="whitespace-pre-line text-sm text-gray-700 dark:text-gray-300">
        {request.message}
      </p>
      {request.objectName && <p className="mt-2 break-words text-sm font-bold">{request.objectName}</p>}
    </DialogFrame>
  );
}

export function useConfirmDialog(): ConfirmContextValue {
  const value = useContext(ConfirmContext);
  if (!value) throw new Error('useConfirmDialog must be used within a ConfirmDialogProvider');
  return value;
}
