// @vitest-environment jsdom
// A chat image whose bytes are still on their way from another computer.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const handlers = new Map<string, (e: { payload: unknown }) => void>();
vi.mock('../../lib/bridge', () => ({
  invoke: vi.fn(),
  openExternal: vi.fn(),
  listen: vi.fn((event: string, handler: (e: { payload: unknown }) => void) => {
    handlers.set(event, handler);
    return () => handlers.delete(event);
  }),
}));
vi.mock('../../lib/chatAttachments', () => ({ attachmentUrl: vi.fn() }));

import { attachmentUrl } from '../../lib/chatAttachments';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import type { ChatMessage } from '../../state/chatModel';
import { AttachmentView } from './AttachmentView';

const urlMock = vi.mocked(attachmentUrl);
const pending: { resolve: (url: string) => void; reject: (e: unknown) => void }[] = [];
const message = { id: 'm1', room_id: 'r1', kind: 'image', attachment_id: 'att-1', file_name: 'xray.png', attachment_removed: false } as unknown as ChatMessage;
const stored = () => act(async () => handlers.get('sync://data-updated')?.({ payload: { entityType: 'attachment', entityId: 'att-1' } }));

beforeEach(() => {
  setActiveLanguage('en');
  pending.length = 0;
  urlMock.mockReset();
  urlMock.mockImplementation(() => new Promise((resolve, reject) => pending.push({ resolve, reject })));
});
afterEach(cleanup);

function show() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <AttachmentView message={message} />
      </ToastProvider>
    </LanguageProvider>,
  );
}

describe('chat attachment', () => {
  it('reads again by itself when the bytes are stored while a read that misses them is under way', async () => {
    show();
    expect(pending).toHaveLength(1);
    await stored();
    await act(async () => pending[0].reject('The attachment is not here yet'));
    expect(pending).toHaveLength(2);
    expect(screen.queryByRole('button', { name: /tap to retry/ })).toBeNull();
    await act(async () => pending[1].resolve('blob:xray'));
    expect(screen.getByRole('img', { name: 'xray.png' }).getAttribute('src')).toBe('blob:xray');
  });

  it('offers a retry for a read that failed, and reads again once the bytes are stored or on the retry', async () => {
    show();
    await act(async () => pending[0].reject('The attachment is not here yet'));
    const retry = screen.getByRole('button', { name: /tap to retry/ });
    expect(retry.getAttribute('title')).toBe('The attachment is not here yet');

    await stored();
    expect(pending).toHaveLength(2);
    expect(screen.getByText('Loading...')).toBeTruthy();
    await act(async () => pending[1].reject('The attachment is not here yet'));

    fireEvent.click(screen.getByRole('button', { name: /tap to retry/ }));
    expect(pending).toHaveLength(3);
    await act(async () => pending[2].resolve('blob:xray'));
    expect(screen.getByRole('img', { name: 'xray.png' })).toBeTruthy();
  });
});
