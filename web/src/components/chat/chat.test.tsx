// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Heard = (e: { event: string; payload: unknown }) => void;
// Each event reaches every part listening to it, as the bridge delivers it.
const listeners = new Map<string, Heard>();
const heard = new Map<string, Set<Heard>>();
vi.mock('../../lib/bridge', () => ({
  invoke: vi.fn(),
  invokeBytes: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn((event: string, handler: Heard) => {
    const set = heard.get(event) ?? new Set<Heard>();
    heard.set(event, set);
    set.add(handler);
    listeners.set(event, (e) => {
      for (const h of [...(heard.get(event) ?? [])]) h(e);
    });
    return () => set.delete(handler);
  }),
}));
vi.mock('../../state/AuthProvider', () => ({ useOptionalAuth: () => ({ user: { id: 'me' } }) }));
vi.mock('../../state/OrganizationProvider', () => ({ useOrganization: () => ({ selectedOrg: { id: 'org1' }, openDatabaseOrgId: 'org1' }) }));

import { invoke, invokeBytes } from '../../lib/bridge';
import { CommandError } from '../../lib/commandError';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import en from '../../i18n/en/chat';
import es from '../../i18n/es/chat';
import { ToastProvider } from '../Toast';
import { ConfirmDialogProvider } from '../ConfirmDialog';
import { ChatProvider, useChat, type ChatContextValue } from '../../state/ChatProvider';
import { ChatWindow } from './ChatWindow';
import { stageFile } from './Composer';
import { buildContacts, mentionParts, mentionText, sizeText, waveform, type ChatRoom } from '../../state/chatModel';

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

  it('gives a body with its mentions as names for a notice', () => {
    const names: Record<string, string> = { 'u-1': 'Beto Ruiz', 'u-2': 'Alma Lago' };
    const nameOf = (id: string) => names[id] ?? id;
    expect(mentionText('Please check @[u-1] and @[u-2]!@[bad id]', nameOf)).toBe('Please check @Beto Ruiz and @Alma Lago!@[bad id]');
    expect(mentionText('no mention', nameOf)).toBe('no mention');
  });
});

const KEY_NOT_READY = new CommandError({
  code: 'CONVERSATION_ENCRYPTION_KEY_NOT_REACHED',
  text: "This conversation's encryption key has not reached this device yet. Try sending again in a moment.",
});

