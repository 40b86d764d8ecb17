// The one road from the interface to the native core.
//
// Commands travel as `POST /ipc/<command>` with the argument object as JSON
// body; the core always answers HTTP 200 with either {"ok": result} or
// {"error": text}. Events arrive over one WebSocket at `/events`, each message
// {"event": name, "payload": value}. The session cookie set at launch
// authenticates both, so every request stays same-origin.
//
// Everything else in the interface reaches the core through this module, so
// tests can replace it wholesale.

import { BYTE_BODY_TYPE, encodeArguments, scanByteReply } from './byteBodies';

export type CoreEvent<T = unknown> = { event: string; payload: T };
/** `reply: 'bytes'`: the result is an array of byte values, answered as a Uint8Array. */
export type InvokeOptions = { reply?: 'json' | 'bytes' };
export type EventHandler<T = unknown> = (event: CoreEvent<T>) => void;
export type UnlistenFn = () => void;

type SocketLike = {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
};

export type BridgeDeps = {
  fetch: typeof fetch;
  createSocket: (url: string) => SocketLike;
  /** Origin of the page, e.g. "http://127.0.0.1:4123". */
  origin: string;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
};

/** Reconnect delays for the event socket: doubling from 250 ms up to 10 s. */
export const RECONNECT_INITIAL_MS = 250;
export const RECONNECT_MAX_MS = 10_000;

/** Path of a command: the name with everything but ':' percent-encoded
 *  (framework commands look like "plugin:dialog|open"). */
export function commandPath(command: string): string {
  return '/ipc/' + encodeURIComponent(command).replace(/%3A/gi, ':');
}

function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export function createBridge(deps: BridgeDeps) {
  const handlers = new Map<string, Set<EventHandler>>();
  let socket: SocketLike | null = null;
  let reconnectTimer: unknown = null;
  let reconnectDelay = RECONNECT_INITIAL_MS;
  let closed = false;

  /** Calls a core command. Resolves with its result; rejects with the core's
   *  error text (a string), as the desktop framework did. */
  async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}, options: InvokeOptions = {}): Promise<T> {
    let response: Response;
    const requestBody = encodeArguments(args ?? {});
    try {
      response = await deps.fetch(commandPath(command), {
        method: 'POST',
        headers: { 'Content-Type': typeof requestBody === 'string' ? 'application/json' : BYTE_BODY_TYPE },
        credentials: 'same-origin',
        body: requestBody,
      });
    } catch (err) {
      // fetch rejects only when nothing came back at all.
      throw `Network error: ${errorText(err)}`;
    }
    let body: unknown;
    try {
      if (options.reply === 'bytes') {
        const raw = new Uint8Array(await response.arrayBuffer());
        const bytes = response.ok ? scanByteReply(raw) : null;
        if (bytes) return bytes as T;
        body = JSON.parse(new TextDecoder().decode(raw));
      } else body = await response.json();
    } catch {
      throw `Unexpected answer from the core (HTTP ${response.status}).`;
    }
    if (!response.ok) {
      const text = body && typeof body === 'object' && 'error' in body ? errorText((body as { error: unknown }).error) : '';
      throw text || `The core refused the call (HTTP ${response.status}).`;
    }
    if (body && typeof body === 'object') {
      if ('error' in body) throw errorText((body as { error: unknown }).error);
      if ('ok' in body) return (body as { ok: T }).ok;
    }
    throw `Unexpected answer from the core (HTTP ${response.status}).`;
  }

  /** The names of the core's own commands (framework commands are not
   *  among them). Rejects when the core cannot say. */
  async function commandNames(): Promise<string[]> {
    const response = await deps.fetch('/ipc', { method: 'GET', credentials: 'same-origin' });
    const body: unknown = await response.json().catch(() => null);
    const names = body && typeof body === 'object' && 'ok' in body ? (body as { ok: unknown }).ok : null;
    if (!Array.isArray(names) || !names.every((n) => typeof n === 'string')) {
      throw `Unexpected answer from the core (HTTP ${response.status}).`;
    }
    return names as string[];
  }

  function dispatch(raw: unknown) {
    if (typeof raw !== 'string') return;
    let message: unknown;
    try {
      message = JSON.parse(raw);
    } catch {
      return;
    }
    if (!message || typeof message !== 'object') return;
    const { event, payload } = message as { event?: unknown; payload?: unknown };
    if (typeof event !== 'string') return;
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler({ event, payload: payload === undefined ? null : payload });
      } catch (err) {
        console.error(`Listener of ${event} failed:`, err);
      }
    }
  }

  function scheduleReconnect() {
    if (closed || reconnectTimer !== null || handlers.size === 0) return;
    const delay = reconnectDelay;
    reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
    reconnectTimer = deps.setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, delay);
  }

  function connect() {
    if (closed || socket) return;
    const url = deps.origin.replace(/^http/, 'ws') + '/events';
    let ws: SocketLike;
    try {
      ws = deps.createSocket(url);
    } catch {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      reconnectDelay = RECONNECT_INITIAL_MS;
    };
    ws.onmessage = (ev) => dispatch(ev.data);
    ws.onerror = () => {
      // A close always follows; reconnecting is handled there.
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      scheduleReconnect();
    };
  }

  /** Subscribes to a core event; the returned function removes the subscription. */
  function listen<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
    let set = handlers.get(event);
    if (!set) {
      set = new Set();
      handlers.set(event, set);
    }
    const h = handler as EventHandler;
    set.add(h);
    connect();
    return () => {
      const current = handlers.get(event);
      if (!current) return;
      current.delete(h);
      if (current.size === 0) handlers.delete(event);
    };
  }

  /** Stops the event socket for good (tests and window teardown). */
  function shutdown() {
    closed = true;
    if (reconnectTimer !== null) deps.clearTimeout(reconnectTimer);
    reconnectTimer = null;
    socket?.close();
    socket = null;
    handlers.clear();
  }

  return { invoke, commandNames, listen, shutdown };
}

export type Bridge = ReturnType<typeof createBridge>;

function defaultBridge(): Bridge {
  const hasWindow = typeof window !== 'undefined';
  return createBridge({
    fetch: (...a) => fetch(...a),
    createSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    origin: hasWindow ? window.location.origin : 'http://127.0.0.1',
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
}

const bridge = defaultBridge();

export const invoke = bridge.invoke;
export const commandNames = bridge.commandNames;
export const listen = bridge.listen;

// Framework commands the interface relies on, each within the window's grant.

/** The application's version, as the framework reports it. */
export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** Opens a web link or mail address with the system. */
export function openExternal(target: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path: target });
}
