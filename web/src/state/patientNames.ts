// Patient names for the window, looked up by id: pages print the names of the
// rows they show without reading every patient of the practice. A name is
// asked for once and kept for the window's life; a page that mounts asks
// again for the names it prints (an edit made on another page shows), and a
// patient changed on another computer ("sync://data-updated") is read anew.

import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from 'react';
import { invokeCommand } from '../lib/commands';
import { useCoreEvent } from '../lib/events';

export type PatientName = { id: string; first_name: string; last_name: string };

/** null: asked for and not found (unknown or archived). */
const names = new Map<string, PatientName | null>();
const listeners = new Set<() => void>();
let version = 0;
let queued = new Set<string>();
let flushing: Promise<void> | null = null;

function changed() {
  version += 1;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

const snapshot = () => version;

/** Reads the queued ids in one call on the next turn, so that every row a
 *  page draws in one pass costs one request. */
function flushSoon(): Promise<void> {
  if (flushing) return flushing;
  flushing = Promise.resolve().then(async () => {
    const ids = [...queued];
    queued = new Set();
    flushing = null;
    if (ids.length === 0) return;
    try {
      const found = (await invokeCommand<PatientName[] | null>('get_patient_names', { ids })) ?? [];
      const byId = new Map(found.map((n) => [n.id, n]));
      for (const id of ids) names.set(id, byId.get(id) ?? null);
    } catch {
      // A failed read leaves the names unknown for now; the next page that
      // asks tries again.
      for (const id of ids) if (names.get(id) === undefined) names.delete(id);
      return;
    }
    changed();
  });
  return flushing;
}

/** Asks for these ids' names (again, when `fresh`); resolves once they are read. */
export function loadPatientNames(ids: Iterable<string>, fresh = false): Promise<void> {
  for (const id of ids) if (id && (fresh || !names.has(id))) queued.add(id);
  return queued.size > 0 ? flushSoon() : Promise.resolve();
}

/** Forgets the names of these patients (all, without ids) so that they are read anew. */
export function forgetPatientNames(ids?: Iterable<string>) {
  if (!ids) names.clear();
  else for (const id of ids) names.delete(id);
  changed();
}

/** Tells the cache a patient's name as a page already holds it (a patient just created or edited). */
export function notePatientName(name: PatientName) {
  names.set(name.id, { id: name.id, first_name: name.first_name, last_name: name.last_name });
  changed();
}

export type NameLookup = {
  /** "First Last", or null while unknown. */
  fullName: (id: string) => string | null;
  firstName: (id: string) => string | null;
  /** True once every id asked for has been read (found or not). */
  loaded: boolean;
};

/** The names of `ids`, read when first needed and kept in the window.
 *  `readWithRows`: the caller's read of its rows also read these names anew
 *  (loadPatientNames(ids, true) before it answered), so mounting does not
 *  ask for them a second time. */
export function usePatientNames(ids: readonly string[], readWithRows = false): NameLookup {
  const current = useSyncExternalStore(subscribe, snapshot, snapshot);
  const key = useMemo(() => [...new Set(ids)].sort().join('\u0000'), [ids]);

  // The names a page prints are read anew once when it is shown, so a name
  // edited elsewhere in this window is not shown stale; later only ids not
  // known yet, or forgotten on a change from another computer, are read.
  const shownOnce = useRef(false);
  useEffect(() => {
    if (key === '') return;
    void loadPatientNames(key.split('\u0000'), !readWithRows && !shownOnce.current);
    shownOnce.current = true;
  }, [key, current, readWithRows]);

  useCoreEvent('sync://data-updated', (event) => {
    const payload = event.payload as { entityType?: unknown; entityId?: unknown } | null;
    if (payload?.entityType !== 'patient') return;
    forgetPatientNames(typeof payload.entityId === 'string' ? [payload.entityId] : undefined);
  });

  const fullName = useCallback(
    (id: string) => {
      const n = names.get(id);
      return n ? `${n.first_name} ${n.last_name}`.trim() : null;
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [current],
  );
  const firstName = useCallback(
    (id: string) => names.get(id)?.first_name ?? null,
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [current],
  );
  const loaded = key === '' || key.split('\u0000').every((id) => names.has(id));
  return { fullName, firstName, loaded };
}

/** Empties the cache; for tests that start each case from a new window. */
export function resetPatientNamesForTests() {
  names.clear();
  queued = new Set();
  flushing = null;
  version = 0;
}
