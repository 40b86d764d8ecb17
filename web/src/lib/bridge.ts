// The one road from the interface to the native core.
//
// Commands travel as `POST /ipc/<command>` with the argument object as JSON
// body; the core always answers HTTP 200 with either {"ok": result} or
// {"error": text}. Events arrive over one WebSocket at `/events`, each message
// {"event": name, "payload": value}. The per-launch token, kept in this
// origin's storage (launchToken.ts), goes with every call as the
// `X-Talvenora-Token` header; the event socket, on which a browser sets no
// header, offers it as the subprotocol "talvenora-token.<token>" beside
// "talvenora-events". It is read at each use, so a page still open when the
// core starts again takes up the new launch's token.
//
// Files travel on a road of their own (`invokeBytes`): the bytes as the raw
// body (`application/octet-stream`) with the other arguments as one JSON
// object in the `X-Talvenora-Args` header, and bytes answered raw, with the
// record's other fields in `X-Talvenora-Fields`, when the request accepts
// `application/octet-stream`. A Blob goes into the request as it is and the
// answer comes back as a Blob: no file is ever written as numbers or text.
//
// Everything else in the interface reaches the core through this module, so
// tests can replace it wholesale.

import { fillPlaceholders, translateOutsideReact } from '../i18n/lookup';
import { CANCELLED, CommandError, NETWORK_ERROR, UNEXPECTED_ANSWER } from './commandError';
import { UNCODED_CODE } from '../i18n/coreErrors';
import { runCoreBackStep, setCoreStopped } from './coreLink';
import { launchToken } from './launchToken';

export { CommandError };

export type CoreEvent<T = unknown> = { event: string; payload: T };
export type EventHandler<T = unknown> = (event: CoreEvent<T>) => void;
/** A result answered as bytes: the file, and the record's other fields. */
export type ByteReply = { blob: Blob; fields: Record<string, unknown> };
export type BytesOptions = {
  /** The file's bytes, sent as the request's body. */
  body?: Blob;
  /** Bytes moved so far and the whole (0 when unknown), as they move. */
  onProgress?: (done: number, total: number) => void;
  /** Aborting stops the transfer; the call then rejects with a CommandError of code CANCELLED. */
  signal?: AbortSignal;
  /** Further request headers (ASCII values) a command reads beside the body. */
  headers?: Record<string, string>;
};
export const BYTES_TYPE = 'application/octet-stream';
export const ARGS_HEADER = 'X-Talvenora-Args';
export const FIELDS_HEADER = 'X-Talvenora-Fields';
export const TOKEN_HEADER = 'X-Talvenora-Token';
export const EVENTS_PROTOCOL = 'talvenora-events';
export const TOKEN_PROTOCOL_PREFIX = 'talvenora-token.';
export type UnlistenFn = () => void;

/** What the bytes road needs of XMLHttpRequest (the only way a browser
 *  reports an upload's progress). */
export type RequestLike = {
  open(method: string, url: string): void;
  setRequestHeader(name: string, value: string): void;
  getResponseHeader(name: string): string | null;
  send(body: Blob | string): void;
  abort(): void;
  responseType: string;
  withCredentials: boolean;
  readonly status: number;
  readonly response: unknown;
  upload: { onprogress: ((ev: { loaded: number; total: number; lengthComputable: boolean }) => void) | null };
  onprogress: ((ev: { loaded: number; total: number; lengthComputable: boolean }) => void) | null;
  onload: (() => void) | null;
  onerror: (() => void) | null;
  onabort: (() => void) | null;
};

type SocketLike = {
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  close(): void;
};

export type BridgeDeps = {
  fetch: typeof fetch;
  createSocket: (url: string, protocols: string[]) => SocketLike;
  /** The launch's token, as the page keeps it now (null: none). */
  token: () => string | null;
  /** Origin of the page, e.g. "http://127.0.0.1:4123". */
  origin: string;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
  /** Makes a request that reports progress; without it the bytes road
   *  uses fetch and reports no progress. */
  createRequest?: () => RequestLike;
  /** Told when the core stops (true) and when it answers again (false). */
  onCoreLink?: (stopped: boolean) => void;
  /** Runs when a stopped core answers again, before the calls that waited;
   *  `call` reaches the core at once. */
  onCoreBack?: (call: <T>(command: string, args?: Record<string, unknown>) => Promise<T>) => Promise<void>;
};

