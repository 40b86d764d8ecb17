// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SyncContextValue, SyncState } from '../state/SyncProvider';

let api: SyncContextValue;
vi.mock('../state/SyncProvider', () => ({ useOptionalSync: () => api }));

import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { SyncStatusIndicator } from './SyncStatusIndicator';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;

function state(over: Partial<SyncState>): SyncState {
  return {
    deviceId: 'dev-b',
    organizationId: 'org-1',
    localMode: 'Local',
    localStatus: 'Connected',
    isLeader: false,
    localPeers: [],
    syncDevices: [{ device_id: 'dev-a', device_name: 'Front desk', connected: true, away_since: null, pending_changes: 0 }],
    leaderDeviceId: 'dev-a',
    lastLocalError: null,
    clockAheadOfHostMs: null,
    admissionRefusals: [],
    removalRefusals: [],
    currentSyncVersion: 0,
    stuckChanges: { notSavedHere: [], notDelivered: [], stampedAhead: [], catchUpNotBuilt: false, changesNotPrepared: false },
    ...over,
  };
}

/** Shows the indicator over `sync` and opens its panel. */
async function openPanel(sync: SyncState, language: 'en' | 'es' = 'en') {
  setActiveLanguage(language);
  api = { sync, retryNow: vi.fn(async () => true) } as unknown as SyncContextValue;
  render(
    <LanguageProvider>
      <SyncStatusIndicator />
    </LanguageProvider>,
  );
  await act(async () => {
    fireEvent.click(screen.getByRole('button'));
  });
  return screen.getByRole('status');
}

afterEach(cleanup);

describe('the sync panel', () => {
  it.each([
    ['en', 2 * DAY + 3 * HOUR, "This computer's clock is ahead of the practice's by 2 days 3 hours; its changes are stamped with the practice's time."],
    ['en', 1 * DAY + 45 * 60_000, "This computer's clock is ahead of the practice's by 1 day; its changes are stamped with the practice's time."],
    ['es', 5 * 365 * DAY, 'El reloj de este equipo va adelantado 1,825 días respecto al de la consulta; sus cambios se registran con la hora de la consulta.'],
    ['es', 1 * DAY + 1 * HOUR, 'El reloj de este equipo va adelantado 1 día 1 hora respecto al de la consulta; sus cambios se registran con la hora de la consulta.'],
  ] as const)('says once in %s that the clock runs ahead by %d ms', async (language, ms, text) => {
    const panel = await openPanel(state({ clockAheadOfHostMs: ms }), language);
    expect(panel.textContent?.split(text).length).toBe(2);
  });

  it('says nothing of the clock while no write was stamped at the limit', async () => {
    const panel = await openPanel(state({}));
    expect(panel.textContent).not.toMatch(/clock/);
    expect(screen.queryByRole('button', { name: 'Try again now' })).toBeNull();
  });

  it.each([
    ['en', 'Try again now'],
    ['es', 'Intentar de nuevo ahora'],
  ] as const)('offers a refused computer to ask the host again at once (%s)', async (language, label) => {
    await openPanel(state({ localStatus: 'Revoked', syncDevices: [], lastLocalError: 'ADMISSION_REFUSED:revoked: x' }), language);
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: label }));
    });
    expect(api.retryNow).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['en', 'This computer could not be admitted by Front desk'],
    ['es', 'Esta computadora no pudo ser admitida por Front desk'],
  ] as const)('names the host that turned this computer away (%s), and reads red', async (language, text) => {
    const peer = { device_id: 'dev-a', device_name: 'Front desk' };
    const panel = await openPanel(
      state({
        localStatus: 'Refused',
        syncDevices: [],
        localPeers: [peer as SyncState['localPeers'][number]],
        lastLocalError: 'ADMISSION_REFUSED:key_proof_failed: the device hosting sync did not let this computer in',
      }),
      language,
    );
    expect(panel.textContent?.split(text).length).toBe(2);
    expect(screen.getByRole('button', { name: language === 'en' ? 'Sync: Error' : 'Sincronización: Error' })).toBeTruthy();
  });

  it('names nobody once a host admits this computer', async () => {
    const panel = await openPanel(state({ localPeers: [{ device_id: 'dev-a', device_name: 'Front desk' } as SyncState['localPeers'][number]] }));
    expect(panel.textContent).not.toMatch(/could not be admitted/);
  });

  it('offers no new try to the host itself or to an admitted computer', async () => {
    await openPanel(state({ isLeader: true, localStatus: 'Leader', lastLocalError: 'ADMISSION_REFUSED:revoked: x' }));
    expect(screen.queryByRole('button', { name: 'Try again now' })).toBeNull();
  });
});
