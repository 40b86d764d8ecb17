import { describe, expect, it } from 'vitest';
import { compileRefusalPattern, translateCoreErrorIn } from './coreErrors';
import { EXACT_REFUSALS, PATTERN_REFUSALS, PREFIX_REFUSALS } from './refusalTables';

const ROLE_ES = (label: string) =>
  `Su rol de acceso no le permite hacer esto (${label}). Si necesita hacerlo, pida a un propietario o a un administrador de este consultorio que modifique su rol.`;

describe('translateCoreErrorIn', () => {
  it.each([
    ['the permission refusal in English', 'en', 'PERMISSION_DENIED: billing:view',
      'Your access role does not allow this (Billing: View). If you need it, ask an owner or an administrator of this practice to change your role.'],
    ['the permission refusal in Spanish', 'es', 'PERMISSION_DENIED: billing:view', ROLE_ES('Facturación: ver')],
    ['a permission without a label', 'es', 'PERMISSION_DENIED: staff:view', ROLE_ES('staff:view')],
    ['a permission refusal with more text after it (not the code form)', 'en', 'PERMISSION_DENIED: billing:view extra', 'PERMISSION_DENIED: billing:view extra'],
    ['any other text in English', 'en', 'Patient not found', 'Patient not found'],
    ['an exact text', 'es', 'Patient not found', 'Paciente no encontrado'],
    ['another exact text', 'es', 'Coordinator is already running', 'La sincronización ya está en marcha en esta computadora.'],
    ['a send without a sync network', 'es', 'Not connected to any sync network', 'Esta computadora no está conectada a ninguna red de sincronización.'],
    ['an unreadable stamp of a change to send', 'es', 'Failed to read field stamps of patient p1: disk I/O error',
      'No se pudieron leer las marcas de los campos de patient p1: disk I/O error'],
    ['an unreadable stuck-change tally', 'es', 'Failed to count the stuck changes: no such table: sync_stuck_changes',
      'No se pudieron contar los cambios atascados: no such table: sync_stuck_changes'],
    ['a pattern with six parts', 'es', 'Insufficient stock for Gauze 5x5. Total: 10 box, Reserved: 8, Available: 2, Requested: 3',
      'Inventario insuficiente para Gauze 5x5. Total: 10 box, Reservado: 8, Disponible: 2, Solicitado: 3'],
    ['the computed file size limit', 'es', 'File is too large: 209715300 bytes (limit 104857600 bytes)',
      'Ese archivo supera el límite de 100 MB. Elija un archivo más pequeño.'],
    ['one unlocked database', 'es', 'Unlocked 1 database(s).', 'Se desbloqueó 1 base de datos.'],
    ['several unlocked databases', 'es', 'Unlocked 3 database(s).', 'Se desbloquearon 3 bases de datos.'],
    ['a prefix', 'es', 'Network error: connection reset by peer', 'Error de red: connection reset by peer'],
    ['an account recovery whose every key opens nothing here', 'es',
      'The recovery data on this device does not match its databases; this device may need to be restored from a backup instead. This key unwraps the saved recovery data, but it does not open any database on this device. Unlocked 0 database(s). These could not be opened with this key: personal.db.',
      'Los datos de recuperación de este dispositivo no corresponden a sus bases de datos; puede que haya que restaurar este dispositivo desde un respaldo. Esta clave abre los datos de recuperación guardados, pero no abre ninguna base de datos de este dispositivo. Se desbloquearon 0 bases de datos. Estas no se pudieron abrir con esta clave: personal.db.'],
    ['an account recovery whose keys unwrap nothing', 'es',
      "None of the recovery keys on that account unlocks this database. Recovery failed: this recovery key does not match this database, or the recovery data is corrupt. Copy the exact recovery key from the owner's cloud account dashboard and try again.",
      'Ninguna de las claves de recuperación de esa cuenta desbloquea esta base de datos. No se pudo recuperar: esta clave de recuperación no corresponde a esta base de datos, o los datos de recuperación están dañados. Copie la clave de recuperación exacta del panel de la cuenta en la nube del propietario e inténtelo de nuevo.'],
    ['a damaged backup, several problems', 'es', 'This backup is damaged (101 problems found); it was not restored.',
      'Este respaldo está dañado (se encontraron 101 problemas); no se restauró.'],
    ['a damaged backup, one problem', 'es', 'This backup is damaged (1 problem found); it was not restored.',
      'Este respaldo está dañado (se encontró 1 problema); no se restauró.'],
    ['a backup without its manifest', 'es',
      "This backup's manifest (talvenora_backup_20250101_000000.db.manifest.json) is not beside it; copy it next to the backup and try again.",
      'El manifiesto de este respaldo (talvenora_backup_20250101_000000.db.manifest.json) no está junto a él; cópielo junto al respaldo y vuelva a intentarlo.'],
    ['a text no table knows', 'es', 'Something entirely new happened', 'Something entirely new happened'],
    ['a bound on a named field', 'es', 'Item unit price must be at most 1000000000000 (got 93000000000000000).',
      'El precio unitario del concepto debe ser como máximo 1000000000000 (se recibió 93000000000000000).'],
    ['a bound on stock a movement would reach', 'es', 'Resulting stock must be at most 1000000000 (got 1000000005).',
      'El inventario resultante debe ser como máximo 1000000000 (se recibió 1000000005).'],
    ["the database's uniqueness refusal, worded", 'en', 'Failed to save: UNIQUE constraint failed: users.email',
      'This would repeat a record that already exists, so it was not saved.'],
    ["the database's missing-record refusal, worded in Spanish", 'es',
      'error returned from database: (code: 787) FOREIGN KEY constraint failed',
      'Esto hace referencia a un registro que ya no existe (quizá se eliminó), así que no se guardó. Vuelva a cargar e inténtelo de nuevo.'],
    ['a digits placeholder that does not match letters', 'es', 'Unlocked some database(s).', 'Unlocked some database(s).'],
  ] as const)('shows %s', (_name, language, text, expected) => {
    expect(translateCoreErrorIn(text, language)).toBe(expected);
  });

  it('prefers the exact table over a prefix that would also match', () => {
    // "Record not found" is exact; "Record not found: " is a prefix.
    expect(translateCoreErrorIn('Record not found', 'es')).toBe('Registro no encontrado.');
    expect(translateCoreErrorIn('Record not found: rec-9', 'es')).toBe('Registro no encontrado: rec-9');
  });

  it('lets earlier placeholders take as little as possible and the last one the rest', () => {
    const re = compileRefusalPattern('Cannot remove {1} {2} of {3}. Total: {4}');
    expect(re.exec('Cannot remove 2 box of Latex gloves, large. Total: 9. Total: 9')?.slice(1)).toEqual([
      '2',
      'box',
      'Latex gloves, large',
      '9. Total: 9',
    ]);
  });

  it('never fails: an odd value is shown as it came', () => {
    expect(translateCoreErrorIn(undefined as unknown as string, 'es')).toBe(undefined);
  });
});

