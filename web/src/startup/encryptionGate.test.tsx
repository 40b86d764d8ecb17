// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../lib/bridge';
import { ToastProvider } from '../components/Toast';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { translatorFor } from '../i18n/lookup';
import { SessionContext, type SessionView } from '../state/session';
import { DEVICE_KEY_CHANGED_EVENT, EncryptionSetupGate, type DeviceKeyChangedDetail } from './EncryptionSetupGate';
import { confirmationMatches, phraseWords, pollingDetail, pollingProgressText, restorePhrase } from './encryptionGate';

const invokeMock = vi.mocked(invoke);
const t = translatorFor('en');
const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident'.split(' ');

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

/** The core as the gate sees it; every command the gate sends is logged in order. */
function core(answers: Record<string, Answer>) {
  const log: string[] = [];
  invokeMock.mockImplementation(async (command: string, args: Record<string, unknown> = {}) => {
    log.push(command);
    if (!(command in answers)) throw `Command ${command} not found`;
    const answer = answers[command];
    const value = typeof answer === 'function' ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    if (value instanceof Error) throw value.message;
    return value;
  });
  return log;
}

const signOut = vi.fn();
const SESSION: SessionView = {
  user: { id: 'u-1' },
  restoring: false,
  postLoginSetupRunning: false,
  organizationsLoadingFirstTime: false,
  needsOrganizationChoice: false,
  hasSeveralOrganizations: false,
  organizationId: 'org-1',
  databaseGeneration: 0,
  signOut,
};

function renderGate() {
  const onFinished = vi.fn();
  render(
    <LanguageProvider>
      <ToastProvider>
        <SessionContext.Provider value={SESSION}>
          <EncryptionSetupGate onFinished={onFinished} />
        </SessionContext.Provider>
      </ToastProvider>
    </LanguageProvider>,
  );
  return onFinished;
}

/** Lets timers and the answers they started run. */
async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
  signOut.mockReset();
  vi.useFakeTimers();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('recovery phrase rules', () => {
  it.each([
    ['twelve words with outer and inner blanks', `  ${WORDS.join('  \n ')} `, WORDS],
    ['eleven words', WORDS.slice(0, 11).join(' '), 'expected 12 words, got 11'],
    ['thirteen words', [...WORDS, 'extra'].join(' '), 'expected 12 words, got 13'],
    ['no phrase at all', undefined, 'expected 12 words, got 0'],
  ])('reads %s', (_name, phrase, expected) => {
    if (typeof expected === 'string') expect(() => phraseWords(phrase, t)).toThrow(expected);
    else expect(phraseWords(phrase, t)).toEqual(expected);
  });

  it.each([
    ['absorb', '  ABSORB ', true],
    ['absorb', 'absorb', true],
    ['absorb', 'absorbs', false],
    ['absorb', 'abstract', false],
  ])('confirmation of %s with %j is %s', (expected, typed, ok) => {
    expect(confirmationMatches(expected, typed)).toBe(ok);
  });

  it('joins twelve restore words trimmed and lower-cased, and refuses any blank', () => {
    const typed = WORDS.map((w, i) => (i === 3 ? ` ${w.toUpperCase()} ` : w));
    expect(restorePhrase(typed)).toBe(WORDS.join(' '));
    expect(restorePhrase([...WORDS.slice(0, 11), '   '])).toBeNull();
  });

  it('tells the waiting time and the relay count', () => {
    expect(pollingProgressText(0)).toBe('0.0s / 10s');
    expect(pollingProgressText(4350)).toBe('4.3s / 10s');
    expect(pollingProgressText(12_000)).toBe('10.0s / 10s');
    expect([null, 0, 1, 3].map((n) => pollingDetail(n, t))).toEqual([
      'checking with the platform...',
      'no envelopes pending yet',
      '1 envelope pending - processing',
      '3 envelopes pending - processing',
    ]);
  });
});

