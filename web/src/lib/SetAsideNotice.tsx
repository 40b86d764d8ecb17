// The amber notice that explains an entry set aside after two computers added
// the same thing before they synced.
import { AlertTriangle } from 'lucide-react';

export function SetAsideNotice({
  title,
  message,
  lines,
  action,
}: {
  title: string;
  message: string;
  lines?: readonly string[];
  action?: string;
}) {
  return (
    <div
      role="status"
      className="flex gap-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100"
    >
      <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
      <div className="space-y-1">
        <p className="font-semibold">{title}</p>
        <p>{message}</p>
        {lines && lines.length > 0 && (
          <ul className="list-disc pl-5">
            {lines.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
        )}
        {action && <p>{action}</p>}
      </div>
    </div>
  );
}
