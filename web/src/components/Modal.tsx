// A modal dialog on the shared frame, with a close button and the form
// pieces its fields use. Escape is handled by the page that opens it, which
// closes only the innermost dialog.
import { useEffect, useId, useSyncExternalStore, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { DialogFrame } from './DialogFrame';
import { useFocusTrap } from './useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';

// The open dialogs, innermost last: only the innermost traps focus, so a
// dialog opened over another keeps Tab inside itself.
let openDialogs: string[] = [];
const listeners = new Set<() => void>();
const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};
const setOpenDialogs = (next: string[]) => {
  openDialogs = next;
  for (const listener of listeners) listener();
};

export function useInnermost(id: string): boolean {
  useEffect(() => {
    setOpenDialogs([...openDialogs, id]);
    return () => setOpenDialogs(openDialogs.filter((d) => d !== id));
  }, [id]);
  return useSyncExternalStore(subscribe, () => openDialogs[openDialogs.length - 1] === id);
}

export function Modal({
  title,
  onClose,
  children,
  footer,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}) {
  const { t } = useLanguage();
  const titleId = useId();
  const innermost = useInnermost(titleId);
  const container = useFocusTrap<HTMLDivElement>(innermost, onClose, { closeOnEscape: false });
  return (
    <DialogFrame
      frameRef={container}
      titleId={titleId}
      title={title}
      widthClass={wide ? 'max-w-3xl' : 'max-w-lg'}
      headerEnd={
        <button
          type="button"
          className="rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800"
          aria-label={t('common.close')}
          onClick={onClose}
        >
          <X aria-hidden="true" className="h-5 w-5" />
        </button>
      }
      footer={footer && <div className="flex flex-wrap justify-end gap-2">{footer}</div>}
    >
      {children}
    </DialogFrame>
  );
}

export const inputClass = (error?: string) =>
  `w-full rounded-md border px-3 py-2 text-sm dark:bg-gray-800 ${
    error ? 'border-red-500' : 'border-gray-300 dark:border-gray-700'
  }`;

export function FieldLabel({ htmlFor, children, required }: { htmlFor: string; children: ReactNode; required?: boolean }) {
  return (
    <label htmlFor={htmlFor} className="mb-1 block text-sm font-medium text-gray-700 dark:text-gray-300">
      {children}
      {required && <span className="text-red-600"> *</span>}
    </label>
  );
}
