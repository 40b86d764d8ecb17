import { describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n/lookup';
import { byteMessageText, checkFigure, checkProgressText, foldProgress, type BackupActivity } from './backupProgress';

describe('integrity check figure', () => {
  it.each([
    ['en', { done: 412, total: 2048 }, 'Checking: 412 of 2,048 pages'],
    ['es', { done: 412, total: 2048 }, 'Revisando: 412 de 2,048 páginas'],
    ['en', { done: 1, total: 1 }, 'Checking: 1 of 1 page'],
    ['es', { done: 262144, total: 262144 }, 'Revisando: 262,144 de 262,144 páginas'],
  ] as const)('%s %j reads %s', (language, figure, text) => {
    expect(checkProgressText(translatorFor(language), language, figure)).toBe(text);
  });

  it.each([
    [{ check: { done: 3, total: 9 } }, { done: 3, total: 9 }],
    [{ check: { done: 12, total: 9 } }, { done: 9, total: 9 }],
    [{ check: { done: 0, total: 0 } }, null],
    [{ check: { done: '3', total: 9 } }, null],
    [{ check: { done: -1, total: 9 } }, null],
    [{ message: '1.00 MB of 2.00 MB' }, null],
    [null, null],
  ])('%j gives %j', (payload, figure) => {
    expect(checkFigure(payload)).toEqual(figure);
  });
});

describe('copy byte message', () => {
  it.each([
    ['es', '1.50 MB of 8.00 MB', '1.50 MB de 8.00 MB'],
    ['es', '0 bytes of 1.00 GB', '0 bytes de 1.00 GB'],
    ['en', '1.50 MB of 8.00 MB', '1.50 MB of 8.00 MB'],
    ['es', 'copying 3 of 4 files', 'copying 3 of 4 files'],
  ] as const)('%s %s reads %s', (language, message, text) => {
    expect(byteMessageText(translatorFor(language), message)).toBe(text);
  });
});

describe('folding progress events', () => {
  const fold = (events: object[]) => events.reduce<BackupActivity | null>((shown, e) => foldProgress(shown, e), null);

  it('keeps the copy bytes and the check pages side by side within a phase', () => {
    expect(
      fold([
        { op: 'create', phase: 'Preparing' },
        { op: 'create', phase: 'Preparing', message: '1.00 MB of 8.00 MB' },
        { op: 'create', phase: 'Preparing', check: { done: 40, total: 2048 } },
        { op: 'create', phase: 'Preparing', message: '4.00 MB of 8.00 MB' },
      ]),
    ).toEqual({ op: 'create', phase: 'Preparing', message: '4.00 MB of 8.00 MB', check: { done: 40, total: 2048 } });
  });

  it('starts afresh with a new phase or another operation', () => {
    const checking = [{ op: 'create', phase: 'Preparing', check: { done: 2048, total: 2048 } }];
    expect(fold([...checking, { op: 'create', phase: 'Backing up imaging' }])).toEqual({
      op: 'create',
      phase: 'Backing up imaging',
      message: null,
      check: null,
    });
    expect(fold([...checking, { op: 'create', phase: 'Backing up imaging', message: '1 bytes of 3 bytes' }])?.check).toBeNull();
    expect(fold([...checking, { op: 'backup', phase: 'Preparing', message: '1 bytes of 3 bytes' }])?.check).toBeNull();
  });
});
