// @vitest-environment jsdom
import { act, cleanup, render, renderHook, screen } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
vi.mock('../../lib/bridge', () => ({
  invoke: vi.fn(),
  invokeBytes: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn((event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)?.delete(handler);
  }),
}));
vi.mock('../../state/AuthProvider', () => ({ useOptionalAuth: () => ({ user: { id: 'me' } }) }));
vi.mock('../../state/OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg: { id: 'org1' }, openDatabaseOrgId: 'org1' }) }));

import { invoke } from '../../lib/bridge';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { ToastProvider } from '../Toast';
import { ConfirmDialogProvider } from '../ConfirmDialog';
import { ChatProvider } from '../../state/ChatProvider';
import { SessionContext, type SessionView } from '../../state/session';
import { useChatContacts } from '../../state/useChatContacts';
import { ChatDock } from './ChatDock';

const invokeMock = vi.mocked(invoke);
const ANA = { qf_user_id: 'u2', display_name: 'Ana Pérez' };

async function emit(event: string, payload: unknown) {
  await act(async () => {
    for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
  });
}

beforeEach(() => {
  listeners.clear();
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
});
afterEach(() => cleanup());

describe('the mention notice while a burst of messages arrives', () => {
  // Two conversations whose unread counts rise with every list, as when a
  // computer back on the network takes the messages it missed.
  let unread = 0;
  const summary = (id: string, kind: 'direct' | 'group', title: string | null) => ({
    room: { id, kind, title, member_ids: ['me', 'u2'] },
    last_message: unread ? { id: `${id}-${unread}`, room_id: id, sender_user_id: 'u2', kind: 'text', body: `${id} note ${unread}`, sent_at: '2026-01-01T00:00:00Z' } : null,
    unread,
  });

  beforeEach(() => {
    unread = 0;
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'chat_list_rooms') return [summary('d1', 'direct', null), summary('g1', 'group', 'Front desk')];
      if (command === 'org_member_mirror_list') return [ANA];
      if (command === 'chat_list_messages' || command === 'chat_list_reactions') return [];
      return null;
    });
  });

  it('keeps the mention shown and one notice per conversation, the newest', async () => {
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ChatProvider>
              <ChatDock />
            </ChatProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    await act(async () => {});
    await emit('chat://mention', { roomId: 'g1', senderUserId: 'u2', roomTitle: 'Front desk' });
    for (let i = 1; i <= 4; i += 1) {
      unread = i;
      await emit('sync://data-updated', { entityType: 'chat_message', id: `m${i}` });
    }
    const notices = screen.getByRole('region', { name: 'Notifications' });
    expect(notices.textContent).toContain('Ana Pérez mentioned you in Front desk');
    expect(notices.textContent).toContain('d1 note 4');
    expect(notices.textContent).toContain('g1 note 4');
    expect(notices.textContent).not.toMatch(/note [123]\b/);
  });
});

describe('the chat contacts', () => {
  it('are read again once the organization database has opened', async () => {
    let opened = false;
    invokeMock.mockImplementation(async (command: string) => (command === 'org_member_mirror_list' ? (opened ? [ANA] : []) : null));
    let session = { databaseGeneration: 0 } as SessionView;
    const wrapper = ({ children }: { children: ReactNode }) => <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
    const { result, rerender } = renderHook(() => useChatContacts('me'), { wrapper });
    await act(async () => {});
    expect(result.current.map((c) => c.name)).not.toContain('Ana Pérez');

    opened = true;
    session = { databaseGeneration: 1 } as SessionView;
    rerender();
    await act(async () => {});
    expect(result.current.map((c) => c.name)).toContain('Ana Pérez');
  });
});

describe('what the dock marks read', () => {
  // Conversations d1, g1 and o1 with unread messages; only chat_mark_read
  // calls tell what the core was told was read.
  const unread: Record<string, number> = {};
  const summary = (id: string) => ({
    room: { id, kind: 'group', title: `Room ${id}`, member_ids: ['me', 'u2'] },
    last_message: { id: `${id}-m`, room_id: id, sender_user_id: 'u2', kind: 'text', body: `${id} news`, sent_at: '2026-01-01T00:00:00Z' },
    unread: unread[id] ?? 0,
  });
  const markedRead = () => invokeMock.mock.calls.filter(([c]) => c === 'chat_mark_read').map(([, a]) => (a as { roomId: string }).roomId);
  let visibility: DocumentVisibilityState = 'visible';

  beforeEach(() => {
    for (const id of ['d1', 'g1', 'o1']) unread[id] = 2;
    visibility = 'visible';
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
    Object.defineProperty(window, 'innerWidth', { configurable: true, writable: true, value: 1280 });
    invokeMock.mockImplementation(async (command: string, args?: unknown) => {
      if (command === 'chat_list_rooms') return ['d1', 'g1', 'o1'].map(summary);
      if (command === 'chat_mark_read') unread[(args as { roomId: string }).roomId] = 0;
      if (command === 'org_member_mirror_list') return [ANA];
      if (command === 'chat_list_messages' || command === 'chat_list_reactions') return [];
      return null;
    });
  });

  const renderDock = async () => {
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ChatProvider>
              <ChatDock />
            </ChatProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    await act(async () => {});
  };

  it.each([
    { name: 'a minimised conversation stays minimised and unread after a reload', width: 1280, open: ['d1', 'g1'], minimized: ['d1'], read: ['g1'] },
    { name: 'a conversation in the overflow of a narrow window is not read', width: 480, open: ['d1', 'g1', 'o1'], minimized: [], read: ['d1'] },
    { name: 'every open window that fits is read', width: 1280, open: ['d1', 'g1', 'o1'], minimized: [], read: ['d1', 'g1', 'o1'] },
  ])('$name', async ({ width, open, minimized, read }) => {
    window.innerWidth = width;
    localStorage.setItem('chat.openIds:org1:me', JSON.stringify(open));
    localStorage.setItem('chat.minimized:org1:me', JSON.stringify(minimized));
    await renderDock();
    expect(markedRead().sort()).toEqual([...read].sort());
    expect(JSON.parse(localStorage.getItem('chat.minimized:org1:me')!)).toEqual(minimized);
    for (const id of minimized) {
      const tab = screen.getByRole('button', { name: `Room ${id}` });
      expect(tab.parentElement!.textContent).toContain('2');
    }
  });

  it('reads a shown conversation only once the page is visible again', async () => {
    visibility = 'hidden';
    localStorage.setItem('chat.openIds:org1:me', JSON.stringify(['g1']));
    await renderDock();
    await emit('sync://data-updated', { entityType: 'chat_message', id: 'm1' });
    expect(markedRead()).toEqual([]);

    visibility = 'visible';
    await act(async () => {
      document.dispatchEvent(new Event('visibilitychange'));
    });
    expect(markedRead()).toEqual(['g1']);
  });

  it('keeps each user\'s conversations apart', async () => {
    localStorage.setItem('chat.openIds:org1:someone-else', JSON.stringify(['d1']));
    localStorage.setItem('chat.openIds:org1:me', JSON.stringify(['g1']));
    await renderDock();
    expect(screen.getByRole('region', { name: 'Room g1' })).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'Room d1' })).toBeNull();
    expect(markedRead()).toEqual(['g1']);
  });
});
