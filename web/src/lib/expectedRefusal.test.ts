import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from './bridge';
import { invokeCommand, rawErrorText } from './commands';

const invokeMock = vi.mocked(invoke);
afterEach(() => vi.restoreAllMocks());

describe('refusals a caller expects', () => {
  it.each([
    // A second start finds sync running: an answer, not a fault.
    ['local_sync_start', 'Coordinator is already running', false],
    ['local_sync_start', 'Coordinator is Already Running', false],
    ['local_sync_start', 'No available port for WebSocket server', true],
    ['local_sync_stop', 'Coordinator is already running', true],
    ['local_sync_status', 'no rows returned by a query that expected to return at least one row', true],
    ['chat_provision_device_identity', 'DEVICE_KEY_NOT_READY: this device has no encryption key yet', true],
  ])('%s refused with "%s" is logged: %s', async (command, raw, logged) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValueOnce(raw);
    const error = await invokeCommand(command).catch((e: unknown) => e);
    // The caller still gets the refusal with its raw text.
    expect(rawErrorText(error)).toBe(raw);
    expect(warn.mock.calls.length > 0).toBe(logged);
  });
});
