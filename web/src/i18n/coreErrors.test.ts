import { describe, expect, it } from 'vitest';
import { classifyRefusal, compileRefusalPattern, refusalTextIn, translateCoreErrorIn } from './coreErrors';
import { REFUSAL_CATALOGUE } from './refusalCatalogue';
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
  const spanishCodes = [...EXACT_REFUSALS, ...PATTERN_REFUSALS, ...PREFIX_REFUSALS].map(([code]) => code);
  const catalogueCodes = REFUSAL_CATALOGUE.map(([code]) => code);

  it('give every catalogued code Spanish words, and only catalogued codes', () => {
    expect(new Set(catalogueCodes).size).toBe(catalogueCodes.length);
    expect(new Set(spanishCodes).size).toBe(spanishCodes.length);
    expect([...spanishCodes].sort()).toEqual([...catalogueCodes].sort());
    for (const [code, spanish] of EXACT_REFUSALS) expect(spanish.trim(), code).not.toBe('');
  });

  it('shows a filled instance of every catalogued text in Spanish, by text and by code alike', () => {
    for (const [code, match, english] of REFUSAL_CATALOGUE) {
      let n = 0;
      const params: string[] = [];
      let sample = english.replace(/\{\d+(:digits)?\}/g, (_m, digits: string | undefined) => {
        n += 1;
        const part = digits ? String(1000 + n) : `part${n}`;
        params.push(part);
        return part;
      });
      if (match === 'prefix') {
        sample = `${english}DETAIL-42`;
        params.push('DETAIL-42');
      }
      const shown = translateCoreErrorIn(sample, 'es');
      expect(shown, code).not.toBe(sample);
      expect(shown, code).not.toMatch(/\$\d/);
      expect(classifyRefusal(sample), sample).toEqual({ code, params });
      expect(refusalTextIn({ text: sample, code, params }, 'es'), code).toBe(shown);
      if (match === 'prefix') expect(shown.endsWith('DETAIL-42'), code).toBe(true);
    }
  });
});

describe('refusals chosen by code', () => {
  it.each([
    ['a fault in English', 'en', { text: 'Something went wrong; the details are in the application log.', code: 'INTERNAL' },
      'Something went wrong; the details are in the application log.'],
    ['a fault in Spanish', 'es', { text: 'Something went wrong; the details are in the application log.', code: 'INTERNAL' },
      'Algo salió mal; los detalles están en el registro de la aplicación.'],
    ['a fault without its code', 'es', { text: 'Something went wrong; the details are in the application log.' },
      'Algo salió mal; los detalles están en el registro de la aplicación.'],
    // The code decides, not the English: a reworded text keeps its Spanish.
    ['a coded refusal whose text the interface does not know', 'es', { text: 'Patient is gone', code: 'PATIENT_NOT_FOUND' },
      'Paciente no encontrado'],
    ['a coded refusal with parts', 'es',
      { text: 'x', code: 'UNLOCKED_DATABASE', params: ['3'] }, 'Se desbloquearon 3 bases de datos.'],
    ['a constraint refusal', 'es', { text: 'This refers to a record that no longer exists (it may have been deleted), so it was not saved. Reload and try again.', code: 'CONSTRAINT_FOREIGN_KEY' },
      'Esto hace referencia a un registro que ya no existe (quizá se eliminó), así que no se guardó. Vuelva a cargar e inténtelo de nuevo.'],
    ['an uncoded refusal', 'es', { text: 'Something entirely new happened', code: 'REFUSED' }, 'Something entirely new happened'],
    ['a code no table knows', 'es', { text: 'Shown as it came', code: 'SOMETHING_NEW' }, 'Shown as it came'],
    ['a coded refusal in English', 'en', { text: 'Patient is gone', code: 'PATIENT_NOT_FOUND' }, 'Patient is gone'],
    // A quantity of stock and its stored unit agree, in the reader's language.
    ...(() => {
      const short = { text: 'Insufficient available stock. Available: 14 piece (Total: 20, Reserved: 6), Requested: 50', code: 'INSUFFICIENT_AVAILABLE_STOCK_AVAILABLE_TOTAL', params: ['14', 'piece', '20', '6', '50'] };
      return [
        ['stock short of a request in English', 'en', short, 'Insufficient available stock. Available: 14 pieces (Total: 20, Reserved: 6), Requested: 50'],
        ['stock short of a request in Spanish', 'es', short, 'Inventario disponible insuficiente. Disponible: 14 piezas (Total: 20, Reservado: 6), Solicitado: 50'],
        ['one piece left, without its code', 'es', { text: 'Insufficient available stock. Available: 1 piezas (Total: 7, Reserved: 6), Requested: 2' },
          'Inventario disponible insuficiente. Disponible: 1 pieza (Total: 7, Reservado: 6), Solicitado: 2'],
        ['a unit the practice typed', 'en', { ...short, text: short.text.replace('piece', 'ml'), params: ['14', 'ml', '20', '6', '50'] }, 'Insufficient available stock. Available: 14 ml (Total: 20, Reserved: 6), Requested: 50'],
        ['stock set below what is reserved', 'en', { text: 'x', code: 'CANNOT_SET_STOCK_CURRENTLY_RESERVED', params: ['Gauze', '1', 'boxes', '3'] },
          'Cannot set Gauze stock to 1 box: 3 is currently reserved for upcoming appointments.'],
      ] as const;
    })(),
  ] as const)('shows %s', (_name, language, refusal, expected) => {
    expect(refusalTextIn(refusal, language)).toBe(expected);
  });
});
