// The frame every modal dialog shares: a title bar, a body that scrolls and a
// footer that does not. The frame never grows past the window, so the title
// and the footer's totals and actions stay in view however tall the body is
// and however far the page is zoomed.

import type { ReactNode, Ref } from 'react';

export function DialogFrame({
  frameRef,
  role = 'dialog',
  describedBy,
  icon,
  titleId,
  title,
  subtitle,
  headerEnd,
  footer,
  widthClass,
  bodyClass = 'space-y-4',
  children,
}: {
  frameRef: Ref<HTMLDivElement>;
  /** `alertdialog` for a question that interrupts the work. */
  role?: 'dialog' | 'alertdialog';
  /** The id of the text that describes the dialog. */
  describedBy?: string;
  /** Before the title. */
  icon?: ReactNode;
  titleId: string;
  title: ReactNode;
  /** A line under the title, outside the heading. */
  subtitle?: ReactNode;
  /** Beside the title: a close button, for one. */
  headerEnd?: ReactNode;
  /** Totals and actions, always visible under the body. */
  footer?: ReactNode;
  widthClass: string;
  bodyClass?: string;
  children: ReactNode;
}) {
  return (
    // `!m-0`: a page that spaces its children (space-y-*) must not push the
    // backdrop down and leave a band of the page above it undimmed.
    // It fills the screen area, which ends above the notices: while they
    // show, the body gives up the height and the footer stays in view.
    <div className="fixed inset-0 z-50 !m-0 flex items-start justify-center bg-black/50 p-2 sm:p-6">
      <div
        ref={frameRef}
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={describedBy}
        className={`card flex max-h-full w-full flex-col bg-white dark:bg-gray-900 ${widthClass}`}
      >
        <div className="flex shrink-0 items-center justify-between gap-2 border-b border-gray-200 px-6 py-3 dark:border-gray-800">
          {icon}
          <div className="min-w-0 flex-1">
            <h2 id={titleId} className="text-lg font-semibold">
              {title}
            </h2>
            {subtitle && <p className="text-sm text-gray-600 dark:text-gray-400">{subtitle}</p>}
          </div>
          {headerEnd}
        </div>
        <div data-dialog-body="" className={`min-h-0 flex-1 overflow-y-auto px-6 py-4 ${bodyClass}`}>
          {children}
        </div>
        {footer && <div className="shrink-0 border-t border-gray-200 px-6 py-3 dark:border-gray-800">{footer}</div>}
      </div>
    </div>
  );
}
