import { describe, expect, it, vi } from 'vitest';
import { byteArrayPieces, encodeArguments, scanByteReply } from './byteBodies';
import { createBridge } from './bridge';

const utf8 = (text: string) => new TextEncoder().encode(text);

describe('byte arrays in request bodies', () => {
  it('writes the same JSON the core reads, byte arrays as numbers', async () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) & 0xff);
    const args = { input: { original_filename: 'a "quoted" \u0000bytes:x:0 name', file_data: bytes, description: null }, id: 'x' };
    const body = encodeArguments(args);
    expect(body).toBeInstanceOf(Blob);
    const parsed = JSON.parse(await (body as Blob).text());
    expect(parsed.input.original_filename).toBe(args.input.original_filename);
    expect(parsed.input.file_data).toEqual(Array.from(bytes));
    expect(parsed.input.description).toBeNull();
    expect(parsed.id).toBe('x');
  });

  it('leaves an argument object without bytes as plain text, and an empty array empty', async () => {
    expect(encodeArguments({ id: 'p1', list: [1, 2] })).toBe('{"id":"p1","list":[1,2]}');
    expect(byteArrayPieces(new Uint8Array()).join('')).toBe('[]');
    expect(JSON.parse(await (encodeArguments({ b: new Uint8Array([0, 255]) }) as Blob).text())).toEqual({ b: [0, 255] });
  });
});

describe('byte replies', () => {
  it.each([
    ['{"ok":[0,1,255]}', [0, 1, 255]],
    [' { "ok" : [ 10 , 20 ] } \n', [10, 20]],
    ['{"ok":[]}', []],
  ])('reads %s', (text, bytes) => {
    expect(Array.from(scanByteReply(utf8(text)) ?? [-1])).toEqual(bytes);
  });

  it.each([
    '{"error":"Document not found"}',
    '{"ok":null}',
    '{"ok":[256]}',
    '{"ok":[1,]}',
    '{"ok":[1.5]}',
    '{"ok":[-1]}',
    '{"ok":[1]}x',
    '{"ok":[1]',
    '{"ok":[0001]}',
  ])('passes %s on to the JSON reader', (text) => {
    expect(scanByteReply(utf8(text))).toBeNull();
  });

  it('answers a Uint8Array through the invoker, and the core\'s refusal as before', async () => {
    const fetchMock = vi.fn(async (_path: string, init?: RequestInit) => {
      const args = JSON.parse(await new Response(init?.body).text()) as { id: string };
      const body = args.id === 'gone' ? '{"error":"Document not found"}' : '{"ok":[7,8,9]}';
      return new Response(body, { status: 200, headers: { 'Content-Type': 'application/json' } });
    });
    const bridge = createBridge({
      fetch: fetchMock as unknown as typeof fetch,
      createSocket: () => {
        throw new Error('no events here');
      },
      origin: 'http://127.0.0.1:1',
      setTimeout: () => 0,
      clearTimeout: () => {},
    });
    const bytes = await bridge.invoke<Uint8Array>('get_document_data', { id: 'd1' }, { reply: 'bytes' });
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect(Array.from(bytes)).toEqual([7, 8, 9]);
    await expect(bridge.invoke('get_document_data', { id: 'gone' }, { reply: 'bytes' })).rejects.toBe('Document not found');
  });
});
