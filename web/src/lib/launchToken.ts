// The core's per-launch token, which the launch URL (`/?token=<token>`)
// carries once. It is kept in this origin's local storage: a browser keeps
// that per origin, port included, and sends it nowhere by itself, where a
// cookie would reach every port of the core's address, on which any user of
// the machine may listen. Local storage, not the tab's session storage: a
// reload, another tab of the same origin, and a page still open when the
// core starts again (its new launch URL opened beside it) all find it.

import { readStored, writeStored } from './storage';

export const TOKEN_STORAGE_KEY = 'talvenora_bridge_token';

type Place = { location: { href: string }; history: { state: unknown; replaceState(data: unknown, unused: string, url: string): void } };

/** Moves the launch URL's token into storage and out of the address (and so
 *  out of the page's history entry), keeping the rest of the address. */
export function takeLaunchToken(place: Place): void {
  const url = new URL(place.location.href);
  const token = url.searchParams.get('token');
  if (token === null) return;
  writeStored(TOKEN_STORAGE_KEY, token);
  url.searchParams.delete('token');
  place.history.replaceState(place.history.state, '', url.pathname + url.search + url.hash);
}

/** The token the page keeps now; null before any launch URL was opened here. */
export function launchToken(): string | null {
  return readStored(TOKEN_STORAGE_KEY);
}
