// The chat's contacts with presence, and the user's idleness reported to LAN
// sync. Until LAN sync runs in this build there are no peers: the contacts are
// the organization's mirrored members and the signed-in user, all offline but
// those a peer list shows.

import { useEffect, useMemo, useRef, useState } from 'react';
import { commandExists, invokeCommand } from '../lib/commands';
import { useCoreEvent } from '../lib/events';
import { ACTIVITY_REPORT_MS, IDLE_AFTER_MS, buildContacts, type Contact, type MirrorRow, type Peer } from './chatModel';
import { useSessionView } from './session';
import { afterFirstPaint, useAfterFirstPaint } from './firstPaint';
import { ROSTER_MIRRORED_EVENT } from './useMemberRosterMirror';

export const CONTACTS_REFRESH_MS = 60_000;

export function useChatContacts(selfId: string | null, peers: readonly Peer[] = []): Contact[] {
  const [members, setMembers] = useState<MirrorRow[]>([]);
  // The mirror lives in the organization's database: a list read before that
  // database opened (a window starting up) is read again once it has.
  const databaseGeneration = useSessionView()?.databaseGeneration ?? 0;
  // Chat's contacts are read once the first page has drawn.
  const afterFirstPage = useAfterFirstPaint();
  useEffect(() => {
    if (!selfId || !afterFirstPage) return undefined;
    let live = true;
    const load = () => {
      invokeCommand<MirrorRow[] | null>('org_member_mirror_list')
        .then((rows) => {
          if (live && Array.isArray(rows)) setMembers(rows);
        })
        .catch((error) => console.warn('[chat] org_member_mirror_list failed', error));
    };
    load();
    const timer = setInterval(load, CONTACTS_REFRESH_MS);
    const onSync = (e: Event) => {
      const type = (e as CustomEvent<string>).detail ?? '';
      if (type.includes('org_member') || type.includes('organization')) load();
    };
    window.addEventListener('talvenora:chat-members', onSync);
    // A roster mirrored from the cloud replaced the members.
    window.addEventListener(ROSTER_MIRRORED_EVENT, load);
    return () => {
      live = false;
      clearInterval(timer);
      window.removeEventListener('talvenora:chat-members', onSync);
      window.removeEventListener(ROSTER_MIRRORED_EVENT, load);
    };
  }, [selfId, databaseGeneration, afterFirstPage]);
  useCoreEvent<{ entity_type?: string; entityType?: string }>(
    'sync://data-updated',
    (event) => {
      const type = event.payload?.entity_type ?? event.payload?.entityType ?? '';
      if (type.includes('org_member') || type.includes('organization'))
        window.dispatchEvent(new CustomEvent('talvenora:chat-members', { detail: type }));
    },
    selfId !== null,
  );
  return useMemo(() => buildContacts(members, peers, selfId), [members, peers, selfId]);
}

/** Reports idleness to LAN sync when the build has it: on a change only. */
export function useIdleReporting(enabled: boolean): void {
  const last = useRef<boolean | null>(null);
  useEffect(() => {
    if (!enabled) return undefined;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let lastActivity = 0;
    let present = false;
    const report = (idle: boolean) => {
      if (!present || last.current === idle) return;
      last.current = idle;
      // A presence hint only: the next change reports again.
      invokeCommand('local_sync_report_idle', { idle }).catch(() => {});
    };
    const restart = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => report(true), IDLE_AFTER_MS);
    };
    const onActivity = () => {
      const now = Date.now();
      if (now - lastActivity < ACTIVITY_REPORT_MS) return;
      lastActivity = now;
      report(false);
      restart();
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        if (timer) clearTimeout(timer);
        report(true);
      } else onActivity();
    };
    void afterFirstPaint()
      .then(() => (live ? commandExists('local_sync_report_idle') : false))
      .then((exists) => {
        if (!live || !exists) return;
        present = true;
        report(false);
        restart();
        window.addEventListener('pointermove', onActivity);
        window.addEventListener('keydown', onActivity);
        document.addEventListener('visibilitychange', onVisibility);
      });
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
      window.removeEventListener('pointermove', onActivity);
      window.removeEventListener('keydown', onActivity);
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [enabled]);
}
