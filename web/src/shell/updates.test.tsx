// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ReactNode } from 'react';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn(async () => '1.0.22') }));

import { invoke, listen } from '../lib/bridge';
import { ToastProvider } from '../components/Toast';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { forgetKnownCommands } from '../lib/commands';
import { CloudResponse } from '../lib/cloud';
import { downloadPercent, useUpdater } from './useUpdater';
import { StatusBar, syncStatusText } from './StatusBar';
import { translatorFor } from '../i18n/lookup';
import type { LocalPeer } from '../state/SyncProvider';
import { StartupWarningBanner } from './StartupWarningBanner';
import { noticeFromEvent, noticeFromSettings, useBackupFailureNotices } from './backupNotices';
import { FEEDBACK_MAX_LENGTH, FeedbackDialog, feedbackBody } from './FeedbackDialog';

const invokeMock = vi.mocked(invoke);
const listenMock = vi.mocked(listen);
type Handler = (e: { event: string; payload: unknown }) => void;
let handlers: Record<string, Handler[]> = {};

function emit(event: string, payload: unknown) {
  act(() => {
    for (const h of handlers[event] ?? []) h({ event, payload });
  });
}

function answers(map: Record<string, unknown | ((args: Record<string, unknown>) => unknown)>) {
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    if (!(command in map)) throw `Command ${command} not found`;
    const a = map[command];
    return typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
  });
}

const called = () => invokeMock.mock.calls.map((c) => c[0]);

const wrap = ({ children }: { children: ReactNode }) => (
  <LanguageProvider>
    <ToastProvider>{children}</ToastProvider>
  </LanguageProvider>
);

beforeEach(() => {
  handlers = {};
  listenMock.mockImplementation(((event: string, h: Handler) => {
    (handlers[event] ??= []).push(h);
    return () => {
      handlers[event] = (handlers[event] ?? []).filter((x) => x !== h);
    };
  }) as unknown as typeof listen);
  setActiveLanguage('en');
  localStorage.clear();
  forgetKnownCommands();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  invokeMock.mockReset();
});

describe('update progress', () => {
  it.each([
    [0, 0, 0],
    [5_000, 0, 0],
    [0, 1000, 0],
    [250, 1000, 25],
    [999, 1000, 99],
    [1000, 1000, 99],
  ])('%i of %i bytes shows %i %%', (downloaded, total, percent) => {
    expect(Math.floor(downloadPercent(downloaded, total))).toBe(percent);
  });

  it('an unknown total shows 0 while downloading, then 100', async () => {
    let finish: () => void = () => {};
    answers({
      'plugin:updater|check': { available: true, version: '1.0.23', date: null, body: 'Fixes', rid: 7 },
      'plugin:updater|download_and_install': (args: Record<string, unknown>) => {
        expect(args.rid).toBe(7);
        return new Promise<void>((resolve) => (finish = resolve));
      },
      'plugin:process|restart': null,
    });
    const { result } = renderHook(() => useUpdater(), { wrapper: wrap });
    let done: Promise<void> = Promise.resolve();
    await act(async () => {
      done = result.current.downloadAndInstall();
    });
    await waitFor(() => expect(result.current.isDownloading).toBe(true));
    emit('updater://progress', { downloaded: 4096, total: 0 });
    expect(result.current.downloadProgress).toBe(0);
    await act(async () => {
      finish();
      await done;
    });
    expect(result.current.downloadProgress).toBe(100);
    expect(invokeMock).toHaveBeenCalledWith('plugin:process|restart');
  });

  it('an update withdrawn before "Update Now" closes the prompt without downloading', async () => {
    let offered: unknown = { available: true, version: '1.0.23', date: null, body: null, rid: 1 };
    answers({ 'plugin:updater|check': () => offered, 'plugin:updater|download_and_install': null });
    const { result } = renderHook(() => useUpdater(), { wrapper: wrap });
    await act(() => result.current.checkForUpdates());
    expect(result.current.updateAvailable).toBe(true);
    offered = null;
    await act(() => result.current.downloadAndInstall());
    expect(result.current.updateAvailable).toBe(false);
    expect(invokeMock.mock.calls.map((c) => c[0])).not.toContain('plugin:updater|download_and_install');
  });
});

