import type { ReactNode } from 'react';

/** A horizontally scrolling region that keyboard users can focus and scroll. */
export function TableScroll({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div role="region" aria-label={label} tabIndex={0} data-scroll-x="" className="overflow-x-auto focus:outline-none focus-visible:ring-2 focus-visible:ring-primary-500">
      {children}
    </div>
  );
}
