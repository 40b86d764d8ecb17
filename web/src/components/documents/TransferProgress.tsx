// The progress of one large file on its way to or from the core.

/** A bar with its label; "{percent}" in the label is the whole percentage
 *  done. An optional button stops the transfer. */
export function TransferProgress({
  label,
  done,
  total,
  stopLabel,
  onStop,
}: {
  label: string;
  done: number;
  total: number;
  stopLabel?: string;
  onStop?: () => void;
}) {
  const percent = total > 0 ? Math.min(100, Math.floor((done / total) * 100)) : 0;
  const text = label.replace('{percent}', String(percent));
  return (
    <div className="space-y-1" role="group" aria-label={text}>
      <div className="flex items-center justify-between gap-3 text-sm text-gray-700 dark:text-gray-200">
        <span aria-live="polite">{text}</span>
        {onStop && (
          <button type="button" className="btn-secondary" onClick={onStop}>
            {stopLabel}
          </button>
        )}
      </div>
      <div
        role="progressbar"
        aria-label={text}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        className="h-2 w-full overflow-hidden rounded bg-gray-200 dark:bg-gray-700"
      >
        <div className="h-full bg-primary-600 transition-[width]" style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}
