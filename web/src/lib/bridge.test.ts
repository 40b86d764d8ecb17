import { describe, expect, it, vi } from 'vitest';
import {
  CommandError,
  RECONNECT_INITIAL_MS,
  RECONNECT_MAX_MS,
  RECONNECT_WHILE_STOPPED_MS,
  asciiJson,
  commandPath,
  createBridge,
  type BridgeDeps,
  type RequestLike,
} from './bridge';

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  closed = false;
  constructor(
    public url: string,
    public protocols: string[] = [],
  ) {
    FakeSocket.all.push(this);
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.({});
  }
  send(message: unknown) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  drop() {
    this.onclose?.({});
  }
}

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  });
}

// The token the page keeps: tests change it as a new launch would.
let pageToken: string | null = 'a'.repeat(64);

function setup(
  fetchImpl: BridgeDeps['fetch'] = vi.fn(),
  createRequest?: () => RequestLike,
  onCoreLink?: (stopped: boolean) => void,
  onCoreBack?: BridgeDeps['onCoreBack'],
) {
  FakeSocket.all = [];
  pageToken = 'a'.repeat(64);
  const timers: { fn: () => void; ms: number }[] = [];
  const bridge = createBridge({
    createRequest,
    onCoreLink,
    onCoreBack,
    fetch: fetchImpl,
    createSocket: (url, protocols) => new FakeSocket(url, protocols),
    token: () => pageToken,
    origin: 'http://127.0.0.1:4567',
    setTimeout: (fn, ms) => {
      timers.push({ fn, ms });
      return timers.length;
    },
    clearTimeout: () => {},
  });
  const runNextTimer = () => {
    const next = timers.shift();
    if (!next) throw new Error('no timer pending');
    next.fn();
    return next.ms;
  };
  return { bridge, timers, runNextTimer };
}

