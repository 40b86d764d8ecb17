// The rules of the encryption set-up gate that do not depend on the screen:
// how long it waits for a key from a trusted computer, how a new recovery
// phrase is read and checked, and how typed restore words become a phrase.

import { pluralize, type Translate } from '../i18n/lookup';

export type GateState =
  | 'checking_status'
  | 'polling_envelopes'
  | 'choose_flow'
  | 'bootstrap_display'
  | 'bootstrap_chaining'
  | 'restore_input'
  | 'restore_chaining'
  | 'fatal_error';

/** How long the gate waits for a key sent by a trusted computer. */
export const POLL_WINDOW_MS = 10_000;
/** Pause before the first relay check and after each answer. */
export const POLL_INTERVAL_MS = 1500;
/** How often the waiting bar is redrawn. */
export const POLL_TICK_MS = 100;
export const PHRASE_WORDS = 12;
export const MISMATCH_TOAST_MS = 6000;
export const INCOMPLETE_TOAST_MS = 6000;
export const FAILURE_TOAST_MS = 8000;

/** The words of a new recovery phrase; anything but exactly twelve is a
 *  failure of phrase creation, never shown as a phrase to save. */
export function phraseWords(phrase: unknown, t: Translate): string[] {
  const words = typeof phrase === 'string' ? phrase.trim().split(/\s+/).filter(Boolean) : [];
  if (words.length !== PHRASE_WORDS) {
    throw new Error(
      t('crypto.wordCountMismatch', 'expected {count} words, got {n}')
        .replace('{count}', String(PHRASE_WORDS))
        .replace('{n}', String(words.length)),
    );
  }
  return words;
}

/** A position (0-based) chosen at random among the phrase's words. */
export function pickConfirmIndex(random: () => number = Math.random): number {
  return Math.min(PHRASE_WORDS - 1, Math.floor(random() * PHRASE_WORDS));
}

/** Whether the typed word is the asked one, ignoring case and outer blanks. */
export function confirmationMatches(expected: string, typed: string): boolean {
  return expected.trim().toLowerCase() === typed.trim().toLowerCase();
}

/** The phrase to restore from the twelve inputs, or null while one is blank. */
export function restorePhrase(inputs: readonly string[]): string | null {
  const words = inputs.map((w) => w.trim().toLowerCase());
  if (words.length !== PHRASE_WORDS || words.some((w) => !w)) return null;
  return words.join(' ');
}

/** The waiting bar's text: elapsed seconds with one decimal of the whole window. */
export function pollingProgressText(elapsedMs: number): string {
  const shown = Math.min(elapsedMs, POLL_WINDOW_MS) / 1000;
  return `${shown.toFixed(1)}s / ${POLL_WINDOW_MS / 1000}s`;
}

/** What the waiting bar says of the relay: unknown before its first answer. */
export function pollingDetail(pending: number | null, t: Translate): string {
  if (pending === null) return t('crypto.pollingChecking', 'checking with the platform...');
  if (pending === 0) return t('crypto.pollingNonePending', 'no envelopes pending yet');
  return pluralize(t, 'crypto.pollingFoundPending', pending);
}

/** The count of envelopes still waiting, from the relay check's answer. */
export function pendingCount(answer: unknown): number | null {
  const pending = (answer as { pending?: unknown } | null)?.pending;
  return typeof pending === 'number' && Number.isFinite(pending) && pending >= 0 ? pending : null;
}
