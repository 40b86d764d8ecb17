// The status bar at the foot of the main column: LAN sync's state while it
// has something to say, what the core is busy with (a backup operation, a
// database upgrade), pending organization changes, and the application's
// version.

import { useCallback, useEffect, useRef, useState } from 'react';
import { checkProgressText, foldProgress, type BackupActivity } from '../lib/backupProgress';
import { getVersion } from '../lib/bridge';
import { useCoreEvent } from '../lib/events';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders, pluralize, type Translate } from '../i18n/lookup';
import { useOrganization } from '../state/OrganizationProvider';
import { useRead } from '../lib/useRead';
import { useOptionalSync, type SyncState } from '../state/SyncProvider';
import { connectedDevices } from './syncIndicator';

export const BACKUP_ACTIVITY_CLEAR_MS = 30_000;
export const UPGRADE_ACTIVITY_CLEAR_MS = 2_000;

export type BackupProgress = { op?: string; phase?: string; message?: string; check?: unknown };
export type MigrationProgress = { current?: number; total?: number; name?: string };

const BACKUP_LABEL_KEYS: Record<string, string> = {
  create: 'status.backup.create',
  backup: 'status.backup.create',
  export: 'status.backup.export',
  import: 'status.backup.import',
  restore: 'status.backup.restore',
};

/** The core's backup phases, by the text it sends; another phase is shown as sent. */
const BACKUP_PHASE_KEYS: Record<string, string> = {
  'Backing up imaging': 'status.phase.backingUpImaging',
  'Checking': 'status.phase.checking',
  'Computing checksum': 'status.phase.computingChecksum',
  'Copying': 'status.phase.copying',
  'Finalizing backup': 'status.phase.finalizingBackup',
  'Preparing': 'status.phase.preparing',
  'Pruning old backups': 'status.phase.pruningOldBackups',
  'Vacuuming to destination': 'status.phase.vacuumingToDestination',
  'Validating destination': 'status.phase.validatingDestination',
  'Validating source': 'status.phase.validatingSource',
  'Verifying source integrity': 'status.phase.verifyingSourceIntegrity',
  'Writing manifest': 'status.phase.writingManifest',
};

/** LAN sync's line: shown only while sync failed or other computers are
 *  known (heard on the network or exchanging changes with this one). The
 *  figure counts only the admitted computers connected now, as the header's
 *  indicator does: a computer heard before its admission is not one. The host
 *  counts them in parentheses, another computer names them; a computer that
 *  follows reads "connected" only while its host is connected to it. */
export function syncStatusText(
  t: Translate,
  sync: Pick<SyncState, 'localStatus' | 'localPeers' | 'syncDevices'>,
): string | null {
  const { localStatus } = sync;
  const connected = connectedDevices(sync).length;
  if (localStatus !== 'Error' && sync.localPeers.length === 0 && connected === 0) return null;
  switch (localStatus) {
    case 'Stopped':
      return t('status.syncOff');
    case 'Error':
      return t('status.syncError');
    case 'Discovering':
      return t('status.syncDiscovering');
    case 'Refused':
      return t('status.syncRefused');
    case 'Revoked':
      return t('status.syncRevoked');
    case 'Leader':
      return connected > 0 ? `${t('status.syncLeader')} (${connected})` : t('status.syncLeader');
    default:
      // A follower is connected only through its link to the host: without
      // it, it is still looking, as the header's indicator tells.
      return connected > 0 ? `${t('status.syncConnected')} (${pluralize(t, 'status.peers', connected)})` : t('status.syncDiscovering');
  }
}

/** The latest backup progress and database upgrade, each cleared by its timer. */
export function useActivity() {
  const [backup, setBackup] = useState<BackupActivity | null>(null);
  const [upgrade, setUpgrade] = useState<MigrationProgress | null>(null);
  const backupTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const upgradeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useCoreEvent<BackupProgress>('backup://progress', (e) => {
    setBackup((previous) => foldProgress(previous, e.payload));
    if (backupTimer.current) clearTimeout(backupTimer.current);
    backupTimer.current = setTimeout(() => setBackup(null), BACKUP_ACTIVITY_CLEAR_MS);
  });
  // The operation ended: nothing is in progress any more.
  useCoreEvent('backup://finished', () => {
    if (backupTimer.current) clearTimeout(backupTimer.current);
    backupTimer.current = null;
    setBackup(null);
  });
  useCoreEvent<MigrationProgress>('db://migration-progress', (e) => {
    const p = e.payload ?? {};
    setUpgrade(p);
    if (upgradeTimer.current) clearTimeout(upgradeTimer.current);
    upgradeTimer.current = null;
    if (Number(p.current) >= Number(p.total)) upgradeTimer.current = setTimeout(() => setUpgrade(null), UPGRADE_ACTIVITY_CLEAR_MS);
  });
  useEffect(
    () => () => {
      if (backupTimer.current) clearTimeout(backupTimer.current);
      if (upgradeTimer.current) clearTimeout(upgradeTimer.current);
    },
    [],
  );
  return { backup, upgrade };
}

/** `dockRoom`: the chat dock's launcher stands on the bar's right end; its texts keep clear of it. */
export function StatusBar({ orgSyncPending = false, dockRoom = false }: { orgSyncPending?: boolean; dockRoom?: boolean }) {
  const { t, language } = useLanguage();
  const { backup, upgrade } = useActivity();
  const sync = useOptionalSync()?.sync;
  // Unknown, the bar leaves the version out.
  const readVersion = useCallback(() => Promise.resolve().then(() => getVersion()).then((v) => (typeof v === 'string' ? v : null), () => null), []);
  const version = useRead(readVersion).data ?? null;

  let activity: string | null = null;
  let check: string | null = null;
  if (backup) {
    const key = BACKUP_LABEL_KEYS[backup.op ?? ''] ?? 'status.backup.create';
    const phase = backup.phase ?? '';
    activity = `${t(key)}: ${BACKUP_PHASE_KEYS[phase] ? t(BACKUP_PHASE_KEYS[phase]) : phase}`;
    if (backup.check) check = checkProgressText(t, language, backup.check);
  } else if (upgrade) {
    activity = fillPlaceholders(t('status.upgradingDatabase'), { current: upgrade.current ?? 0, total: upgrade.total ?? 0 });
  }
  const syncText = sync ? syncStatusText(t, sync) : null;
  const items = [syncText, activity, check, orgSyncPending ? t('status.orgSyncPending') : null].filter((x): x is string => !!x);
  return (
    <footer
      aria-label={t('status.appStatus')}
      className={`sticky bottom-0 z-30 flex h-7 shrink-0 items-center gap-2 border-t border-gray-200 bg-white px-4 text-xs text-gray-600 dark:border-gray-800 dark:bg-gray-900 dark:text-gray-400 ${
        dockRoom ? 'pr-56' : ''
      }`}
    >
      <span className="flex min-w-0 flex-1 items-center gap-2 truncate" aria-live="polite">
        {items.map((text, i) => (
          <span key={text} className="truncate">
            {i > 0 && <span aria-hidden="true" className="mr-2">·</span>}
            {text}
          </span>
        ))}
      </span>
      {version && <span className="shrink-0">v{version}</span>}
    </footer>
  );
}

/** The status bar of a signed-in layout, with the organization name push state. */
export function OrganizationStatusBar() {
  const { orgNamePushPending } = useOrganization();
  // The chat launcher stands on the bar's right end.
  return <StatusBar orgSyncPending={orgNamePushPending} dockRoom />;
}
