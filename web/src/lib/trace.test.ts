import { describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from './bridge';
import { redactUrls, traceFrontend } from './trace';

describe('redactUrls', () => {
  it.each([
    ['a query value', 'open https://example.test/cb?code=abc123&state=xy', 'open https://example.test/cb?code=<redacted:6>&state=<redacted:2>'],
    ['harmless keys in any case', 'talvenora://auth?Error=access_denied&status=400&v=2&token=secret', 'talvenora://auth?Error=access_denied&status=400&v=2&token=<redacted:6>'],
    ['a fragment', 'https://h.test/p#access_token=zzz', 'https://h.test/p#<redacted:16>'],
    ['keys without a value sign', 'https://h.test/p?flag&x=1', 'https://h.test/p?flag&x=<redacted:1>'],
    ['a run ending at a quote', '{"url":"https://h.test/?k=v"}', '{"url":"https://h.test/?k=<redacted:1>"}'],
    ['a run ending at a blank and a backslash', 'a https://h.test/?k=vv b c+d.e-f://x?y=1\\z', 'a https://h.test/?k=<redacted:2> b c+d.e-f://x?y=<redacted:1>\\z'],
    ['characters, not bytes', 'https://h.test/?name=José', 'https://h.test/?name=<redacted:4>'],
    ['text without a URL', 'plain text, no link', 'plain text, no link'],
  ])('redacts %s', (_name, input, expected) => {
    expect(redactUrls(input)).toBe(expected);
  });
});

describe('traceFrontend', () => {
  it('sends the redacted detail, and the JSON text of non-text details', async () => {
    vi.mocked(invoke).mockClear().mockResolvedValue(null);
    traceFrontend('nav', 'to https://h.test/?q=secret');
    traceFrontend('state', { url: 'https://h.test/?q=ab', n: 1 });
    expect(vi.mocked(invoke).mock.calls).toEqual([
      ['trace_frontend', { event: 'nav', detail: 'to https://h.test/?q=<redacted:6>' }],
      ['trace_frontend', { event: 'state', detail: '{"url":"https://h.test/?q=<redacted:2>","n":1}' }],
    ]);
  });

  it('never fails and writes no console warning when the core refuses', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.mocked(invoke).mockImplementation(async () => {
      throw 'trace log unavailable';
    });
    expect(() => traceFrontend('x', 'y')).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(warn).not.toHaveBeenCalled();
  });
});