describe('refusal tables', () => {
  it('give every exact text a Spanish form of its own', () => {
    const keys = new Set<string>();
    for (const [english, spanish] of EXACT_REFUSALS) {
      expect(spanish, english).not.toBe(english);
      expect(spanish.trim(), english).not.toBe('');
      keys.add(english);
    }
    expect(keys.size).toBeGreaterThan(150);
  });

  it('translate a filled instance of every pattern, filling every captured part', () => {
    for (const [pattern, template] of PATTERN_REFUSALS) {
      let n = 0;
      const sample = pattern.replace(/\{\d+(:digits)?\}/g, (_m, digits: string | undefined) => {
        n += 1;
        return digits ? String(1000 + n) : `part${n}`;
      });
      const shown = translateCoreErrorIn(sample, 'es');
      expect(shown, pattern).not.toBe(sample);
      expect(shown, pattern).not.toMatch(/\$\d/);
      if (typeof template === 'string') {
        const used = new Set([...template.matchAll(/\$(\d)/g)].map((m) => Number(m[1])));
        expect(used.size, pattern).toBe(n);
      }
    }
  });

  it('translate every prefix and keep what follows it', () => {
    for (const [prefix] of PREFIX_REFUSALS) {
      const shown = translateCoreErrorIn(`${prefix}DETAIL-42`, 'es');
      expect(shown.endsWith('DETAIL-42'), prefix).toBe(true);
      expect(shown, prefix).not.toBe(`${prefix}DETAIL-42`);
    }
  });
});
