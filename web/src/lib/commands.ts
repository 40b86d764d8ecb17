// The one command invoker every page and shell component uses.

import { commandNames, invoke, invokeBytes, type ByteReply, type BytesOptions } from './bridge';
import { CoreRefusal } from './coreRefusal';
import { CANCELLED_TEXT } from './cancelled';
import { errorText } from './errorText';
import { isRestorePendingRefusal, markRestorePending } from './restorePending';
import { classifyRefusal, refusalText } from '../i18n/coreErrors';

/** A refused command: `message` is ready to show, `raw` is the core's text and
 *  `code` its stable code ('' when none came with it). */
export class CommandError extends Error {
  readonly raw: string;
  readonly code: string;
  constructor(message: string, raw: string, code = '') {
    super(message);
    this.name = 'CommandError';
    this.raw = raw;
    this.code = code;
  }
  override toString(): string {
    return this.message;
  }
}

/** The stable code of a failure: the core's code for a refused command ('' for
 *  a failure that did not come from the core). Code that must recognise a
 *  refusal tests this, never a text. */
export function errorCode(error: unknown): string {
  return error instanceof CommandError || error instanceof CoreRefusal ? error.code : '';
}

/** The core's untouched text of a failure, for logs and for showing. */
export function rawErrorText(error: unknown): string {
  if (error && typeof error === 'object' && 'raw' in error && typeof (error as { raw: unknown }).raw === 'string') {
    return (error as { raw: string }).raw;
  }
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

/** The CommandError a failed call rejects with: the words chosen by the
 *  refusal's code (a text that came without one is given its code from the
 *  catalogue, once, here), logged when `logged` says so. */
function commandError(command: string, error: unknown, logged: (raw: string, code: string) => boolean): CommandError {
  const raw = errorText(error);
  const found = error instanceof CoreRefusal && error.code ? { code: error.code, params: error.params } : classifyRefusal(raw);
  if (isRestorePendingRefusal(raw)) markRestorePending();
  if (logged(raw, found.code)) console.warn(`Command ${command} failed:`, raw);
  return new CommandError(refusalText({ text: raw, code: found.code, params: found.params }), raw, found.code);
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
    throw commandError(command, error, (_raw, code) => !QUIET_COMMANDS.has(command) && !isExpectedRefusal(command, code));
  }
}

/** Invokes a command on the bytes road (files as Blobs both ways; see
 *  bridge.ts). A refusal rejects with a CommandError; a transfer stopped by
 *  its signal with one whose raw text is CANCELLED_TEXT (see isCancelled). */
export async function invokeBytesCommand<T = ByteReply | null>(
  command: string,
  args: Record<string, unknown> = {},
  options: BytesOptions = {},
): Promise<T> {
  try {
    return await invokeBytes<T>(command, args, options);
  } catch (error) {
    throw commandError(command, error, (raw) => raw !== CANCELLED_TEXT);
  }
}

/** Whether a failure is a transfer the person stopped. */
export function isCancelled(failure: unknown): boolean {
  return rawErrorText(failure) === CANCELLED_TEXT;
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

const RETRYABLE = ['network', 'timeout', 'timed out', '500', '502', '503', '504', 'failed to fetch', 'connection'];

/** True only for failures that a later attempt may get past. */
export function isRetryableError(error: unknown): boolean {
  if (error === null || error === undefined) return false;
  const text = rawErrorText(error).toLowerCase();
  return RETRYABLE.some((word) => text.includes(word));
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
