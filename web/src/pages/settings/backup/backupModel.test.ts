import { describe, expect, it, vi } from 'vitest';
import { translate } from '../../../i18n/lookup';
import { CommandError } from '../../../lib/commandError';
import {
  backupTimeText,
  folderOf,
  integritySound,
  formatSize,
  isDirty,
  parseTimeInput,
  phaseText,
  restoreFailureText,
  restoreWithProvenance,
  resultBadge,
  scheduleSummary,
  toldByRestoreNotice,
  settingsInput,
  verifyReport,
  type BackupSettings,
} from './backupModel';

const en = (key: string, fallback?: string) => translate('en', key, fallback);
const es = (key: string, fallback?: string) => translate('es', key, fallback);

const base: BackupSettings = {
  enabled: true,
  destination_path: '/media/usb',
  schedule_kind: 'daily',
  schedule_hour: 2,
  schedule_minute: 0,
  schedule_day_of_week: null,
  schedule_day_of_month: null,
  retention_count: 7,
  last_backup_at: null,
  last_backup_result: null,
};

describe('schedule summary', () => {
  it.each([
    [{ schedule_kind: 'daily', schedule_hour: 2, schedule_minute: 5 }, 'Every day at 02:05', 'Todos los días a las 02:05'],
    [{ schedule_kind: 'weekly', schedule_hour: 9, schedule_minute: 30, schedule_day_of_week: 0 }, 'Every Sunday at 09:30', 'Cada domingo a las 09:30'],
    [{ schedule_kind: 'weekly', schedule_hour: 23, schedule_minute: 59, schedule_day_of_week: null }, 'Every Monday at 23:59', 'Cada lunes a las 23:59'],
    [{ schedule_kind: 'monthly', schedule_hour: 0, schedule_minute: 0, schedule_day_of_month: 28 }, 'On day 28 of each month at 00:00', 'El día 28 de cada mes a las 00:00'],
    [{ schedule_kind: 'monthly', schedule_hour: 7, schedule_minute: 15, schedule_day_of_month: null }, 'On day 1 of each month at 07:15', 'El día 1 de cada mes a las 07:15'],
  ] as const)('%j', (patch, english, spanish) => {
    const s = { ...base, ...patch } as BackupSettings;
    expect(scheduleSummary(en, s)).toBe(english);
    expect(scheduleSummary(es, s)).toBe(spanish);
  });
});

describe('time input rule', () => {
  it.each([
    ['02:00', { hour: 2, minute: 0 }],
    ['2:07', { hour: 2, minute: 7 }],
    ['23:59', { hour: 23, minute: 59 }],
    ['24:00', null],
    ['12:60', null],
    ['123:00', null],
    ['12:5', null],
    ['', null],
    ['12-30', null],
    [' 12:30', null],
  ])('%j', (value, expected) => expect(parseTimeInput(value)).toEqual(expected));
});

describe('dirtiness by JSON text', () => {
  it.each([
    ['same values', { ...base }, false],
    ['hour changed', { ...base, schedule_hour: 3 }, true],
    ['changed back', { ...base, schedule_hour: 2 }, false],
    ['destination changed', { ...base, destination_path: '/media/other' }, true],
    ['a key added', { ...base, extra: 1 }, true],
  ] as const)('%s', (_name, edited, dirty) => expect(isDirty(edited as BackupSettings, base)).toBe(dirty));
  it('is never dirty before the first load', () => expect(isDirty(null, base)).toBe(false));
});

describe('the day fields sent per frequency', () => {
  it.each([
    ['weekly without a day sends 1', { schedule_kind: 'weekly', schedule_day_of_week: null, schedule_day_of_month: 9 }, 1, null],
    ['weekly with a day', { schedule_kind: 'weekly', schedule_day_of_week: 0 }, 0, null],
    ['monthly without a day sends 1', { schedule_kind: 'monthly', schedule_day_of_week: 3, schedule_day_of_month: null }, null, 1],
    ['monthly with a day', { schedule_kind: 'monthly', schedule_day_of_month: 28 }, null, 28],
    ['daily sends both null', { schedule_kind: 'daily', schedule_day_of_week: 4, schedule_day_of_month: 12 }, null, null],
  ] as const)('%s', (_name, patch, week, month) => {
    const input = settingsInput({ ...base, ...patch } as BackupSettings);
    expect(input.schedule_day_of_week).toBe(week);
    expect(input.schedule_day_of_month).toBe(month);
    expect(Object.keys(input)).not.toContain('last_backup_at');
  });
});

