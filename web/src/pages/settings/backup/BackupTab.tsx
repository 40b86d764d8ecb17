// The Backup tab: the automatic backup panel, the database health panel, the
// open database's details, the sample data card,
// the manual backup actions, the backup folder's list and the restore
// warnings. Every long operation shows the progress overlay.

import { useCallback, useRef, useState } from 'react';
import { AutoBackupPanel } from './AutoBackupPanel';
import { DatabaseHealthPanel } from './DatabaseHealthPanel';
import { SampleDataCard } from './SampleDataCard';
import { AvailableBackups, BackupActions, DatabaseInfoCard, RestoreWarnings, useManualBackupData } from './ManualBackup';
import { ProgressOverlay } from './ProgressOverlay';
import type { BackupOp } from './backupModel';

export function BackupTab() {
  const data = useManualBackupData();
  const [overlay, setOverlay] = useState<BackupOp | null>(null);
  const [busyOp, setBusyOp] = useState<BackupOp | null>(null);
  const busy = busyOp !== null;
  const busyRef = useRef(false);

  // One manual operation at a time, under the overlay.
  const run = useCallback(async (op: BackupOp, work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusyOp(op);
    setOverlay(op);
    try {
      await work();
    } finally {
      setOverlay(null);
      busyRef.current = false;
      setBusyOp(null);
    }
  }, []);

  return (
    <div className="space-y-6">
      <AutoBackupPanel setOverlay={setOverlay} onBackupsChanged={data.reload} />
      <DatabaseHealthPanel />
      <DatabaseInfoCard data={data} />
      <SampleDataCard busy={busy} onChanged={() => void data.reloadInfo()} />
      <BackupActions data={data} busy={busy} creating={busyOp === 'create'} run={run} />
      <AvailableBackups data={data} busy={busy} run={run} setOverlay={setOverlay} />
      <RestoreWarnings />
      <ProgressOverlay op={overlay} />
    </div>
  );
}
