// Trace lines sent to the core's trace log.

import { invokeCommand } from './commands';

const KEPT_QUERY_KEYS = new Set(['error', 'error_description', 'app', 'provider', 'status', 'v', 'version']);

const URL_RUN = /[A-Za-z0-9+.-]+:\/\/[^\s"'\\]*/g;

const charCount = (text: string) => Array.from(text).length;

function redactUrl(url: string): string {
  let rest = url;
  let fragment = '';
  const hash = rest.indexOf('#');
  if (hash >= 0) {
    fragment = `#<redacted:${charCount(rest.slice(hash + 1))}>`;
    rest = rest.slice(0, hash);
  }
  const question = rest.indexOf('?');
  if (question < 0) return rest + fragment;
  const base = rest.slice(0, question + 1);
  const query = rest
    .slice(question + 1)
    .split('&')
    .map((pair) => {
      const eq = pair.indexOf('=');
      if (eq < 0) return pair;
      const key = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      if (KEPT_QUERY_KEYS.has(key.toLowerCase())) return pair;
      return `${key}=<redacted:${charCount(value)}>`;
    })
    .join('&');
  return base + query + fragment;
}

/** Redacts every URL-like run: query values (but a few harmless keys) and
 *  fragments become "<redacted:{length}>". */
export function redactUrls(text: string): string {
  return text.replace(URL_RUN, (url) => redactUrl(url));
}

/** The text of a trace detail: text as is, anything else as JSON text. */
export function traceDetailText(detail: unknown): string {
  if (typeof detail === 'string') return detail;
  try {
    const json = JSON.stringify(detail);
    return json === undefined ? String(detail) : json;
  } catch {
    return String(detail);
  }
}

/** Sends one trace line to the core; never fails. */
export function traceFrontend(event: string, detail: unknown): void {
  try {
    // Tracing never fails what it traces.
    invokeCommand('trace_frontend', { event, detail: redactUrls(traceDetailText(detail)) }).catch(() => {});
  } catch {
    // Tracing must never disturb the interface.
  }
}
