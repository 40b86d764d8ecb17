// Window-wide handlers installed once, before the interface mounts.

import { appLog } from '../lib/appLog';
import { getVersion } from '../lib/bridge';
import { traceFrontend } from '../lib/trace';

function reasonText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function installErrorHandlers(win: Window = window): void {
  win.addEventListener('error', (event: ErrorEvent) => {
    const detail = `${event.message} at ${event.filename}:${event.lineno}:${event.colno}`;
    appLog.error('Uncaught error', { detail, stack: event.error instanceof Error ? event.error.stack : undefined });
    traceFrontend('onerror', detail);
  });
  win.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    const reason = reasonText(event.reason);
    appLog.error('Unhandled promise rejection', {
      reason,
      stack: event.reason instanceof Error ? event.reason.stack : undefined,
    });
    traceFrontend('unhandledrejection', reason);
  });
}

export async function logApplicationStarted(): Promise<void> {
  let version: string;
  try {
    version = await getVersion();
  } catch {
    version = 'unknown';
  }
  appLog.info('Application started', { version, userAgent: navigator.userAgent, language: navigator.language });
}

/** Whether a key press is one of the developer shortcuts the window swallows. */
export function isSwallowedKey(e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey'>): boolean {
  const key = e.key.toLowerCase();
  if (e.key === 'F12') return true;
  if (e.ctrlKey && e.shiftKey && (key === 'i' || key === 'j' || key === 'c')) return true;
  if (e.ctrlKey && !e.shiftKey && key === 'u') return true;
  // Ctrl+P (print) goes; Ctrl+Shift+P stays free for the quick actions palette.
  if ((e.ctrlKey || e.metaKey) && (key === 's' || (key === 'p' && !e.shiftKey))) return true;
  return false;
}

export function suppressBrowserChrome(win: Window = window): void {
  win.addEventListener('contextmenu', (e) => e.preventDefault());
  win.addEventListener(
    'keydown',
    (e) => {
      if (isSwallowedKey(e)) {
        e.preventDefault();
        e.stopPropagation();
      }
    },
    true,
  );
}