/** Reconnect delays for the event socket: doubling from 250 ms up to 10 s. */
export const RECONNECT_INITIAL_MS = 250;
export const RECONNECT_MAX_MS = 10_000;
/** While the core is known to have stopped, the socket is tried this often,
 *  so that the page carries on as soon as the core answers again. */
export const RECONNECT_WHILE_STOPPED_MS = 500;

/** Path of a command: the name with everything but ':' percent-encoded
 *  (framework commands look like "plugin:dialog|open"). */
export function commandPath(command: string): string {
  return '/ipc/' + encodeURIComponent(command).replace(/%3A/gi, ':');
}

/** JSON text with every character beyond ASCII written as an escape, so
 *  that it may stand in an HTTP header. */
export function asciiJson(value: unknown): string {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0'));
}

/** The refusal an answer body `{"error", "code", "params"}` carries; one
 *  without a code is shown as written. */
function refusalOf(body: object): CommandError {
  const b = body as { error: unknown; code?: unknown; params?: unknown };
  const code = typeof b.code === 'string' && b.code !== '' ? b.code : UNCODED_CODE;
  const params = Array.isArray(b.params) ? b.params.map((p) => String(p)) : [];
  return new CommandError({ code, text: wireText(b.error), params });
}

/** No answer came at all: the connection failed with `detail`. */
function unreachable(detail: unknown): CommandError {
  const words = wireText(detail);
  return new CommandError({ code: NETWORK_ERROR, text: `Network error: ${words}`, params: [words] });
}

/** An answer came that is no answer of the core's. */
function unexpected(status: number): CommandError {
  const failure = { code: UNEXPECTED_ANSWER, text: `Unexpected answer from the core (HTTP ${status}).`, params: [String(status)] };
  return new CommandError(failure, fillPlaceholders(translateOutsideReact('common.unexpectedCoreAnswer', failure.text), { status }));
}

/** The transfer was stopped by its signal. */
function cancelled(): CommandError {
  const text = 'The transfer was stopped.';
  return new CommandError({ code: CANCELLED, text }, translateOutsideReact('common.transferStopped', text));
}

// The words of a value the connection handed over: a refusal body's error
// field or a failed request, which may be a string, an Error or a JSON value.
function wireText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