describe('commands', () => {
  it('asks GET /ipc for the names of the commands and refuses an answer that is no list of names', async () => {
    const fetchMock = vi.fn(async () => jsonResponse({ ok: ['get_patients', 'save_branding'] }));
    const { bridge } = setup(fetchMock);
    await expect(bridge.commandNames()).resolves.toEqual(['get_patients', 'save_branding']);
    expect(fetchMock).toHaveBeenCalledWith('/ipc', { method: 'GET', headers: { 'X-Talvenora-Token': 'a'.repeat(64) }, credentials: 'same-origin' });
    for (const body of [{ ok: [1] }, { ok: null }, '<html>']) {
      await expect(setup(vi.fn(async () => jsonResponse(body))).bridge.commandNames()).rejects.toMatchObject({ code: 'UNEXPECTED_CORE_ANSWER' });
    }
  });

  it('posts the argument object as JSON to /ipc/<command> and answers the ok value', async () => {
    const fetchMock = vi.fn(async () => jsonResponse({ ok: { id: 'p1', name: 'Ana' } }));
    const { bridge } = setup(fetchMock);
    await expect(bridge.invoke('get_patient', { patientId: 'p1' })).resolves.toEqual({ id: 'p1', name: 'Ana' });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/get_patient');
    expect(init.method).toBe('POST');
    expect(init.credentials).toBe('same-origin');
    expect((init.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(JSON.parse(init.body as string)).toEqual({ patientId: 'p1' });
  });

  it('shows the token the page keeps now on every road, and none it does not have', async () => {
    const fetchMock = vi.fn(async () => jsonResponse({ ok: null }));
    const { bridge } = setup(fetchMock, () => new FakeRequest());
    const tokenOf = (n: number) => ((fetchMock.mock.calls[n] as unknown as [string, RequestInit])[1].headers as Record<string, string>)['X-Talvenora-Token'];
    await bridge.invoke('get_branding');
    await bridge.invokeBytes('get_document_data', { id: 'd' });
    expect([tokenOf(0), tokenOf(1)]).toEqual(['a'.repeat(64), 'a'.repeat(64)]);
    // A core started again: the new launch's page left another token.
    pageToken = 'b'.repeat(64);
    await bridge.invoke('get_branding');
    expect(tokenOf(2)).toBe('b'.repeat(64));
    const upload = bridge.invokeBytes('upload_document', {}, { body: new Blob(['x']), onProgress: () => {} });
    expect(FakeRequest.last.headers['X-Talvenora-Token']).toBe('b'.repeat(64));
    FakeRequest.last.answer(200, new Blob(['{"ok":null}']), { 'Content-Type': 'application/json' });
    await upload;
    pageToken = null;
    await bridge.invoke('get_branding');
    expect(tokenOf(3)).toBeUndefined();
  });

  it('answers null results as null, not as a failure', async () => {
    const { bridge } = setup(vi.fn(async () => jsonResponse({ ok: null })));
    await expect(bridge.invoke('trace_frontend', { event: 'x', detail: 'y' })).resolves.toBeNull();
  });

  it('rejects with the core error text, its code and its parts', async () => {
    const { bridge } = setup(vi.fn(async () => jsonResponse({ error: 'Command nope not found', code: 'COMMAND_NOT_FOUND', params: ['nope'] })));
    const refusal = await bridge.invoke('nope').catch((e: unknown) => e);
    expect(refusal).toBeInstanceOf(CommandError);
    expect(refusal).toMatchObject({ raw: 'Command nope not found', code: 'COMMAND_NOT_FOUND', params: ['nope'] });
    // An answer without a code is shown as written: its code is never guessed from its text.
    const uncoded = setup(vi.fn(async () => jsonResponse({ error: 'Command nope not found' }))).bridge;
    await expect(uncoded.invoke('nope')).rejects.toMatchObject({ message: 'Command nope not found', code: 'REFUSED', params: [] });
  });

  it.each([
    ['a refused request without body', () => new Response('', { status: 403 }), 'UNEXPECTED_CORE_ANSWER', /HTTP 403/],
    ['an answer that is not JSON', () => new Response('<html>', { status: 200 }), 'UNEXPECTED_CORE_ANSWER', /HTTP 200/],
    ['an answer with neither ok nor error', () => jsonResponse({ something: 1 }), 'UNEXPECTED_CORE_ANSWER', /HTTP 200/],
    ['a failed HTTP status carrying an error text', () => jsonResponse({ error: 'Forbidden origin' }, 403), 'REFUSED', /^Forbidden origin$/],
    ['a failed HTTP status carrying a coded refusal', () => jsonResponse({ error: 'x', code: 'RATE' }, 429), 'RATE', /^x$/],
  ])('rejects on %s with a CommandError', async (_name, makeResponse, code, raw) => {
    const { bridge } = setup(vi.fn(async () => makeResponse()));
    const failure = await bridge.invoke('get_branding').then(
      () => 'resolved',
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(CommandError);
    expect((failure as CommandError).code).toBe(code);
    expect((failure as CommandError).raw).toMatch(raw);
  });

  it('turns a transport failure into a network error with the transport\'s words as its part', async () => {
    const { bridge } = setup(vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(bridge.invoke('get_branding')).rejects.toMatchObject({
      code: 'NETWORK_ERROR',
      raw: 'Network error: Failed to fetch',
      params: ['Failed to fetch'],
    });
  });

  it('encodes framework command keys but keeps the plugin colon', () => {
    expect(commandPath('plugin:dialog|open')).toBe('/ipc/plugin:dialog%7Copen');
    expect(commandPath('plugin:deep-link|get_current')).toBe('/ipc/plugin:deep-link%7Cget_current');
    expect(commandPath('get_patients')).toBe('/ipc/get_patients');
  });
});

/** A request whose progress and end the test drives. */
class FakeRequest implements RequestLike {
  static last: FakeRequest;
  method = '';
  url = '';
  headers: Record<string, string> = {};
  sent: Blob | string | null = null;
  responseType = '';
  withCredentials = false;
  status = 0;
  response: unknown = null;
  answerHeaders: Record<string, string> = {};
  upload: RequestLike['upload'] = { onprogress: null };
  onprogress: RequestLike['onprogress'] = null;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  constructor() {
    FakeRequest.last = this;
  }
  open(method: string, url: string) {
    this.method = method;
    this.url = url;
  }
  setRequestHeader(name: string, value: string) {
    this.headers[name] = value;
  }
  getResponseHeader(name: string) {
    return this.answerHeaders[name] ?? null;
  }
  send(body: Blob | string) {
    this.sent = body;
  }
  abort() {
    this.onabort?.();
  }
  answer(status: number, response: Blob, headers: Record<string, string>) {
    this.status = status;
    this.response = response;
    this.answerHeaders = headers;
    this.onload?.();
  }
}

describe('bytes road', () => {
  const rawResponse = (bytes: Uint8Array, fields: string) =>
    new Response(bytes as Uint8Array<ArrayBuffer>, { status: 200, headers: { 'Content-Type': 'application/octet-stream', 'X-Talvenora-Fields': fields } });

  it('sends the Blob itself as the body with the arguments as ASCII JSON in a header', async () => {
    const fetchMock = vi.fn(async () => jsonResponse({ ok: { id: 'd1' } }));
    const { bridge } = setup(fetchMock);
    const file = new Blob([new Uint8Array([0, 255, 7])]);
    const args = { input: { original_filename: 'Informe médico 😀.pdf', description: null } };
    await expect(bridge.invokeBytes('upload_document', args, { body: file })).resolves.toEqual({ id: 'd1' });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/upload_document');
    expect(init.body).toBe(file);
    const headers = init.headers as Record<string, string>;
    expect(headers['Content-Type']).toBe('application/octet-stream');
    expect(headers['X-Talvenora-Args']).toMatch(/^[\x20-\x7e]+$/);
    expect(JSON.parse(headers['X-Talvenora-Args'])).toEqual(args);
    expect(asciiJson('ñ')).toBe('"\\u00f1"');
  });

  it('answers raw bytes as a Blob with the fields of their header, and JSON answers as invoke does', async () => {
    const bytes = new Uint8Array([1, 2, 250]);
    const raw = setup(vi.fn(async () => rawResponse(bytes, '{"file_name":"a.png","byte_len":3}'))).bridge;
    const reply = await raw.invokeBytes<{ blob: Blob; fields: unknown }>('read_picked_file', { path: '/a.png' });
    expect(new Uint8Array(await reply.blob.arrayBuffer())).toEqual(bytes);
    expect(reply.fields).toEqual({ file_name: 'a.png', byte_len: 3 });

    const fetchMock = vi.fn(async () => jsonResponse({ ok: null }));
    await expect(setup(fetchMock).bridge.invokeBytes('get_dental_image_original', { attachmentId: 'x' })).resolves.toBeNull();
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect((init.headers as Record<string, string>).Accept).toContain('application/octet-stream');
    expect(JSON.parse(init.body as string)).toEqual({ attachmentId: 'x' });
    await expect(
      setup(vi.fn(async () => jsonResponse({ error: 'Document not found' }))).bridge.invokeBytes('get_document_data', { id: 'd' }),
    ).rejects.toMatchObject({ message: 'Document not found' });
    await expect(setup(vi.fn(async () => rawResponse(bytes, '{broken'))).bridge.invokeBytes('x')).rejects.toMatchObject({ code: 'UNEXPECTED_CORE_ANSWER' });
  });

  it('rejects a stopped transfer with the cancelled text', async () => {
    const stop = new AbortController();
    const fetchMock = vi.fn(async (_url: string, init: RequestInit) => {
      stop.abort();
      expect(init.signal).toBe(stop.signal);
      throw new DOMException('aborted', 'AbortError');
    });
    const { bridge } = setup(fetchMock as unknown as BridgeDeps['fetch']);
    await expect(bridge.invokeBytes('upload_document', {}, { body: new Blob(['x']), signal: stop.signal })).rejects.toMatchObject({ code: 'CANCELLED' });
    await expect(bridge.invokeBytes('upload_document', {}, { body: new Blob(['x']), signal: stop.signal })).rejects.toMatchObject({ code: 'CANCELLED' });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('reports an upload\'s progress and stops it through the request that can', async () => {
    const { bridge } = setup(vi.fn(), () => new FakeRequest());
    const seen: [number, number][] = [];
    const file = new Blob([new Uint8Array(1000)]);
    const first = bridge.invokeBytes('upload_document', { input: {} }, { body: file, onProgress: (d, t) => seen.push([d, t]) });
    const request = FakeRequest.last;
    expect(request.sent).toBe(file);
    expect(request.headers['X-Talvenora-Args']).toBe('{"input":{}}');
    request.upload.onprogress?.({ loaded: 400, total: 1000, lengthComputable: true });
    request.answer(200, new Blob(['{"ok":{"id":"d2"}}']), { 'Content-Type': 'application/json' });
    await expect(first).resolves.toEqual({ id: 'd2' });
    expect(seen).toEqual([[400, 1000]]);

    const stop = new AbortController();
    const second = bridge.invokeBytes('upload_document', {}, { body: file, onProgress: () => {}, signal: stop.signal });
    stop.abort();
    await expect(second).rejects.toMatchObject({ code: 'CANCELLED' });
  });
});

describe('events', () => {
  it('opens one socket on the same origin and delivers events by name', () => {
    const { bridge } = setup();
    const a = vi.fn();
    const b = vi.fn();
    bridge.listen('sync://data-updated', a);
    bridge.listen('access://changed', b);
    expect(FakeSocket.all).toHaveLength(1);
    expect(FakeSocket.all[0].url).toBe('ws://127.0.0.1:4567/events');
    // No header can go on a browser's socket: the token goes as a subprotocol.
    expect(FakeSocket.all[0].protocols).toEqual(['talvenora-events', `talvenora-token.${'a'.repeat(64)}`]);
    const socket = FakeSocket.all[0];
    socket.open();
    socket.send({ event: 'sync://data-updated', payload: { entity: 'patients' } });
    socket.send({ event: 'access://changed' });
    expect(a).toHaveBeenCalledWith({ event: 'sync://data-updated', payload: { entity: 'patients' } });
    expect(b).toHaveBeenCalledWith({ event: 'access://changed', payload: null });
    expect(a).toHaveBeenCalledTimes(1);
  });

  it('stops delivering after unlisten and ignores malformed messages', () => {
    const { bridge } = setup();
    const handler = vi.fn();
    const other = vi.fn();
    const unlisten = bridge.listen('backup://progress', handler);
    bridge.listen('backup://progress', other);
    const socket = FakeSocket.all[0];
    socket.send('not json');
    socket.send({ payload: 1 });
    socket.send(JSON.stringify([1, 2]));
    unlisten();
    socket.send({ event: 'backup://progress', payload: 5 });
    expect(handler).not.toHaveBeenCalled();
    expect(other).toHaveBeenCalledTimes(1);
  });

  it('keeps delivering to other listeners when one throws', () => {
    const { bridge } = setup();
    const errorSpy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    bridge.listen('chat://typing', () => {
      throw new Error('boom');
    });
    bridge.listen('chat://typing', good);
    FakeSocket.all[0].send({ event: 'chat://typing', payload: {} });
    expect(good).toHaveBeenCalledTimes(1);
    expect(errorSpy).toHaveBeenCalled();
  });

  it('reconnects with doubling delays up to the cap and resets after a successful open', () => {
    const { bridge, runNextTimer, timers } = setup();
    const handler = vi.fn();
    bridge.listen('sync://batch-complete', handler);
    const delays: number[] = [];
    for (let i = 0; i < 8; i += 1) {
      FakeSocket.all[FakeSocket.all.length - 1].drop();
      delays.push(runNextTimer());
    }
    expect(delays.slice(0, 4)).toEqual([RECONNECT_INITIAL_MS, RECONNECT_INITIAL_MS * 2, RECONNECT_INITIAL_MS * 4, RECONNECT_INITIAL_MS * 8]);
    expect(Math.max(...delays)).toBe(RECONNECT_MAX_MS);
    expect(FakeSocket.all).toHaveLength(9);

    const live = FakeSocket.all[8];
    live.open();
    live.send({ event: 'sync://batch-complete', payload: 3 });
    expect(handler).toHaveBeenCalledWith({ event: 'sync://batch-complete', payload: 3 });
    live.drop();
    expect(timers[0].ms).toBe(RECONNECT_INITIAL_MS);
    // Connecting again offers the token the page keeps by then.
    pageToken = 'c'.repeat(64);
    runNextTimer();
    expect(FakeSocket.all[9].protocols).toEqual(['talvenora-events', `talvenora-token.${'c'.repeat(64)}`]);
  });

  it('does not reconnect when nobody listens any more, and connects again on the next listen', () => {
    const { bridge, timers } = setup();
    const unlisten = bridge.listen('deep-link://new-url', vi.fn());
    unlisten();
    FakeSocket.all[0].drop();
    expect(timers).toHaveLength(0);
    bridge.listen('deep-link://new-url', vi.fn());
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('shutdown closes the socket and stops reconnecting', () => {
    const { bridge, timers } = setup();
    bridge.listen('db://migration-progress', vi.fn());
    const socket = FakeSocket.all[0];
    bridge.shutdown();
    expect(socket.closed).toBe(true);
    socket.drop();
    expect(timers).toHaveLength(0);
  });
});

describe('the core stopping', () => {
  const okAnswer = () => Promise.resolve(jsonResponse({ ok: 'answer' }));

  it('holds the calls made while it is stopped and sends them once it answers again', async () => {
    const fetchMock = vi.fn(okAnswer);
    const link: boolean[] = [];
    const { bridge, runNextTimer } = setup(fetchMock as unknown as typeof fetch, undefined, (stopped) => link.push(stopped));
    bridge.listen('sync://data-updated', vi.fn());
    FakeSocket.all[0].open();
    FakeSocket.all[0].drop();
    expect(link).toEqual([true]);

    let settled = false;
    const held = bridge.invoke('get_patients').finally(() => {
      settled = true;
    });
    await Promise.resolve();
    await Promise.resolve();
    expect(fetchMock).not.toHaveBeenCalled();
    expect(settled).toBe(false);

    // The first try finds the core still gone; the next finds it again.
    runNextTimer();
    FakeSocket.all[1].drop();
    runNextTimer();
    FakeSocket.all[2].open();
    await expect(held).resolves.toBe('answer');
    expect(link).toEqual([true, false]);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('takes the work up again on a core started anew before the waiting calls go', async () => {
    const order: string[] = [];
    const fetchMock = vi.fn(async (path: string) => {
      order.push(path);
      return jsonResponse({ ok: path.endsWith('get_current_database_info') ? { organization_id: null } : 'answer' });
    });
    const { bridge, runNextTimer } = setup(fetchMock as unknown as typeof fetch, undefined, undefined, async (call) => {
      const info = await call<{ organization_id: string | null }>('get_current_database_info');
      if (info.organization_id !== 'org-1') await call('switch_organization_database', { organizationId: 'org-1' });
    });
    bridge.listen('sync://data-updated', vi.fn());
    FakeSocket.all[0].open();
    FakeSocket.all[0].drop();
    const held = bridge.invoke('get_patients');
    runNextTimer();
    FakeSocket.all[1].open();
    await expect(held).resolves.toBe('answer');
    expect(order).toEqual(['/ipc/get_current_database_info', '/ipc/switch_organization_database', '/ipc/get_patients']);
  });

  it('tries the socket again at short intervals while stopped, however long the core stays away', () => {
    const { bridge, runNextTimer } = setup();
    bridge.listen('sync://data-updated', vi.fn());
    FakeSocket.all[0].open();
    const delays: number[] = [];
    for (let i = 0; i < 8; i += 1) {
      FakeSocket.all[FakeSocket.all.length - 1].drop();
      delays.push(runNextTimer());
    }
    expect(Math.max(...delays)).toBe(RECONNECT_WHILE_STOPPED_MS);
  });

  it('fails a call already sent when the core stopped, which the core may have carried out', async () => {
    const fetchMock = vi.fn(() => Promise.reject(new TypeError('Failed to fetch')));
    const { bridge } = setup(fetchMock as unknown as typeof fetch);
    bridge.listen('sync://data-updated', vi.fn());
    FakeSocket.all[0].open();
    const sent = bridge.invoke('create_invoice');
    FakeSocket.all[0].drop();
    await expect(sent).rejects.toMatchObject({ code: 'NETWORK_ERROR' });
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('does not call a socket that never opened a stopped core', async () => {
    const link = vi.fn();
    const fetchMock = vi.fn(okAnswer);
    const { bridge } = setup(fetchMock as unknown as typeof fetch, undefined, link);
    bridge.listen('sync://data-updated', vi.fn());
    FakeSocket.all[0].drop();
    expect(link).not.toHaveBeenCalled();
    await expect(bridge.invoke('get_patients')).resolves.toBe('answer');
  });
});
