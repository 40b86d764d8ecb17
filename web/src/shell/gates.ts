// Which full-window screen the shell shows while the system starts.

import type { SessionView } from '../state/session';

export type StartupGate =
  | 'startup-failure'
  | 'loading'
  | 'setting-up'
  | 'sign-in'
  | 'first-run'
  | 'loading-organizations'
  | 'choose-organization'
  | 'encryption'
  | 'main';

export type GateInput = {
  /** Null while the start-up failure check has not answered. */
  startupChecked: boolean;
  startupError: string | null;
  /** Null while the set-up check runs. */
  setupComplete: boolean | null;
  /** Absent while no session layer is mounted: the session gates then do not apply. */
  session: SessionView | null;
  /** The encryption set-up gate applies and has not finished in this sign-in. */
  encryptionPending: boolean;
};

/** The first gate that applies, in the shell's fixed order. */
export function chooseStartupGate(input: GateInput): StartupGate {
  if (input.startupError) return 'startup-failure';
  const session = input.session;
  if (!input.startupChecked || session?.restoring) return 'loading';
  // The sign-in screen shows nothing of the database's set-up, so it does not
  // wait for that check: a sign-out switches back to the personal database,
  // which checks the set-up again, and the screen stays drawn meanwhile with
  // what staff have typed into it.
  if (session && !session.user && !session.postLoginSetupRunning) return 'sign-in';
  if (input.setupComplete === null) return 'loading';
  if (!session) return 'main';
  if (session.postLoginSetupRunning) return 'setting-up';
  if (!input.setupComplete) return 'first-run';
  if (session.organizationsLoadingFirstTime) return 'loading-organizations';
  if (session.needsOrganizationChoice) return 'choose-organization';
  if (input.encryptionPending) return 'encryption';
  return 'main';
}
