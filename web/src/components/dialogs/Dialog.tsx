import { useId, type ReactNode, type RefObject } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useFocusTrap } from '../../components/useFocusTrap';

/** A modal dialog that keeps the focus inside and closes on Escape. */
export function Dialog({
  title,
  onClose,
  children,
  footer,
  wide = false,
  initialFocus,
}: {
  title: string;
  onClose: () => void;
  children: ReactNode;
  footer: ReactNode;
  wide?: boolean;
  /** The element focused on opening; the first focusable one otherwise. */
  initialFocus?: RefObject<HTMLElement | null>;
}) {
  const { t } = useLanguage();
  const titleId = useId();
  const trap = useFocusTrap<HTMLDivElement>(true, onClose, { initialFocus });
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40 p-4 animate-fade-in">
      <div
        ref={trap}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        className={`card flex max-h-[90vh] w-full flex-col ${wide ? 'max-w-2xl' : 'max-w-md'}`}
      >
        <div className="flex items-center justify-between border-b border-gray-200 px-6 py-4 dark:border-gray-800">
          <h2 id={titleId} className="text-lg font-semibold text-gray-900 dark:text-gray-100">
            {title}
          </h2>
          <button type="button" aria-label={t('common.close')} className="rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800" onClick={onClose}>
            <X aria-hidden="true" className="h-5 w-5" />
          </button>
        </div>
        <div className="overflow-y-auto px-6 py-4">{children}</div>
        <div className="flex justify-end gap-3 border-t border-gray-200 px-6 py-4 dark:border-gray-800">{footer}</div>
      </div>
    </div>
  );
}
