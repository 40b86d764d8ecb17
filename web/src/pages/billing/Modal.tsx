import { useId, type ReactNode } from 'react';
import { DialogFrame } from '../../components/DialogFrame';
import { useFocusTrap } from '../../components/useFocusTrap';

/** A modal dialog of the billing page; Escape closes it (the innermost first). */
export function Modal({
  title,
  onClose,
  children,
  footer,
  wide = false,
  escape = true,
}: {
  title: ReactNode;
  onClose: () => void;
  children: ReactNode;
  /** Totals and actions, kept in view under the scrolling body. */
  footer?: ReactNode;
  wide?: boolean;
  /** False while a dialog above this one takes Escape. */
  escape?: boolean;
}) {
  const titleId = useId();
  const container = useFocusTrap<HTMLDivElement>(true, onClose, { closeOnEscape: escape });
  return (
    <DialogFrame frameRef={container} titleId={titleId} title={title} footer={footer} widthClass={wide ? 'max-w-3xl' : 'max-w-md'} bodyClass="">
      {children}
    </DialogFrame>
  );
}
