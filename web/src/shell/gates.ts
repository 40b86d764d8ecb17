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
  if (!input.startupChecked || input.setupComplete === null || session?.restoring) return 'loading';
  if (!session) return 'main';
  if (session.postLoginSetupRunning) return 'setting-up';
  if (!session.user) return 'sign-in';
  if (!input.setupComplete) return 'first-run';
  if (session.organizationsLoadingFirstTime) return 'loading-organizations';
  if (session.needsOrganizationChoice) return 'choose-organization';
  if (input.encryptionPending) return 'encryption';
  return 'main';
}
