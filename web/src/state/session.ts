// What the shell reads of the signed-in session and the open organization.
//
// The session and organization state objects provide this context; until
// they are mounted it is absent, and the shell then evaluates no session gate
// (nobody is signed in, nothing is restored, no organization is chosen).

import { createContext, useContext } from 'react';

export type SessionUser = {
  id: string;
  email?: string | null;
  first_name?: string | null;
  last_name?: string | null;
  /** The account's preferred interface language, when it has one. */
  preferred_language?: string | null;
};

export type SessionView = {
  user: SessionUser | null;
  /** The remembered session is still being restored. */
  restoring: boolean;
  /** The post-sign-in set-up (language seeding, organization list) is running. */
  postLoginSetupRunning: boolean;
  /** The organization list is being fetched for the first time. */
  organizationsLoadingFirstTime: boolean;
  /** More than one organization and none selected. */
  needsOrganizationChoice: boolean;
  /** The user belongs to more than one organization. */
  hasSeveralOrganizations: boolean;
  organizationId: string | null;
  /** Members of the selected organization as the cloud last counted them. */
  organizationMemberCount?: number | null;
  /** Counts database switches, so per-database state reloads. */
  databaseGeneration: number;
  /** The core has the selected organization's database open (the personal
   *  one when none is selected). Until then what lives in it is not asked
   *  for: the answers would come from the database open before. Absent: ready. */
  databaseReady?: boolean;
  /** Which organization to work in is known: one is selected, its list has
   *  been read, or nobody is signed in. Absent: known. */
  organizationSettled?: boolean;
  signOut?: () => void;
};

export const SessionContext = createContext<SessionView | null>(null);

/** The session as the shell sees it, or null while no session layer is mounted. */
export function useSessionView(): SessionView | null {
  return useContext(SessionContext);
}