export function createBridge(deps: BridgeDeps) {
  /** The header that shows the core who calls. */
  function tokenHeader(): Record<string, string> {
    const token = deps.token();
    return token ? { [TOKEN_HEADER]: token } : {};
  }

  const handlers = new Map<string, Set<EventHandler>>();
  let socket: SocketLike | null = null;
  let reconnectTimer: unknown = null;
  let reconnectDelay = RECONNECT_INITIAL_MS;
  let closed = false;
  // The core stopped: the event socket, once open, closed. Until it opens
  // again, calls wait for the core rather than fail one by one; a call
  // already sent when the core stopped fails as before, since the core may
  // have carried it out.
  let coreStopped = false;
  let socketWasOpen = false;
  let waitingForCore: (() => void)[] = [];

  function setCoreStopped(stopped: boolean) {
    if (coreStopped === stopped) return;
    coreStopped = stopped;
    if (!stopped) {
      const waiting = waitingForCore;
      waitingForCore = [];
      for (const resume of waiting) resume();
    }
    deps.onCoreLink?.(stopped);
  }

  // A core started again knows nothing of this window: the step the
  // application gives (opening the organization's database again) runs
  // before the calls that waited are sent.
  let resuming = false;
  async function resume(ws: SocketLike) {
    if (resuming) return;
    resuming = true;
    try {
      await deps.onCoreBack?.(send);
    } catch (err) {
      console.error('Could not take up the work again after the core started:', err);
    } finally {
      resuming = false;
      if (socket === ws) setCoreStopped(false);
    }
  }

  /** Resolves at once while the core runs, else when it answers again. */
  function coreAnswering(): Promise<void> {
    if (!coreStopped) return Promise.resolve();
    return new Promise((resume) => waitingForCore.push(resume));
  }


  /** Calls a core command. Resolves with its result; rejects with a
   *  CommandError: the core's refusal with its code, or NETWORK_ERROR when no
   *  answer came and UNEXPECTED_CORE_ANSWER when the answer is unreadable. */
  async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    if (coreStopped) await coreAnswering();
    return send<T>(command, args);
  }

  // Calls sent and not yet answered (the window's start waits for its first
  // page's calls to be answered before the side work asks anything).
  let inFlight = 0;

  /** Sends a call at once, whether or not the core is known to run. */
  async function send<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    inFlight += 1;
    try {
      return await sendNow<T>(command, args);
    } finally {
      inFlight -= 1;
    }
  }

  async function sendNow<T>(command: string, args: Record<string, unknown>): Promise<T> {
    let response: Response;
    try {
      response = await deps.fetch(commandPath(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...tokenHeader() },
        credentials: 'same-origin',
        body: JSON.stringify(args ?? {}),
      });
    } catch (err) {
      // fetch rejects only when nothing came back at all.
      throw unreachable(err);
    }
    let body: unknown;
    try {
      body = await response.json();
    } catch {
      throw unexpected(response.status);
    }
    if (!response.ok) {
      if (body && typeof body === 'object' && 'error' in body) throw refusalOf(body);
      throw unexpected(response.status);
    }
    if (body && typeof body === 'object') {
      if ('error' in body) throw refusalOf(body);
      if ('ok' in body) return (body as { ok: T }).ok;
    }
    throw unexpected(response.status);
  }

  /** The answer of the bytes road: a raw answer as a ByteReply, any other
   *  as invoke reads it. */
  async function readBytesAnswer<T>(status: number, type: string | null, fieldsText: string | null, blob: Blob): Promise<T> {
    if (status === 200 && (type ?? '').toLowerCase().startsWith(BYTES_TYPE)) {
      let fields: unknown;
      try {
        fields = fieldsText ? JSON.parse(fieldsText) : {};
      } catch {
        throw unexpected(status);
      }
      return { blob, fields: fields && typeof fields === 'object' ? fields : {} } as T;
    }
    let body: unknown;
    try {
      body = JSON.parse(await blob.text());
    } catch {
      throw unexpected(status);
    }
    if (body && typeof body === 'object') {
      if ('error' in body) throw refusalOf(body);
      if (status === 200 && 'ok' in body) return (body as { ok: T }).ok;
    }
    throw unexpected(status);
  }

  /** Calls a command on the bytes road. With `body`, the Blob is the request
   *  body and `args` travel in a header; without, `args` are the JSON body.
   *  Resolves with a ByteReply when the core answers bytes, else with the
   *  result as invoke does (null for "nothing stored", say); rejects as
   *  invoke does, and with code CANCELLED once the signal aborted. */
  async function invokeBytes<T = ByteReply | null>(
    command: string,
    args: Record<string, unknown> = {},
    options: BytesOptions = {},
  ): Promise<T> {
    const { body, onProgress, signal } = options;
    if (signal?.aborted) throw cancelled();
    if (coreStopped) await coreAnswering();
    if (signal?.aborted) throw cancelled();
    const headers: Record<string, string> = { ...options.headers, Accept: `${BYTES_TYPE}, application/json`, ...tokenHeader() };
    if (body) {
      headers['Content-Type'] = BYTES_TYPE;
      headers[ARGS_HEADER] = asciiJson(args ?? {});
    } else {
      headers['Content-Type'] = 'application/json';
    }
    const requestBody: Blob | string = body ?? JSON.stringify(args ?? {});

    if (onProgress && deps.createRequest) {
      const xhr = deps.createRequest();
      const answered = await new Promise<{ status: number; blob: Blob }>((resolve, reject) => {
        const stop = () => xhr.abort();
        signal?.addEventListener('abort', stop, { once: true });
        const settle = () => signal?.removeEventListener('abort', stop);
        xhr.open('POST', commandPath(command));
        xhr.withCredentials = true;
        xhr.responseType = 'blob';
        for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
        const total = body?.size ?? 0;
        xhr.upload.onprogress = (ev) => {
          if (body) onProgress(ev.loaded, total);
        };
        xhr.onprogress = (ev) => {
          if (!body) onProgress(ev.loaded, ev.lengthComputable ? ev.total : 0);
        };
        xhr.onload = () => {
          settle();
          resolve({ status: xhr.status, blob: xhr.response instanceof Blob ? xhr.response : new Blob([]) });
        };
        xhr.onerror = () => {
          settle();
          reject(signal?.aborted ? cancelled() : unreachable('the transfer failed.'));
        };
        xhr.onabort = () => {
          settle();
          reject(cancelled());
        };
        xhr.send(requestBody);
      });
      return readBytesAnswer<T>(
        answered.status,
        xhr.getResponseHeader('Content-Type'),
        xhr.getResponseHeader(FIELDS_HEADER),
        answered.blob,
      );
    }

    let response: Response;
    try {
      response = await deps.fetch(commandPath(command), {
        method: 'POST',
        headers,
        credentials: 'same-origin',
        body: requestBody,
        signal,
      });
    } catch (err) {
      if (signal?.aborted) throw cancelled();
      throw unreachable(err);
    }
    let blob: Blob;
    try {
      blob = await response.blob();
    } catch (err) {
      if (signal?.aborted) throw cancelled();
      throw unreachable(err);
    }
    return readBytesAnswer<T>(
      response.status,
      response.headers.get('Content-Type'),
      response.headers.get(FIELDS_HEADER),
      blob,
    );
  }

  /** The names of the core's own commands (framework commands are not
   *  among them). Rejects when the core cannot say. */
  async function commandNames(): Promise<string[]> {
    const response = await deps.fetch('/ipc', { method: 'GET', headers: tokenHeader(), credentials: 'same-origin' });
    const body: unknown = await response.json().catch(() => null);
    const names = body && typeof body === 'object' && 'ok' in body ? (body as { ok: unknown }).ok : null;
    if (!Array.isArray(names) || !names.every((n) => typeof n === 'string')) {
      throw unexpected(response.status);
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
    if (closed || reconnectTimer !== null || (handlers.size === 0 && !coreStopped)) return;
    const delay = coreStopped ? Math.min(reconnectDelay, RECONNECT_WHILE_STOPPED_MS) : reconnectDelay;
    reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
    reconnectTimer = deps.setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, delay);
  }

  function connect() {
    if (closed || socket) return;
    const url = deps.origin.replace(/^http/, 'ws') + '/events';
    const token = deps.token();
    const protocols = token ? [EVENTS_PROTOCOL, TOKEN_PROTOCOL_PREFIX + token] : [EVENTS_PROTOCOL];
    let ws: SocketLike;
    try {
      ws = deps.createSocket(url, protocols);
    } catch {
      scheduleReconnect();
      return;
    }
    socket = ws;
    ws.onopen = () => {
      reconnectDelay = RECONNECT_INITIAL_MS;
      socketWasOpen = true;
      if (coreStopped) void resume(ws);
    };
    ws.onmessage = (ev) => dispatch(ev.data);
    ws.onerror = () => {
      // A close always follows; reconnecting is handled there.
    };
    ws.onclose = () => {
      if (socket === ws) socket = null;
      // A loopback socket that was open closes when the core ends.
      if (socketWasOpen && !closed) setCoreStopped(true);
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
    setCoreStopped(false);
  }

  /** How many command calls are sent and not yet answered. */
  const callsInFlight = () => inFlight;

  return { invoke, invokeBytes, commandNames, listen, shutdown, callsInFlight };
}

export type Bridge = ReturnType<typeof createBridge>;

function defaultBridge(): Bridge {
  const hasWindow = typeof window !== 'undefined';
  return createBridge({
    fetch: (...a) => fetch(...a),
    createSocket: (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
    token: launchToken,
    origin: hasWindow ? window.location.origin : 'http://127.0.0.1',
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    createRequest: typeof XMLHttpRequest === 'undefined' ? undefined : () => new XMLHttpRequest() as unknown as RequestLike,
    onCoreLink: setCoreStopped,
    onCoreBack: runCoreBackStep,
  });
}

const bridge = defaultBridge();

export const invoke = bridge.invoke;
export const invokeBytes = bridge.invokeBytes;
export const commandNames = bridge.commandNames;
export const listen = bridge.listen;
export const callsInFlight = bridge.callsInFlight;

// Framework commands the interface relies on, each within the window's grant.

/** The application's version, as the framework reports it. */
export function getVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

/** Opens a web link or mail address with the system. */
export function openExternal(target: string): Promise<void> {
  return invoke<void>('plugin:shell|open', { path: target });
}
