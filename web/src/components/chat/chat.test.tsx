// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), invokeBytes: vi.fn(), listen: vi.fn(() => () => {}), commandNames: vi.fn() }));

import { stageFile } from './Composer';
import { mentionParts, sizeText, waveform } from '../../state/chatModel';

const fileOf = (size: number, type: string, name = 'scan') => ({ size, type, name }) as unknown as File;

describe('staging files', () => {
  it.each([
    [0, 'chat.composer.fileEmpty'],
    [157_286_400, null],
    [157_286_401, 'chat.composer.fileTooLarge'],
  ])('a file of %i bytes', (size, refusal) => {
    const staged = stageFile(fileOf(size, 'application/pdf'));
    if (refusal) expect(staged).toBe(refusal);
    else expect(staged).toMatchObject({ kind: 'file', size, type: 'application/pdf', name: 'scan' });
  });

  it('names and types what the browser leaves blank', () => {
    URL.createObjectURL = vi.fn(() => 'blob:preview');
    expect(stageFile(fileOf(3, 'image/png', ''))).toMatchObject({ name: 'image', kind: 'image', previewUrl: 'blob:preview' });
    expect(stageFile(fileOf(3, '', ''))).toMatchObject({ name: 'file', kind: 'file', type: 'application/octet-stream', previewUrl: null });
  });
});

describe('message helpers', () => {
  it.each([
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1_048_575, '1024 KB'],
    [1_572_864, '1.5 MB'],
  ])('sizes %i bytes as %s', (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it('draws the same 28 bars of 20-100 % for the same attachment', () => {
    const bars = waveform('att-1');
    expect(bars).toHaveLength(28);
    expect(bars).toEqual(waveform('att-1'));
    expect(bars).not.toEqual(waveform('att-2'));
    expect(Math.min(...bars)).toBeGreaterThanOrEqual(20);
    expect(Math.max(...bars)).toBeLessThanOrEqual(100);
  });

  it('splits mentions out of a body and keeps the rest as text', () => {
    expect(mentionParts('<b>hi</b> @[u-1]!@[bad id]')).toEqual([{ text: '<b>hi</b> ' }, { userId: 'u-1' }, { text: '!@[bad id]' }]);
  });
});
