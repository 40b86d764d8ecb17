// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const listeners = new Map<string, (e: { event: string; payload: unknown }) => void>();
vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(),
  invokeBytes: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn((event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    listeners.set(event, handler);
    return () => listeners.delete(event);
  }),
  getVersion: vi.fn(),
}));
vi.mock('./AuthProvider', () => ({ useOptionalAuth: () => ({ user: { id: 'me' } }) }));
/** The organization whose database the core has open. */
let openDatabaseOrgId: string | null | undefined = 'org1';
vi.mock('./OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg: { id: 'org1' }, openDatabaseOrgId }) }));

import { invoke } from '../lib/bridge';
import { CommandError } from '../lib/commandError';
import { ChatProvider, useChat, type ChatContextValue } from './ChatProvider';
import { buildContacts, mentionCandidates, mentionQuery, type ChatMessage } from './chatModel';

const invokeMock = vi.mocked(invoke);

const room = (id: string, kind: 'org' | 'group' = 'group') => ({ id, kind, title: id, member_ids: ['me', 'u2'] });
const message = (i: number): ChatMessage => ({
  id: `m${i}`,
  room_id: 'g1',
  sender_user_id: 'u2',
  kind: 'text',
  body: `hello ${i}`,
  body_unavailable: false,
  attachment_id: null,
  attachment_removed: false,
  file_name: null,
  mime: null,
  byte_size: null,
  duration_ms: null,
  sent_at: `2026-01-01T00:00:${String(60 - i).padStart(2, '0')}Z`,
  edited_at: null,
  is_deleted: false,
});

let unread: Record<string, number>;
let page: ChatMessage[];
let sendFailure: CommandError | null;
let chat: ChatContextValue;

function Probe() {
  chat = useChat();
  return null;
}

async function mount() {
  const view = render(
    <ChatProvider>
      <Probe />
    </ChatProvider>,
  );
  await act(async () => {});
  return view;
}

async function refresh() {
  await act(async () => {
    await chat.refresh();
  });
}

beforeEach(() => {
  openDatabaseOrgId = 'org1';
  vi.useFakeTimers({ shouldAdvanceTime: true });
  localStorage.clear();
  listeners.clear();
  unread = { g1: 0, g2: 0 };
  page = [];
  sendFailure = null;
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    switch (command) {
      case 'chat_list_rooms':
        return Object.entries(unread).map(([id, n]) => ({ room: room(id), last_message: null, unread: n }));
      case 'chat_list_messages':
        return args?.before ? [] : page;
      case 'chat_list_reactions':
        return [];
      case 'chat_send_message':
        if (sendFailure) throw sendFailure;
        return message(99);
      default:
        return null;
    }
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('chat state', () => {
  it('asks for no room until the core has the organization\'s database open', async () => {
    // The conversation left open in the last run, and the selection
    // remembered, while the core still has the personal database open.
    localStorage.setItem('chat.openIds:org1:me', JSON.stringify(['g1']));
    openDatabaseOrgId = undefined;
    const view = await mount();
    await act(async () => vi.advanceTimersByTime(60_000));
    openDatabaseOrgId = null;
    view.rerender(
      <ChatProvider>
        <Probe />
      </ChatProvider>,
    );
    await act(async () => vi.advanceTimersByTime(60_000));
    const asked = () => invokeMock.mock.calls.map(([name]) => name).filter((n) => n.startsWith('chat_'));
    expect(asked()).toEqual([]);
    expect(chat.listed).toBe(false);

    openDatabaseOrgId = 'org1';
    view.rerender(
      <ChatProvider>
        <Probe />
      </ChatProvider>,
    );
    await act(async () => {});
    expect(asked()).toEqual(expect.arrayContaining(['chat_list_rooms', 'chat_list_messages']));
    expect(chat.listed).toBe(true);
  });

  it('opens a conversation minimised when its unread count rises, never on the first refresh', async () => {
    unread = { g1: 2, g2: 0 };
    await mount();
    expect(chat.openIds).toEqual([]);
    unread = { g1: 2, g2: 1 };
    await refresh();
    expect(chat.openIds).toEqual(['g2']);
    expect(chat.minimized).toEqual(['g2']);
    expect(JSON.parse(localStorage.getItem('chat.openIds:org1:me')!)).toEqual(['g2']);
    expect(JSON.parse(localStorage.getItem('chat.minimized:org1:me')!)).toEqual(['g2']);
    // Unchanged counts open nothing more.
    await refresh();
    expect(chat.openIds).toEqual(['g2']);
  });

  it.each([
    [30, true],
    [29, false],
  ])('offers older messages after a latest page of %i: %s', async (n, older) => {
    page = Array.from({ length: n }, (_, i) => message(i));
    await mount();
    await act(async () => chat.openConversation('g1'));
    await act(async () => {});
    expect(chat.messagesByRoom.g1).toHaveLength(n);
    expect(chat.messagesByRoom.g1[0].id).toBe(`m${n - 1}`); // oldest first
    expect(chat.hasOlderByRoom.g1).toBe(older);
  });

  it('keeps one typing mark per person that expires 5 s after the last notice', async () => {
    await mount();
    const typing = (userId: string) => act(async () => listeners.get('chat://typing')!({ event: 'chat://typing', payload: { roomId: 'g1', userId } }));
    await typing('u2');
    await act(async () => vi.advanceTimersByTime(3000));
    await typing('u2');
    await typing('me'); // the signed-in user's own notices are not shown
    expect(chat.typingByRoom.g1).toEqual(['u2']);
    await act(async () => vi.advanceTimersByTime(4900));
    expect(chat.typingByRoom.g1).toEqual(['u2']);
    await act(async () => vi.advanceTimersByTime(200));
    expect(chat.typingByRoom.g1).toEqual([]);
  });

  it.each([
    ['%s', 'CONVERSATION_ENCRYPTION_KEY_NOT_REACHED', "This conversation's encryption key has not reached this device yet.", 'chat.composer.keyNotReady'],
    ['%s', 'INTERNAL', 'Something went wrong; the details are in the application log.', 'chat.send.failed'],
    // Only the code says the key is missing: its words under another code are another failure.
    ['its words under another code', 'REFUSED', "This conversation's encryption key has not reached this device yet.", 'chat.send.failed'],
  ])('sets the send error of a refusal of code %s (%s)', async (_name, code, text, key) => {
    await mount();
    sendFailure = new CommandError({ code, text });
    await act(async () => {
      await expect(chat.sendText('g1', 'hi')).rejects.toBeTruthy();
    });
    expect(chat.sendErrorByRoom.g1).toBe(key);
    sendFailure = null;
    await act(async () => chat.sendText('g1', 'hi'));
    expect(chat.sendErrorByRoom.g1).toBeNull();
    expect(chat.messagesByRoom.g1.map((m) => m.id)).toEqual(['m99']);
  });
});

describe('mentions and contacts', () => {
  const contacts = buildContacts(
    [
      { qf_user_id: 'u-jose', display_name: 'José Núñez' },
      { qf_user_id: 'u-ana', display_name: 'Ana Pérez' },
      { qf_user_id: 'u-out', display_name: 'Outside Person' },
    ],
    [
      { device_id: 'd2', user_id: 'u-ana', is_away: false },
      { device_id: 'd9', user_id: '  ', user_display_name: 'Nobody' },
    ],
    'me',
  );

  it('orders contacts self first, online before offline, and skips peers without a user', () => {
    expect(contacts.map((c) => [c.userId, c.status])).toEqual([
      ['me', 'offline'],
      ['u-ana', 'online'],
      ['u-jose', 'offline'],
      ['u-out', 'offline'],
    ]);
  });

  it.each([
    ['hola @nu', 8, ['u-jose']],
    ['@PE', 3, ['u-ana']],
    ['@[u-ana]', 7, null],
    ['no at sign', 10, null],
  ])('offers members for %s', (text, caret, expected) => {
    const q = mentionQuery(text, caret);
    const found = q === null ? null : mentionCandidates(contacts, ['u-jose', 'u-ana'], q).map((c) => c.userId);
    expect(found).toEqual(expected);
  });
});