describe('last backup badge', () => {
  it.each([
    ['success', 'Success', 'green'],
    ['integrity_failed', 'Database corruption detected', 'red'],
    ['destination_unavailable', 'Destination unavailable', 'amber'],
    ['write_failed', 'Write failed', 'red'],
    [null, 'No runs yet', 'grey'],
    [undefined, 'No runs yet', 'grey'],
    ['', 'No runs yet', 'grey'],
    ['  unknown  ', 'unknown', 'red'],
    ['disk_gone', 'disk_gone', 'red'],
    ['   ', 'Unknown', 'red'],
  ])('%j', (result, label, tone) => {
    const badge = resultBadge(result);
    expect(badge.key ? en(badge.key) : badge.text).toBe(label);
    expect(badge.tone).toBe(tone);
  });
});

describe('size format agrees with the backup engine', () => {
  // The engine's own figures for the same byte counts.
  it.each([
    [0, '0 bytes'],
    [1023, '1023 bytes'],
    [1024, '1.00 KB'],
    [1048575, '1024.00 KB'],
    [1048576, '1.00 MB'],
    [1073741823, '1024.00 MB'],
    [1073741824, '1.00 GB'],
    [5368709120, '5.00 GB'],
  ])('%d', (bytes, text) => expect(formatSize(bytes)).toBe(text));
});

describe('progress phases', () => {
  it.each([
    ['Preparing', 'Preparing', 'Preparando'],
    ['Backing up imaging', 'Backing up imaging', 'Respaldando imágenes'],
    ['Validating destination', 'Validating destination', 'Validando el destino'],
    ['Validating source', 'Validating source', 'Validando el origen'],
    ['Verifying source integrity', 'Verifying source integrity', 'Verificando la integridad del origen'],
    ['Creating safety backup', 'Creating safety backup', 'Creando respaldo de seguridad'],
    ['Vacuuming to destination', 'Copying to destination', 'Copiando al destino'],
    ['Computing checksum', 'Computing checksum', 'Calculando la suma de verificación'],
    ['Writing manifest', 'Writing manifest', 'Escribiendo el manifiesto'],
    ['Verifying backup', 'Verifying backup', 'Verificando el respaldo'],
    ['Finalizing backup', 'Finalizing backup', 'Finalizando el respaldo'],
    ['Pruning old backups', 'Pruning old backups', 'Eliminando respaldos antiguos'],
    ['copying attachments', 'Copying attachments', 'Copying attachments'],
    ['toString', 'ToString', 'ToString'],
    ['', '', ''],
  ])('%j', (phase, english, spanish) => {
    expect(phaseText(en, phase)).toBe(english);
    expect(phaseText(es, phase)).toBe(spanish);
  });
});

describe('the folder of a saved path', () => {
  it.each([
    ['/home/ana/Backups/talvenora_backup.db', '/home/ana/Backups'],
    ['C:\\Users\\Ana\\talvenora_backup.db', 'C:\\Users\\Ana'],
    ['/mixed\\dir/file.db', '/mixed\\dir'],
    ['talvenora_backup.db', 'talvenora_backup.db'],
  ])('%s', (path, folder) => expect(folderOf(path)).toBe(folder));
});

describe('verify messages', () => {
  const digest = 'ab'.repeat(32);
  const other = 'cd'.repeat(32);
  it.each([
    [{ matches: true, manifest_found: true, expected_sha256: digest }, 'success', 'b.db: integrity verified.', 'b.db: OK', true],
    [{ matches: false, manifest_found: true, expected_sha256: other }, 'error', 'b.db: integrity check FAILED. Backup is corrupted or modified.', 'b.db: MISMATCH', true],
    [{ matches: false, manifest_found: false, expected_sha256: null }, 'info', `b.db: no manifest found (pre-1.0.8 backup). SHA-256: ${digest.slice(0, 16)}...`, 'b.db: NO MANIFEST', false],
  ] as const)('%j', (result, kind, message, firstLine, hasExpected) => {
    const report = verifyReport(en, { filename: 'b.db', actual_sha256: digest, ...result });
    expect(report.kind).toBe(kind);
    expect(report.message).toBe(message);
    expect(report.details[0]).toBe(firstLine);
    expect(report.details[1]).toBe(`SHA-256: ${digest}`);
    expect(report.details.some((line) => line.startsWith('Expected: '))).toBe(hasExpected);
    if (!result.manifest_found) expect(report.message).not.toContain(digest.slice(0, 17));
  });
});

