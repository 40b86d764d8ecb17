import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from './bridge';
import { invokeCommand, rawErrorText } from './commands';
import { CommandError } from './commandError';

const invokeMock = vi.mocked(invoke);
afterEach(() => vi.restoreAllMocks());

describe('refusals a caller expects', () => {
  it.each([
    // A second start finds sync running: an answer, not a fault.
    ['local_sync_start', 'Coordinator is already running', 'COORDINATOR_ALREADY_RUNNING', false],
    // Chosen by the code: words that read alike under another code are logged.
    ['local_sync_start', 'The backup is already running', 'BACKUP_ALREADY_RUNNING_WAIT_FINISH', true],
    ['local_sync_start', 'No available port for WebSocket server', 'NO_AVAILABLE_PORT_WEBSOCKET_SERVER', true],
    ['local_sync_stop', 'Coordinator is already running', 'COORDINATOR_ALREADY_RUNNING', true],
    ['chat_provision_device_identity', 'DEVICE_KEY_NOT_READY: this device has no encryption key yet', 'DEVICE_KEY_NOT_READY', true],
  ])('%s refused with "%s" (%s) is logged: %s', async (command, raw, code, logged) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValueOnce(new CommandError({ code, text: raw }));
    const error = await invokeCommand(command).catch((e: unknown) => e);
    // The caller still gets the refusal with its raw text.
    expect(rawErrorText(error)).toBe(raw);
    expect(warn.mock.calls.length > 0).toBe(logged);
  });
});
