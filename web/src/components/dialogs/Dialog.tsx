import { useId, type ReactNode, type RefObject } from 'react';
import { X } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { DialogFrame } from '../../components/DialogFrame';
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
    <DialogFrame
      frameRef={trap}
      titleId={titleId}
      title={<span className="text-gray-900 dark:text-gray-100">{title}</span>}
      headerEnd={
        <button type="button" aria-label={t('common.close')} className="rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800" onClick={onClose}>
          <X aria-hidden="true" className="h-5 w-5" />
        </button>
      }
      footer={<div className="flex justify-end gap-3">{footer}</div>}
      widthClass={wide ? 'max-w-2xl' : 'max-w-md'}
      bodyClass=""
    >
      {children}
    </DialogFrame>
  );
}
