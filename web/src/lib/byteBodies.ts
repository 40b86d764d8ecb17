// Large byte arrays on the command road without building them as JSON
// values. A command's argument may hold a Uint8Array: it is written into the
// request body as the JSON array of numbers the core reads, in pieces of a
// Blob rather than one string built element by element. A reply of bytes
// ({"ok": [n, ...]}) is scanned straight from the response's bytes.
//
// A body with byte arrays travels under its own content type, so that the
// core reads it as text and decodes the arrays itself instead of building a
// JSON value per byte; only commands that read such bodies (upload_document)
// are given Uint8Array arguments.

export const BYTE_BODY_TYPE = 'application/vnd.talvenora.bytes+json';

const BYTE_TEXT: readonly string[] = Array.from({ length: 256 }, (_, i) => String(i));
const PIECE = 1 << 16;

function hasBytes(value: unknown, depth = 0): boolean {
  if (value instanceof Uint8Array) return true;
  if (depth > 8 || value === null || typeof value !== 'object') return false;
  return Object.values(value as Record<string, unknown>).some((v) => hasBytes(v, depth + 1));
}

/** The text pieces of "[b0,b1,...]", each of at most PIECE bytes' numbers. */
export function byteArrayPieces(bytes: Uint8Array): string[] {
  const pieces: string[] = ['['];
  for (let start = 0; start < bytes.length; start += PIECE) {
    const end = Math.min(start + PIECE, bytes.length);
    const parts = new Array<string>(end - start);
    for (let i = start; i < end; i += 1) parts[i - start] = BYTE_TEXT[bytes[i]];
    pieces.push((start === 0 ? '' : ',') + parts.join(','));
  }
  pieces.push(']');
  return pieces;
}

/** The request body of an argument object: its JSON text, or, when it holds
 *  byte arrays, a Blob of the same JSON with each array written as numbers. */
export function encodeArguments(args: Record<string, unknown>): string | Blob {
  if (!hasBytes(args)) return JSON.stringify(args);
  const found: Uint8Array[] = [];
  const nonce = Math.random().toString(36).slice(2);
  const marker = (n: number) => `\u0000bytes:${nonce}:${n}`;
  const text = JSON.stringify(args, (_key, value: unknown) => {
    if (value instanceof Uint8Array) {
      found.push(value);
      return marker(found.length - 1);
    }
    return value;
  });
  const parts: BlobPart[] = [];
  let rest = text;
  found.forEach((bytes, n) => {
    const quoted = JSON.stringify(marker(n));
    const at = rest.indexOf(quoted);
    parts.push(rest.slice(0, at), ...byteArrayPieces(bytes));
    rest = rest.slice(at + quoted.length);
  });
  parts.push(rest);
  return new Blob(parts, { type: 'application/json' });
}

const PREFIX = '{"ok":[';

/** Reads {"ok":[n,...]} into bytes; null for any other answer (an error, a
 *  null result, a value out of range), which the caller reads as JSON. */
export function scanByteReply(body: Uint8Array): Uint8Array | null {
  let p = 0;
  const skipSpace = () => {
    while (p < body.length && (body[p] === 0x20 || body[p] === 0x0a || body[p] === 0x0d || body[p] === 0x09)) p += 1;
  };
  for (const ch of PREFIX) {
    skipSpace();
    if (body[p] !== ch.charCodeAt(0)) return null;
    p += 1;
  }
  // At most one byte per digit: the result never outgrows the body.
  const out = new Uint8Array(body.length);
  let n = 0;
  skipSpace();
  if (body[p] === 0x5d) {
    p += 1;
  } else {
    for (;;) {
      skipSpace();
      let value = 0;
      let digits = 0;
      while (p < body.length && body[p] >= 0x30 && body[p] <= 0x39) {
        value = value * 10 + (body[p] - 0x30);
        digits += 1;
        p += 1;
      }
      if (digits === 0 || digits > 3 || value > 255) return null;
      out[n] = value;
      n += 1;
      skipSpace();
      if (body[p] === 0x2c) {
        p += 1;
        continue;
      }
      if (body[p] === 0x5d) {
        p += 1;
        break;
      }
      return null;
    }
  }
  skipSpace();
  if (body[p] !== 0x7d) return null;
  p += 1;
  skipSpace();
  return p === body.length ? out.slice(0, n) : null;
}