describe('encryption set-up gate', () => {
  it('finishes at once on a computer that already holds the key', async () => {
    const log = core({ crypto_bootstrap_status: { bootstrapped: true } });
    const onFinished = renderGate();
    await advance(5000);
    expect(onFinished).toHaveBeenCalledTimes(1);
    expect(log).toEqual(['crypto_bootstrap_status']);
  });

  it('takes a key that arrives during the wait through chaining, without offering the choice', async () => {
    let round = 0;
    const log = core({
      crypto_bootstrap_status: { bootstrapped: false },
      crypto_consume_pending_envelopes: () => {
        round += 1;
        if (round === 1) return new Error('Network error');
        if (round === 2) return { pending: 2, installedMaster: false, consumed: 0, skipped: 0 };
        return { pending: 0, installedMaster: true, consumed: 1, skipped: 0 };
      },
      crypto_publish_identity_key: null,
      crypto_enroll_peers: { enrolled: 0 },
    });
    // The relay knows this computer once its identity is issued: the peers
    // are enrolled only after the work the event started has ended.
    let identityIssued = () => {};
    const keyChanged = vi.fn((event: Event) => {
      log.push('event');
      (event as CustomEvent<DeviceKeyChangedDetail>).detail.waitFor(
        new Promise<void>((resolve) => {
          identityIssued = () => {
            log.push('identity');
            resolve();
          };
        }),
      );
    });
    window.addEventListener(DEVICE_KEY_CHANGED_EVENT, keyChanged);
    const onFinished = renderGate();
    await advance(0);
    expect(screen.getByText('Looking for keys sent by a trusted device...')).toBeTruthy();
    expect(screen.getByText('checking with the platform...')).toBeTruthy();
    await advance(1500);
    // A failed check is silent and the next follows 1.5 s later.
    expect(screen.getByText('checking with the platform...')).toBeTruthy();
    await advance(1500);
    expect(screen.getByText('2 envelopes pending - processing')).toBeTruthy();
    expect(screen.getByText('3.0s / 10s')).toBeTruthy();
    await advance(1500);
    expect(log.at(-1)).toBe('event');
    expect(onFinished).not.toHaveBeenCalled();
    await act(async () => identityIssued());
    await advance(0);
    expect(onFinished).toHaveBeenCalledTimes(1);
    window.removeEventListener(DEVICE_KEY_CHANGED_EVENT, keyChanged);
    expect(log).toEqual([
      'crypto_bootstrap_status',
      'crypto_consume_pending_envelopes',
      'crypto_consume_pending_envelopes',
      'crypto_consume_pending_envelopes',
      'crypto_publish_identity_key',
      'event',
      'identity',
      'crypto_enroll_peers',
    ]);
    await advance(20_000);
    expect(screen.queryByText('How would you like to set up encryption?')).toBeNull();
  });

  it('offers the choice when the wait ends, and stops asking the relay', async () => {
    const log = core({
      crypto_bootstrap_status: { bootstrapped: false },
      crypto_consume_pending_envelopes: { pending: 0, installedMaster: false, consumed: 0, skipped: 0 },
    });
    renderGate();
    await advance(0);
    await advance(9900);
    expect(screen.queryByText('How would you like to set up encryption?')).toBeNull();
    await advance(200);
    expect(screen.getByText('How would you like to set up encryption?')).toBeTruthy();
    const asked = log.length;
    await advance(10_000);
    expect(log.length).toBe(asked);
  });

  it('creates a key, asks for one word, accepts it in any case, and reports chaining failures without stopping', async () => {
    const log = core({
      crypto_bootstrap_status: { bootstrapped: false },
      crypto_consume_pending_envelopes: { pending: 0, installedMaster: false, consumed: 0, skipped: 0 },
      crypto_bootstrap: { recoveryPhrase: WORDS.join(' ') },
      crypto_publish_identity_key: new Error('Network error'),
      crypto_enroll_peers: new Error('Network error'),
    });
    const onFinished = renderGate();
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Continue setup manually' }));
    fireEvent.click(screen.getByRole('button', { name: /Create a new master key/ }));
    await advance(0);
    expect(screen.getAllByRole('listitem').map((li) => li.textContent)).toEqual(WORDS.map((w, i) => `${String(i + 1).padStart(2, '0')}${w}`));
    const label = screen.getByText(/^To confirm, type word number \d+$/);
    const position = Number(/(\d+)$/.exec(label.textContent ?? '')![1]);
    const input = screen.getByLabelText(label.textContent!) as HTMLInputElement;
    const confirm = screen.getByRole('button', { name: 'Confirm and continue' }) as HTMLButtonElement;
    expect(input.disabled).toBe(true);
    expect(confirm.disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox'));
    expect(confirm.disabled).toBe(true);
    const wrong = WORDS[position % 12];
    fireEvent.change(input, { target: { value: wrong } });
    fireEvent.click(confirm);
    expect(screen.getByText('Word does not match')).toBeTruthy();
    expect(log).not.toContain('crypto_publish_identity_key');
    fireEvent.change(input, { target: { value: `  ${WORDS[position - 1].toUpperCase()} ` } });
    fireEvent.click(confirm);
    await advance(0);
    expect(screen.queryByText(WORDS[0])).toBeNull();
    expect(screen.getByText('Public key was not published')).toBeTruthy();
    expect(screen.getByText('Envelopes were not sent to peer devices')).toBeTruthy();
    expect(onFinished).toHaveBeenCalledTimes(1);
  });

  it('fails phrase creation on a phrase of eleven words, and Retry starts again', async () => {
    let status = 0;
    core({
      crypto_bootstrap_status: () => ({ bootstrapped: ++status > 1 }),
      crypto_consume_pending_envelopes: { pending: 0, installedMaster: false, consumed: 0, skipped: 0 },
      crypto_bootstrap: { recoveryPhrase: WORDS.slice(0, 11).join(' ') },
    });
    const onFinished = renderGate();
    await advance(0);
    await advance(10_100);
    fireEvent.click(screen.getByRole('button', { name: /Create a new master key/ }));
    await advance(0);
    expect(screen.getByRole('alert').textContent).toContain('Could not prepare encryption');
    expect(screen.getByRole('alert').textContent).toContain('expected 12 words, got 11');
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await advance(0);
    expect(onFinished).toHaveBeenCalledTimes(1);
  });

  it('shows a failed status check with Logout', async () => {
    core({ crypto_bootstrap_status: new Error('The credential store is locked') });
    renderGate();
    await advance(0);
    expect(screen.getByRole('alert').textContent).toContain('The credential store is locked');
    fireEvent.click(screen.getByRole('button', { name: 'Logout' }));
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it('restores from twelve words, refusing a blank word and keeping the inputs after a refusal', async () => {
    let attempts = 0;
    const sent: unknown[] = [];
    const log = core({
      crypto_bootstrap_status: { bootstrapped: false },
      crypto_consume_pending_envelopes: { pending: 0, installedMaster: false, consumed: 0, skipped: 0 },
      crypto_restore_from_phrase: (args: Record<string, unknown>) => {
        sent.push(args);
        return ++attempts === 1 ? new Error('Invalid recovery phrase') : null;
      },
      crypto_publish_identity_key: null,
      crypto_enroll_peers: { enrolled: 1 },
    });
    const onFinished = renderGate();
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Continue setup manually' }));
    fireEvent.click(screen.getByRole('button', { name: /Restore from a recovery phrase/ }));
    WORDS.slice(0, 11).forEach((w, i) => fireEvent.change(screen.getByLabelText(`Recovery word ${i + 1}`), { target: { value: w } }));
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    expect(screen.getByText('Phrase incomplete')).toBeTruthy();
    expect(log).not.toContain('crypto_restore_from_phrase');
    fireEvent.change(screen.getByLabelText('Recovery word 12'), { target: { value: ' Accident ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await advance(0);
    expect(screen.getByText('Could not restore')).toBeTruthy();
    expect((screen.getByLabelText('Recovery word 1') as HTMLInputElement).value).toBe('abandon');
    fireEvent.click(screen.getByRole('button', { name: 'Restore' }));
    await advance(0);
    expect(sent).toEqual([{ phrase: WORDS.join(' ') }, { phrase: WORDS.join(' ') }]);
    expect(onFinished).toHaveBeenCalledTimes(1);
    expect(log.slice(-2)).toEqual(['crypto_publish_identity_key', 'crypto_enroll_peers']);
  });
});