describe('status bar', () => {
  // `heard`: computers discovery hears; `devices`: the admitted ones, true for connected.
  it.each([
    ['Discovering', 0, [], 'en', null],
    ['Leader', 0, [], 'en', null],
    ['Error', 0, [], 'en', 'Sync error'],
    ['Stopped', 2, [], 'en', 'Sync off'],
    ['Discovering', 1, [], 'en', 'Sync: discovering peers'],
    // Heard before its admission: the host shows its part, with no figure.
    ['Leader', 1, [], 'en', 'Sync: leader'],
    ['Leader', 3, [true, true, false], 'en', 'Sync: leader (2)'],
    ['Leader', 0, [true], 'en', 'Sync: leader (1)'],
    ['Connected', 2, [true], 'en', 'Sync: connected (1 peer)'],
    ['Follower', 2, [true, true], 'en', 'Sync: connected (2 peers)'],
    // Its host away: not connected, whatever the election chose.
    ['Connected', 1, [false], 'en', 'Sync: discovering peers'],
    ['Connected', 1, [], 'es', 'Sincronización: buscando dispositivos'],
    ['Connected', 1, [true], 'es', 'Sincronización: conectada (1 dispositivo)'],
    ['Leader', 1, [], 'es', 'Sincronización: líder'],
    ['Error', 0, [], 'es', 'Error de sincronización'],
    // Turned away by the host it hears, or revoked: never "connected".
    ['Refused', 1, [], 'en', 'Sync: not admitted'],
    ['Refused', 1, [], 'es', 'Sincronización: no admitida'],
    ['Revoked', 1, [], 'en', 'Sync: revoked'],
    ['Revoked', 2, [], 'es', 'Sincronización: revocada'],
  ] as const)('sync %s hearing %i with admitted %j in %s reads %s', (status, heard, devices, language, expected) => {
    const sync = {
      localStatus: status,
      localPeers: Array.from({ length: heard }, (_, i) => ({ device_id: `heard-${i}` }) as LocalPeer),
      syncDevices: devices.map((connected, i) => ({
        device_id: `dev-${i}`,
        device_name: null,
        connected,
        away_since: connected ? null : '2026-12-17T10:42:00Z',
        pending_changes: 0,
      })),
    };
    expect(syncStatusText(translatorFor(language), sync)).toBe(expected);
  });

  it('clears an upgrade 2 s after it reaches its total, a backup 30 s after its last phase', async () => {
    vi.useFakeTimers();
    render(<StatusBar />, { wrapper: wrap });
    await act(async () => {});
    const bar = () => screen.getByRole('contentinfo', { name: 'App status' }).textContent ?? '';
    emit('db://migration-progress', { current: 3, total: 5, name: 'a' });
    expect(bar()).toContain('Upgrading database (3/5)');
    act(() => vi.advanceTimersByTime(10_000));
    expect(bar()).toContain('Upgrading database (3/5)');
    emit('db://migration-progress', { current: 5, total: 5, name: 'b' });
    act(() => vi.advanceTimersByTime(1_999));
    expect(bar()).toContain('Upgrading database (5/5)');
    act(() => vi.advanceTimersByTime(1));
    expect(bar()).not.toContain('Upgrading');

    emit('backup://progress', { op: 'backup', phase: 'Copying' });
    act(() => vi.advanceTimersByTime(20_000));
    emit('backup://progress', { op: 'restore', phase: 'Checking' });
    act(() => vi.advanceTimersByTime(29_999));
    expect(bar()).toContain('Restoring: Checking');
    act(() => vi.advanceTimersByTime(1));
    expect(bar()).not.toContain('Restoring');
    expect(bar()).toContain('v1.0.22');

    // The end of the operation clears it at once.
    emit('backup://progress', { op: 'create', phase: 'Writing manifest' });
    expect(bar()).toContain('Writing manifest');
    emit('backup://finished', { op: 'create' });
    expect(bar()).not.toContain('Writing manifest');
  });
});

describe('status bar during a backup', () => {
  it('shows the integrity check pages beside the phase, in Spanish, until the next phase', async () => {
    setActiveLanguage('es');
    render(<StatusBar />, { wrapper: wrap });
    await act(async () => {});
    const bar = () => screen.getByRole('contentinfo').textContent ?? '';
    emit('backup://progress', { op: 'create', phase: 'Preparing' });
    emit('backup://progress', { op: 'create', phase: 'Preparing', check: { done: 412, total: 2048 } });
    emit('backup://progress', { op: 'create', phase: 'Preparing', message: '3.00 MB of 8.00 MB' });
    expect(bar()).toContain('Preparando');
    expect(bar()).toContain('Revisando: 412 de 2,048 páginas');
    expect(bar()).not.toMatch(/Checking|pages/);
    emit('backup://progress', { op: 'create', phase: 'Backing up imaging' });
    expect(bar()).toContain('Copiando las imágenes');
    expect(bar()).not.toContain('Revisando');
  });
});

describe('start-up warning banner', () => {
  it.each([
    ['restore_failed', 'Your backup was not restored'],
    ['restore_imaging_missing', 'Your images were not restored'],
    ['restore_imaging_failed', 'Your images were not restored'],
  ])('%s shows its title, the detail and dismisses', async (code, title) => {
    answers({ get_startup_warning: { code, detail: 'marker refused' }, dismiss_startup_warning: null });
    render(<StartupWarningBanner />, { wrapper: wrap });
    expect(await screen.findByText(title)).toBeTruthy();
    expect(screen.getByText('Technical details: marker refused')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByText(title)).toBeNull();
    expect(called()).toContain('dismiss_startup_warning');
  });

  it('an unknown code shows nothing and is not dismissed', async () => {
    answers({ get_startup_warning: { code: 'something_else', detail: 'x' }, dismiss_startup_warning: null });
    const { container } = render(<StartupWarningBanner />, { wrapper: wrap });
    await waitFor(() => expect(called()).toContain('get_startup_warning'));
    await act(async () => {});
    expect(container.textContent).toBe('');
    expect(called()).not.toContain('dismiss_startup_warning');
  });
});