describe('a send refused until the conversation key arrives', () => {
  const invokeMock = vi.mocked(invoke);
  const bytesMock = vi.mocked(invokeBytes);
  const contacts = buildContacts([{ qf_user_id: 'u2', display_name: 'Ana Pérez' }], [], 'me');
  const direct: ChatRoom = { id: 'd1', kind: 'direct', title: null, member_ids: ['me', 'u2'] };
  const group: ChatRoom = { id: 'g1', kind: 'group', title: 'Front desk', member_ids: ['me', 'u2'] };
  let failure: CommandError | null;
  let sent: Array<Record<string, unknown>>;

  beforeEach(() => {
    listeners.clear();
    localStorage.clear();
    failure = KEY_NOT_READY;
    sent = [];
    invokeMock.mockReset();
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'chat_list_rooms' || command === 'chat_list_messages' || command === 'chat_list_reactions') return [];
      if (command === 'chat_send_message') {
        if (failure) throw failure;
        sent.push(args ?? {});
        return { id: `m${sent.length}`, room_id: args?.roomId, sender_user_id: 'me', kind: args?.kind, body: args?.body, sent_at: '2026-01-01T00:00:00Z' };
      }
      return null;
    });
    bytesMock.mockReset();
    bytesMock.mockResolvedValue({ attachmentId: 'att-1', sha256: 'ab', byteSize: 3 } as never);
  });
  afterEach(() => {
    cleanup();
    setActiveLanguage('en');
  });

  async function mount(room: ChatRoom, language: 'en' | 'es' = 'en') {
    localStorage.setItem('language', language);
    setActiveLanguage(language);
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ChatProvider>
              <ChatWindow room={room} contacts={contacts} />
            </ChatProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    await act(async () => {});
  }
  const field = () => screen.getByRole('textbox') as HTMLTextAreaElement;
  const type = (text: string) => fireEvent.change(field(), { target: { value: text, selectionStart: text.length } });
  const send = async (language: 'en' | 'es' = 'en') => {
    const label = language === 'en' ? en['chat.composer.send'] : es['chat.composer.send'];
    await act(async () => fireEvent.click(screen.getByRole('button', { name: label })));
  };
  const notice = () => screen.queryByRole('status')?.textContent ?? null;
  const keyArrives = (roomId: string) =>
    act(async () => listeners.get('chat://room-key')!({ event: 'chat://room-key', payload: { roomId, epoch: 0 } }));

  it.each([
    ['a direct conversation, in English', direct, 'en', en['chat.composer.waitingOtherComputer']],
    ['a direct conversation, in Spanish', direct, 'es', es['chat.composer.waitingOtherComputer']],
    ['a group, with the general text', group, 'en', en['chat.composer.keyNotReady']],
  ] as const)('keeps the draft and says why in %s', async (_, room, language, text) => {
    await mount(room, language);
    type('see you at 3');
    await send(language);
    expect(field().value).toBe('see you at 3');
    expect(notice()).toBe(text);
    expect(invokeMock).not.toHaveBeenCalledWith('chat_clear_draft', expect.anything());

    failure = null;
    await send(language);
    expect(sent.map((a) => a.body)).toEqual(['see you at 3']);
    expect(field().value).toBe('');
    expect(notice()).toBeNull();
  });

  it("drops the notice when this room's key arrives, not another room's, and keeps the draft", async () => {
    await mount(direct);
    type('hello');
    await send();
    await keyArrives('g1');
    expect(notice()).toBe(en['chat.composer.waitingOtherComputer']);
    await keyArrives('d1');
    expect(notice()).toBeNull();
    expect(field().value).toBe('hello');
  });

  it('keeps an ordinary send failure when a key arrives', async () => {
    failure = new CommandError({ code: 'INTERNAL', text: 'Something went wrong; the details are in the application log.' });
    await mount(direct);
    type('hello');
    await send();
    await keyArrives('d1');
    expect(notice()).toBe(en['chat.send.failed']);
    expect(field().value).toBe('hello');
  });

  it('keeps the staged file and its caption, and sends both once the key is there', async () => {
    await mount(direct);
    const file = new File(['abc'], 'scan.pdf', { type: 'application/pdf' });
    await act(async () => fireEvent.change(screen.getByTestId('chat-file-input'), { target: { files: [file] } }));
    type('the scan');
    await send();
    expect(screen.getByRole('button', { name: `${en['chat.composer.removeFile']}: scan.pdf` })).toBeTruthy();
    expect(field().value).toBe('the scan');
    expect(notice()).toBe(en['chat.composer.waitingOtherComputer']);

    failure = null;
    await send();
    expect(sent).toMatchObject([{ kind: 'file', body: 'the scan', attachment: { fileName: 'scan.pdf', attachmentId: 'att-1' } }]);
    expect(screen.queryByRole('button', { name: `${en['chat.composer.removeFile']}: scan.pdf` })).toBeNull();
    expect(field().value).toBe('');
    expect(notice()).toBeNull();
  });

  it('keeps a refused voice note staged and sends it as a voice note later', async () => {
    const stop = vi.fn();
    Object.defineProperty(navigator, 'mediaDevices', {
      configurable: true,
      value: { getUserMedia: async () => ({ getTracks: () => [{ stop }] }) },
    });
    vi.stubGlobal(
      'MediaRecorder',
      class {
        static isTypeSupported = () => true;
        mimeType: string;
        ondataavailable: ((e: { data: Blob }) => void) | null = null;
        onstop: (() => void) | null = null;
        constructor(_stream: unknown, options?: { mimeType?: string }) {
          this.mimeType = options?.mimeType ?? 'audio/webm';
        }
        start() {}
        stop() {
          this.ondataavailable?.({ data: new Blob(['voice']) });
          this.onstop?.();
        }
      },
    );
    try {
      await mount(direct);
      await act(async () => fireEvent.click(screen.getByRole('button', { name: en['chat.voice.record'] })));
      await send(); // the recording's own Send
      const kept = () => screen.queryByRole('button', { name: `${en['chat.composer.removeFile']}: voice-message.webm` });
      expect(kept()).toBeTruthy();
      expect(stop).toHaveBeenCalled();
      expect(notice()).toBe(en['chat.composer.waitingOtherComputer']);

      failure = null;
      await send();
      expect(sent).toMatchObject([{ kind: 'voice', attachment: { fileName: 'voice-message.webm' } }]);
      expect(kept()).toBeNull();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('attachment bytes', () => {
  const invokeMock = vi.mocked(invoke);
  const bytesMock = vi.mocked(invokeBytes);
  const contacts = buildContacts([{ qf_user_id: 'u2', display_name: 'Ana Pérez' }], [], 'me');
  const group: ChatRoom = { id: 'g1', kind: 'group', title: 'Front desk', member_ids: ['me', 'u2'] };
  const sent = (id: string, kind: 'image' | 'file' | 'voice') => ({
    id,
    room_id: 'g1',
    sender_user_id: 'u2',
    kind,
    body: null,
    body_unavailable: false,
    attachment_id: `att-${id}`,
    attachment_removed: false,
    file_name: `${id}.bin`,
    mime: kind === 'image' ? 'image/png' : kind === 'voice' ? 'audio/webm' : 'application/pdf',
    byte_size: 100_000_000,
    duration_ms: kind === 'voice' ? 3000 : null,
    sent_at: `2026-01-01T00:00:0${id.slice(1)}Z`,
    edited_at: null,
    is_deleted: false,
  });
  // An observer the test makes report an element in view.
  let observed: Array<{ el: Element; report: (entries: Array<{ isIntersecting: boolean }>) => void }>;
  const fetched = () => bytesMock.mock.calls.filter(([c]) => c === 'chat_attachment_data').map(([, a]) => (a as { attachmentId: string }).attachmentId);

  beforeEach(() => {
    listeners.clear();
    localStorage.clear();
    observed = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(private report: (entries: Array<{ isIntersecting: boolean }>) => void) {}
        observe(el: Element) {
          observed.push({ el, report: this.report });
        }
        disconnect() {}
      },
    );
    URL.createObjectURL = vi.fn(() => 'blob:bytes');
    URL.revokeObjectURL = vi.fn();
    invokeMock.mockReset();
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'chat_list_messages') return [sent('m3', 'voice'), sent('m2', 'image'), sent('m1', 'file'), sent('m0', 'file')];
      if (command === 'chat_list_rooms' || command === 'chat_list_reactions') return [];
      if (command === 'chat_attachment_save_for_open') return '/tmp/m1.bin';
      return null;
    });
    bytesMock.mockReset();
    bytesMock.mockResolvedValue({ blob: new Blob(['x']) } as never);
  });
  afterEach(() => {
    cleanup();
    vi.unstubAllGlobals();
  });

  it('loads a photo still on its way from another computer as soon as its bytes are stored here', async () => {
    let chat: ChatContextValue | null = null;
    function Handle() {
      chat = useChat();
      return null;
    }
    bytesMock.mockRejectedValueOnce('Attachment att-m2 is not on this computer yet.');
    bytesMock.mockRejectedValueOnce('Attachment att-m3 is not on this computer yet.');
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ChatProvider>
              <Handle />
              <ChatWindow room={group} contacts={contacts} />
            </ChatProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    await act(async () => {});
    await act(async () => chat!.openConversation('g1'));
    await act(async () => {});
    await act(async () => {
      for (const o of observed) o.report([{ isIntersecting: true }]);
    });
    expect(screen.getAllByRole('button', { name: en['chat.attachment.retry'] })).toHaveLength(2);

    // Another attachment arriving changes nothing; the photo's own bytes load it.
    await act(async () => listeners.get('sync://data-updated')!({ event: 'sync://data-updated', payload: { entityType: 'attachment', entityId: 'att-other' } }));
    expect(fetched().sort()).toEqual(['att-m2', 'att-m3']);
    await act(async () => listeners.get('sync://data-updated')!({ event: 'sync://data-updated', payload: { entityType: 'attachment', entityId: 'att-m2' } }));
    await act(async () => {});
    expect(fetched().sort()).toEqual(['att-m2', 'att-m2', 'att-m3']);
    expect(screen.getAllByRole('button', { name: en['chat.attachment.retry'] })).toHaveLength(1);
    expect(document.querySelector('img[src="blob:bytes"]')).not.toBeNull();
    await act(async () => chat!.closeConversation('g1'));
  });

  it('loads a photo whose bytes are stored while a read that misses them is under way', async () => {
    let chat: ChatContextValue | null = null;
    function Handle() {
      chat = useChat();
      return null;
    }
    let fail: (reason: string) => void = () => {};
    bytesMock.mockImplementationOnce(() => new Promise((_, reject) => (fail = reject)));
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ChatProvider>
              <Handle />
              <ChatWindow room={group} contacts={contacts} />
            </ChatProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    await act(async () => {});
    await act(async () => chat!.openConversation('g1'));
    await act(async () => {});
    await act(async () => {
      for (const o of observed.filter((x) => x.el.closest('[data-message-id="m2"]'))) o.report([{ isIntersecting: true }]);
    });
    expect(fetched()).toEqual(['att-m2']);
    // The bytes are stored, then the read begun before them fails.
    await act(async () => listeners.get('sync://data-updated')!({ event: 'sync://data-updated', payload: { entityType: 'attachment', entityId: 'att-m2' } }));
    await act(async () => fail('Attachment att-m2 is not on this computer yet.'));
    await act(async () => {});
    expect(fetched()).toEqual(['att-m2', 'att-m2']);
    expect(screen.queryByRole('button', { name: en['chat.attachment.retry'] })).toBeNull();
    expect(document.querySelector('img[src="blob:bytes"]')).not.toBeNull();
    await act(async () => chat!.closeConversation('g1'));
  });

  it('reads images and voice notes when their bubble comes into view and files only when opened, and lets go at close', async () => {
    let chat: ChatContextValue | null = null;
    function Handle() {
      chat = useChat();
      return null;
    }
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ChatProvider>
              <Handle />
              <ChatWindow room={group} contacts={contacts} />
            </ChatProvider>
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
    await act(async () => {});
    await act(async () => chat!.openConversation('g1'));
    await act(async () => {});
    expect(screen.getAllByRole('button', { name: en['chat.attachment.open'] })).toHaveLength(2);
    expect(fetched()).toEqual([]);

    // The image and the voice note scroll into view; the two files do not read.
    await act(async () => {
      for (const o of observed) o.report([{ isIntersecting: true }]);
    });
    expect(fetched().sort()).toEqual(['att-m2', 'att-m3']);

    await act(async () => fireEvent.click(screen.getAllByRole('button', { name: en['chat.attachment.open'] })[0]));
    expect(invokeMock).toHaveBeenCalledWith('chat_attachment_save_for_open', expect.objectContaining({ attachmentId: 'att-m0' }));
    expect(fetched().sort()).toEqual(['att-m2', 'att-m3']);

    await act(async () => chat!.closeConversation('g1'));
    await act(async () => {});
    expect(URL.revokeObjectURL).toHaveBeenCalledTimes(2);
  });
});
