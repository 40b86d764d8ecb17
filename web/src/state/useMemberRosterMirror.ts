// Keeps the local mirror of the selected organization's member roster fresh.

import { useEffect, useEffectEvent } from 'react';
import { invokeCommand } from '../lib/commands';
import { listMembers, mirrorRowOf, type AuthFetch } from '../lib/cloudOrganizations';

export const ROSTER_INTERVAL_MS = 15 * 60 * 1000;
export const ROSTER_FOCUS_MIN_GAP_MS = 60_000;
export const ROSTER_RETRY_MS = 60_000;

/** Told on the window, once, when a roster read from the cloud replaced the
 *  mirror: the lists of members read from the mirror (the chat's contacts
 *  among them) read it again, so that one who left the organization is no
 *  longer offered. */
export const ROSTER_MIRRORED_EVENT = 'talvenora:roster-mirrored';

/** Reads the roster from the cloud and writes it to the local mirror. An
 *  empty roster never replaces the mirror. */
export async function refreshRosterMirror(authFetch: AuthFetch, orgId: string): Promise<number> {
  const { data } = await listMembers(authFetch, orgId);
  if (data.members.length === 0) return 0;
  await invokeCommand('org_member_mirror_set', { members: data.members.map(mirrorRowOf) });
  // One event for one roster: the chat's contacts and the other lists of
  // members all listen for it and read the mirror again.
  window.dispatchEvent(new Event(ROSTER_MIRRORED_EVENT));
  return data.members.length;
}

export function useMemberRosterMirror(orgId: string | null, userId: string | null, authFetch: AuthFetch): void {
  const refresh = useEffectEvent((id: string) => refreshRosterMirror(authFetch, id));
  useEffect(() => {
    if (!orgId || !userId) return undefined;
    let live = true;
    let running = false;
    let lastSuccess = 0;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const run = async () => {
      if (running || !live) return;
      running = true;
      try {
        await refresh(orgId);
        lastSuccess = Date.now();
      } catch (error) {
        console.warn('[OrgRoster] members roster refresh failed; keeping the last one', error);
        if (live && retry === null) {
          retry = setTimeout(() => {
            retry = null;
            void run();
          }, ROSTER_RETRY_MS);
        }
      } finally {
        running = false;
      }
    };
    void run();
    const timer = setInterval(() => void run(), ROSTER_INTERVAL_MS);
    const onFocus = () => {
      if (Date.now() - lastSuccess >= ROSTER_FOCUS_MIN_GAP_MS) void run();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      live = false;
      clearInterval(timer);
      if (retry !== null) clearTimeout(retry);
      window.removeEventListener('focus', onFocus);
    };
  }, [orgId, userId]);
}
