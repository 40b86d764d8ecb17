// Whether the patient search is still being prepared: after a practice opens,
// the core may fill the search's table in the background, announcing its
// progress, and refuses a patient search until it is ready. The places that
// search patients show a short line meanwhile instead of an error.

import { useEffect, useRef, useSyncExternalStore } from 'react';
import { errorCode } from '../lib/commandError';
import { useCoreEvent } from '../lib/events';
import { fillPlaceholders, type Translate } from '../i18n/lookup';

export const SEARCH_PROGRESS_EVENT = 'db://search-index-progress';
export const SEARCH_BEING_PREPARED = 'PATIENT_SEARCH_BEING_PREPARED';

/** How far the preparation is: null when the search is ready; `share` is
 *  null until the core has said how far it is. */
export type SearchPreparation = { share: number | null } | null;

type Progress = { done: number; total: number; ready: boolean };

let current: SearchPreparation = null;
const watchers = new Set<() => void>();

function set(next: SearchPreparation) {
  if (next === null ? current === null : current !== null && current.share === next.share) return;
  current = next;
  for (const watch of watchers) watch();
}

function subscribe(watch: () => void) {
  watchers.add(watch);
  return () => watchers.delete(watch);
}

/** Hears the core's progress while the calling component is shown. */
export function useSearchPreparationEvents(): void {
  useCoreEvent<Progress>(SEARCH_PROGRESS_EVENT, ({ payload }) => {
    if (!payload || payload.ready) set(null);
    else set({ share: payload.total > 0 ? Math.min(1, Math.max(0, payload.done / payload.total)) : null });
  });
}

/** The preparation as it stands, redrawn as it moves. */
export function useSearchPreparation(): SearchPreparation {
  return useSyncExternalStore(subscribe, () => current);
}

/** Calls `again` once the search is ready after it was seen being prepared,
 *  so that a search refused meanwhile runs again by itself. */
export function useWhenSearchReady(again: () => void): void {
  const ready = useSearchPreparation() === null;
  const waited = useRef(false);
  useEffect(() => {
    if (!ready) waited.current = true;
    else if (waited.current) {
      waited.current = false;
      again();
    }
  }, [ready, again]);
}

/** Whether a failed patient search was refused only because the search is
 *  still being prepared; such a refusal marks the search as being prepared. */
export function refusedWhilePrepared(error: unknown): boolean {
  if (errorCode(error) !== SEARCH_BEING_PREPARED) return false;
  if (current === null) set({ share: null });
  return true;
}

/** A patient search answered: the search is ready. */
export function notePatientSearchAnswered(): void {
  set(null);
}

/** The line shown while the search is prepared, or null once it is ready. */
export function preparationLine(t: Translate, preparation: SearchPreparation): string | null {
  if (preparation === null) return null;
  if (preparation.share === null) return t('search.preparingStarted');
  return fillPlaceholders(t('search.preparing'), { percent: Math.floor(preparation.share * 100) });
}

/** Forgets what was heard, between tests. */
export function resetSearchPreparationForTests(): void {
  current = null;
}
