import type { ReactNode } from 'react';
import { useLanguage } from '../i18n/LanguageProvider';

/** A busy, labelled status region around placeholders. */
export function SkeletonRegion({ label, children }: { label?: string; children: ReactNode }) {
  const { t } = useLanguage();
  return (
    <div role="status" aria-busy="true" aria-label={label ?? t('common.loading')}>
      {children}
    </div>
  );
}

export function Skeleton({ className = 'h-4 w-full' }: { className?: string }) {
  return <div aria-hidden="true" className={`skeleton ${className}`} />;
}

export function SkeletonTable({ rows = 5, columns = 5 }: { rows?: number; columns?: number }) {
  return (
    <SkeletonRegion>
      <div className="space-y-3">
        {Array.from({ length: rows }, (_, r) => (
          <div key={r} className="flex gap-4">
            {Array.from({ length: columns }, (_, c) => (
              <Skeleton key={c} className="h-4 flex-1" />
            ))}
          </div>
        ))}
      </div>
    </SkeletonRegion>
  );
}

export function SkeletonCards({ count = 6 }: { count?: number }) {
  return (
    <SkeletonRegion>
      <div className="grid grid-cols-1 gap-4 sm:grid-cols-2 lg:grid-cols-3">
        {Array.from({ length: count }, (_, i) => (
          <div key={i} className="card space-y-3 p-4">
            <Skeleton className="h-5 w-1/2" />
            <Skeleton className="h-4 w-full" />
            <Skeleton className="h-4 w-3/4" />
          </div>
        ))}
      </div>
    </SkeletonRegion>
  );
}

export function SkeletonList({ rows = 5 }: { rows?: number }) {
  return (
    <SkeletonRegion>
      <div className="space-y-3">
        {Array.from({ length: rows }, (_, i) => (
          <div key={i} className="flex items-center gap-3">
            <Skeleton className="h-10 w-10 rounded-full" />
            <div className="flex-1 space-y-2">
              <Skeleton className="h-4 w-1/3" />
              <Skeleton className="h-3 w-1/2" />
            </div>
          </div>
        ))}
      </div>
    </SkeletonRegion>
  );
}