describe('restore without a provenance record', () => {
  const refusal = new CommandError({ code: 'RESTORE_UNVERIFIED_PROVENANCE', text: 'RESTORE_UNVERIFIED_PROVENANCE: This backup was made by an older version ...' });
  const done = { requires_restart: true, message: 'Restore prepared from x.db' };

  it.each([
    ['asks again and repeats acknowledged', true, [false, true], done],
    ['cancelling the second question sends nothing more', false, [false], null],
  ])('%s', async (_name, answer, sent, outcome) => {
    const calls: boolean[] = [];
    const run = vi.fn(async (ack: boolean) => {
      calls.push(ack);
      if (!ack) throw refusal;
      return done;
    });
    const ask = vi.fn(async () => answer);
    await expect(restoreWithProvenance(run, ask)).resolves.toEqual(outcome);
    expect(calls).toEqual(sent);
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it('asks nothing for another failure or a success', async () => {
    const ask = vi.fn(async () => true);
    await expect(restoreWithProvenance(async () => Promise.reject(new Error('Backup file not found: x.db')), ask)).rejects.toThrow('Backup file not found');
    // The code's words without the code are another failure.
    const quoted = new Error('RESTORE_UNVERIFIED_PROVENANCE: quoted');
    await expect(restoreWithProvenance(async () => Promise.reject(quoted), ask)).rejects.toBe(quoted);
    await expect(restoreWithProvenance(async () => done, ask)).resolves.toBe(done);
    expect(ask).not.toHaveBeenCalled();
  });

  it('asks only once when the acknowledged attempt is refused again', async () => {
    const ask = vi.fn(async () => true);
    await expect(restoreWithProvenance(async () => Promise.reject(refusal), ask)).rejects.toBe(refusal);
    expect(ask).toHaveBeenCalledTimes(1);
  });
});

describe('integrity check text', () => {
  it.each([
    ['ok', true],
    [' OK\n', true],
    ['Ok', true],
    ['okay', false],
    ['*** in database main ***\nPage 4: never used', false],
    ['', false],
  ])('%j', (text, sound) => expect(integritySound(text)).toBe(sound));
});

describe('failures the restart notice already tells', () => {
  const waiting = 'RESTORE_PENDING: A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to complete the restore.';
  it.each([
    ['the refusal itself', new CommandError({ code: 'RESTORE_PENDING', text: waiting }), true],
    ['another refusal whose words quote it', new CommandError({ code: 'FAILED_CREATE_SAFETY_BACKUP', text: `Failed to create safety backup: ${waiting}` }), false],
    ['its words thrown without a code', new Error(waiting), false],
    ['another failure', new CommandError({ code: 'BACKUP_FILE_NOT_FOUND', text: 'Backup file not found: x.db' }), false],
  ])('%s', (_name, failure, told) => {
    expect(toldByRestoreNotice(failure)).toBe(told);
  });
});

describe('restoreFailureText', () => {
  const prefix = 'Failed to restore backup';
  it.each([
    ['a damaged backup, many problems', 'BACKUP_DAMAGED_PROBLEMS_FOUND_NOT', 'Este respaldo está dañado (se encontraron 101 problemas); no se restauró.', false],
    ['a damaged backup, one problem', 'BACKUP_DAMAGED_1_PROBLEM_FOUND', 'This backup is damaged (1 problem found); it was not restored.', false],
    ['a pending restore stopped by a damaged backup', 'PENDING_RESTORE_ABORTED_BACKUP_DAMAGED', 'Pending restore aborted: x', false],
    ['another refusal', 'BACKUP_FILE_NOT_FOUND', 'Backup file not found: x.db', true],
    // The words decide nothing: the damaged-backup sentence under another code is prefixed.
    ['the sentence under another code', 'REFUSED', 'This backup is damaged (3 problems found); it was not restored.', true],
  ])('%s', (_name, code, shown, prefixed) => {
    const failure = new CommandError({ code, text: 'raw' }, shown);
    expect(restoreFailureText(prefix, failure)).toBe(prefixed ? `${prefix}: ${shown}` : shown);
  });
});

describe('backupTimeText', () => {
  const plain = (text: string) => text.replace(/[\u00a0\u202f]/g, ' ');
  it.each([
    ['es', '2026-12-20 07:00:36', '20/12/2026, 7:00 a.m.'],
    ['en', '2026-12-20 19:05:00', '12/20/2026, 7:05 PM'],
    ['en', 'not a time', 'not a time'],
  ] as const)('writes a backup made in %s at %s as %s', (language, text, expected) => {
    expect(plain(backupTimeText(text, language))).toBe(expected);
  });
});