describe('backup failure notices', () => {
  it('keys notices by attempt and by event time', () => {
    expect(noticeFromSettings({ last_backup_result: 'success', last_attempt_at: 't' })).toBeNull();
    expect(noticeFromSettings({ last_backup_result: null })).toBeNull();
    expect(noticeFromSettings({ last_backup_result: 'failure', last_attempt_at: null, last_backup_error: 'E' })).toEqual({
      key: 'unknown-attempt',
      error: 'E',
      scheduled: false,
    });
    expect(noticeFromEvent({ kind: 'started' }, 1)).toBeNull();
    expect(noticeFromEvent({ kind: 'success' }, 1)).toBeNull();
    expect(noticeFromEvent({ kind: 'failure', error: 'disk' }, 1000)).toEqual({ key: 'failure-1000', error: 'disk', scheduled: true });
    // The attempt's time, as the settings store it, when the event carries it.
    expect(noticeFromEvent({ kind: 'failure', error: 'disk', timestamp: '2026-12-14T02:00:00Z' }, 1000)?.key).toBe('2026-12-14T02:00:00Z');
  });

  it('two failures a second apart give two toasts and two notifications; "started" none; a filed attempt is not filed again', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const created: string[] = [];
    answers({
      command_names: ['get_backup_settings', 'create_notification', 'get_notification_history'],
      get_backup_settings: { last_backup_result: 'failure', last_attempt_at: '2026-12-14T02:00:00Z', last_backup_error: 'No space' },
      get_notification_history: [{ notification_type: 'backup_failed', entity_id: '2026-12-14T02:00:00Z' }],
      create_notification: (args: Record<string, unknown>) => {
        const input = args.input as Record<string, unknown>;
        expect(input).toMatchObject({ user_id: 'u-1', notification_type: 'backup_failed', entity_type: 'backup', action_url: '/settings', priority: 'high' });
        created.push(String(input.entity_id));
        return {};
      },
    });
    renderHook(() => useBackupFailureNotices('u-1'), { wrapper: wrap });
    // The stored failure toasts but is already in the history.
    await waitFor(() => expect(invokeMock).toHaveBeenCalledWith('get_notification_history', { userId: 'u-1', limit: 1000 }));
    emit('backup-event', { kind: 'started' });
    emit('backup-event', { kind: 'failure', error: 'Disk full' });
    act(() => vi.advanceTimersByTime(1000));
    emit('backup-event', { kind: 'failure', error: 'Disk full' });
    await waitFor(() => expect(created).toHaveLength(2));
    expect(new Set(created).size).toBe(2);
    expect(created.every((k) => k.startsWith('failure-'))).toBe(true);
  });
});

describe('feedback', () => {
  it('trims the message and e-mail and refuses an empty message', () => {
    expect(feedbackBody('bug', '   ', 'a@b.c', '1.0.22')).toBeNull();
    expect(feedbackBody('bug', ' It crashed ', '  ', '1.0.22')).toEqual({ app: 'talvenora', type: 'bug', message: 'It crashed', appVersion: '1.0.22' });
    expect(feedbackBody('feature', 'More', ' a@b.c ', '1.0.22')?.email).toBe('a@b.c');
  });

  it('counts to 5,000 characters, sends, and keeps the text when sending fails', async () => {
    const authFetch = vi.fn(async () => new CloudResponse(500, JSON.stringify({ success: false, error: { message: 'down' } })));
    const onClose = vi.fn();
    render(<FeedbackDialog onClose={onClose} defaultEmail="ana@clinic.test" authFetch={authFetch} />, { wrapper: wrap });
    const send = screen.getByRole('button', { name: 'Send' }) as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    const box = screen.getByLabelText('Message') as HTMLTextAreaElement;
    fireEvent.change(box, { target: { value: 'x'.repeat(FEEDBACK_MAX_LENGTH + 10) } });
    expect(screen.getByText('5000 / 5000')).toBeTruthy();
    fireEvent.change(box, { target: { value: 'Please add recalls by SMS' } });
    expect(screen.getByText('25 / 5000')).toBeTruthy();
    fireEvent.click(send);
    await screen.findByText('Could not send your feedback. Please try again.');
    expect(onClose).not.toHaveBeenCalled();
    expect(box.value).toBe('Please add recalls by SMS');
    const [url, init] = authFetch.mock.calls[0] as unknown as [string, { method: string; body: string }];
    expect(url).toBe('/feedback');
    expect(JSON.parse(init.body)).toEqual({ app: 'talvenora', type: 'feature', message: 'Please add recalls by SMS', email: 'ana@clinic.test', appVersion: '1.0.22' });
  });
});
