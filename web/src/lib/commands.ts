// The one command invoker every page and shell component uses.

import { commandNames, invoke, invokeBytes, type ByteReply, type BytesOptions } from './bridge';
import { CANCELLED, CommandError, errorCode, NETWORK_ERROR } from './commandError';
import { errorText } from './errorText';
import { markRestorePending, RESTORE_PENDING_CODE } from './restorePending';
import { UNCODED_CODE } from '../i18n/coreErrors';

export { CommandError, errorCode };

/** The untouched text of a failure (the core's, for a refusal), for logs. */
export function rawErrorText(error: unknown): string {
  if (error instanceof CommandError) return error.raw;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Commands whose failures must not be logged: logging them would call them again. */
const QUIET_COMMANDS = new Set(['save_app_logs', 'load_app_logs', 'clear_app_logs', 'trace_frontend']);

/** Refusals that answer a question rather than report a fault, per command,
 *  by their codes: the caller expects them, so they are not logged as warnings. */
const EXPECTED_REFUSALS: Record<string, readonly string[]> = {
  // A second start of LAN sync finds it running: the start has its result.
  local_sync_start: ['COORDINATOR_ALREADY_RUNNING'],
};

/** Whether a refusal of `command`, by its code, is one its callers expect. */
export function isExpectedRefusal(command: string, code: string): boolean {
  const expected = Object.prototype.hasOwnProperty.call(EXPECTED_REFUSALS, command) ? EXPECTED_REFUSALS[command] : null;
  return expected !== null && expected.includes(code);
}

/** The CommandError a failed call rejects with, logged when `logged` says
 *  so. The bridge rejects with one already; anything else thrown on the way
 *  (a replaced bridge in tests) becomes one without a code of its own. */
function commandError(command: string, error: unknown, logged: (code: string) => boolean): CommandError {
  const failure = error instanceof CommandError ? error : new CommandError({ code: UNCODED_CODE, text: errorText(error) });
  if (failure.code === RESTORE_PENDING_CODE) markRestorePending();
  if (logged(failure.code)) console.warn(`Command ${command} failed:`, failure.raw);
  return failure;
}

/** Invokes a core command with one argument object. Never caches, never
 *  retries by itself; a refusal rejects with a CommandError. */
export async function invokeCommand<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  try {
    return await invoke<T>(command, args);
  } catch (error) {
    throw commandError(command, error, (code) => !QUIET_COMMANDS.has(command) && !isExpectedRefusal(command, code));
  }
}

/** Invokes a command on the bytes road (files as Blobs both ways; see
 *  bridge.ts). A refusal rejects with a CommandError; a transfer stopped by
 *  its signal with one of code CANCELLED (see isCancelled). */
export async function invokeBytesCommand<T = ByteReply | null>(
  command: string,
  args: Record<string, unknown> = {},
  options: BytesOptions = {},
): Promise<T> {
  try {
    return await invokeBytes<T>(command, args, options);
  } catch (error) {
    throw commandError(command, error, (code) => code !== CANCELLED);
  }
}

/** Whether a failure is a transfer the person stopped. */
export function isCancelled(failure: unknown): boolean {
  return errorCode(failure) === CANCELLED;
}

/** Whether a refusal says this build of the core has no such command. */
export function isMissingCommand(failure: unknown): boolean {
  return errorCode(failure) === 'COMMAND_NOT_FOUND';
}

/** Runs a read whose command a build of the core may lack. An absent command
 *  answers `absent` (for a list, the empty list), so the section shows as not
 *  requested rather than failed; every other failure is passed on. */
export async function unlessMissing<T>(read: Promise<T>, absent: T): Promise<T> {
  try {
    return await read;
  } catch (failure) {
    if (isMissingCommand(failure)) return absent;
    throw failure;
  }
}

let knownCommands: Promise<ReadonlySet<string> | null> | null = null;

/** Whether this build of the core has a command of that name. The core is
 *  asked once per window; while it cannot say, every command counts as
 *  present, so that a feature is never hidden by a failed question. A feature
 *  whose commands are absent is left alone rather than called to fail. */
export function commandExists(command: string): Promise<boolean> {
  if (!knownCommands) {
    knownCommands = (async () => {
      try {
        return new Set(await commandNames());
      } catch {
        return null;
      }
    })();
  }
  return knownCommands.then((names) => names === null || names.has(command));
}

/** Whether every one of the commands exists (see commandExists). */
export async function commandsExist(commands: readonly string[]): Promise<boolean> {
  const present = await Promise.all(commands.map(commandExists));
  return present.every(Boolean);
}

/** Forgets what the core said (tests). */
export function forgetKnownCommands(): void {
  knownCommands = null;
}

/** Failures that say nothing was done because an answer did not come in
 *  time or at all: the same call may get through later. Every other refusal
 *  answers the request itself, and would answer it again. */
const RETRYABLE_CODES: ReadonlySet<string> = new Set([
  NETWORK_ERROR,
  'REQUEST_TIMEOUT',
  'COULD_NOT_REACH',
  'CALENDAR_SERVER_ERROR_TRANSIENT',
]);

/** True only for failures that a later attempt may get past. */
export function isRetryableError(error: unknown): boolean {
  return RETRYABLE_CODES.has(errorCode(error));
}

export type RetryOptions = {
  maxRetries?: number;
  initialDelay?: number;
  maxDelay?: number;
  backoffMultiplier?: number;
  shouldRetry?: (error: unknown) => boolean;
};

/** Runs an operation, retrying retryable failures with growing delays
 *  (by default four runs in all, waiting 1, 2 and 4 s). */
export async function withRetry<T>(operation: () => Promise<T>, options: RetryOptions = {}): Promise<T> {
  const {
    maxRetries = 3,
    initialDelay = 1000,
    maxDelay = 10_000,
    backoffMultiplier = 2,
    shouldRetry = isRetryableError,
  } = options;
  let delay = initialDelay;
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await operation();
    } catch (error) {
      if (attempt >= maxRetries || !shouldRetry(error)) throw error;
      const wait = Math.min(delay, maxDelay);
      console.warn(`[Retry] Attempt ${attempt + 1}/${maxRetries} failed. Retrying in ${wait}ms...`);
      await new Promise((resolve) => setTimeout(resolve, wait));
      delay *= backoffMultiplier;
    }
  }
}
