// The one error a failed command rejects with, wherever it failed: refused by
// the core, unanswered, answered with something unreadable, or stopped.

import { refusalText } from '../i18n/coreErrors';

/** A failure's code, its untouched text and the parts of that text. */
export type Failure = { code: string; text: string; params?: readonly string[] };

/** A failed command. `code` is stable and is what code that must recognise a
 *  failure tests; `params` are the parts of the text the interface's words
 *  take; `raw` is the untouched text (the core's, for logs); `message` is
 *  the sentence shown, chosen by the code in the interface language unless
 *  the caller gives words of its own. */
export class CommandError extends Error {
  readonly code: string;
  readonly params: readonly string[];
  readonly raw: string;
  constructor(failure: Failure, shown?: string) {
    const params = failure.params ?? [];
    super(shown ?? refusalText({ text: failure.text, code: failure.code, params }));
    this.name = 'CommandError';
    this.code = failure.code;
    this.params = params;
    this.raw = failure.text;
  }
  override toString(): string {
    return this.message;
  }
}

/** Codes of failures that did not come from the core's answer. */
export const NETWORK_ERROR = 'NETWORK_ERROR';
export const UNEXPECTED_ANSWER = 'UNEXPECTED_CORE_ANSWER';
export const CANCELLED = 'CANCELLED';

/** The stable code of a failure: the code a failed command rejected with
 *  ('' for a failure that did not come from a command). Code that must
 *  recognise a failure tests this, never a text. */
export function errorCode(error: unknown): string {
  return error instanceof CommandError ? error.code : '';
}
