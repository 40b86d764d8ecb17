// The audit trail's rules: the day bounds sent to the core, the filter, who a
// row names, and the record type and action labels in both languages.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { translatorFor } from '../../i18n/lookup';
import { AUDIT_ENTITY_TYPES, auditActionLabel, auditEntityLabel, findAuditEntityType } from '../../lib/auditLabels';
import { NO_AUDIT_FILTERS, auditActor, auditEndDate, auditLogFilter, auditStartDate, auditTime, hasNextAuditPage, memberNameMap } from './auditTrail';

const savedZone = process.env.TZ;
beforeAll(() => {
  // A zone with daylight saving, so a day may be 23 or 25 hours long.
  process.env.TZ = 'America/New_York';
});
afterAll(() => {
  process.env.TZ = savedZone;
});

describe('audit date bounds', () => {
  it.each([
    ['2025-01-15', '2025-01-15T05:00:00.000Z', '2025-01-16T04:59:59.999Z'],
    ['2025-07-15', '2025-07-15T04:00:00.000Z', '2025-07-16T03:59:59.999Z'],
    // Clocks go forward at 2:00 that day: midnight is still winter time, the day's end summer time.
    ['2025-03-09', '2025-03-09T05:00:00.000Z', '2025-03-10T03:59:59.999Z'],
    ['2024-02-29', '2024-02-29T05:00:00.000Z', '2024-03-01T04:59:59.999Z'],
  ])('%s runs from local midnight to 23:59:59.999 as UTC', (day, start, end) => {
    expect(auditStartDate(day)).toBe(start);
    expect(auditEndDate(day)).toBe(end);
  });

  it.each(['', '2025-02-30', '2023-02-29', '2025-13-01', '2025-1-5', '25-01-05', '2025-01-05T00:00', ' 2025-01-05', 'yesterday'])(
    '%j is not a calendar day and sends no bound',
    (text) => {
      expect(auditStartDate(text)).toBeNull();
      expect(auditEndDate(text)).toBeNull();
    },
  );
});

describe('the filter sent to get_audit_logs', () => {
  it('sends empty texts as null, the typed ones trimmed, and the page as an offset of 100 rows', () => {
    expect(auditLogFilter(NO_AUDIT_FILTERS, 0)).toEqual({
      user_id: null,
      action: null,
      entity_type: null,
      entity_id: null,
      start_date: null,
      end_date: null,
      limit: 100,
      offset: 0,
    });
    expect(auditLogFilter({ entityType: ' patient ', action: 'delete', from: '2025-01-15', to: '2025-01-15' }, 2)).toEqual({
      user_id: null,
      action: 'delete',
      entity_type: 'patient',
      entity_id: null,
      start_date: '2025-01-15T05:00:00.000Z',
      end_date: '2025-01-16T04:59:59.999Z',
      limit: 100,
      offset: 200,
    });
  });

  it.each([
    [0, false],
    [99, false],
    [100, true],
  ])('a page of %i rows allows Next: %s', (rows, next) => {
    expect(hasNextAuditPage(rows)).toBe(next);
  });
});

describe('the actor of a row', () => {
  const names = memberNameMap([
    { qf_user_id: 'acct-ana-0001', display_name: 'Ana Ruiz', email: 'ana@example.com' },
    { qf_user_id: 'acct-bea-0002', display_name: '  ', email: 'bea@example.com' },
    { qf_user_id: 'acct-cid-0003', display_name: null, email: null },
  ]);

  it.each([
    ['the user name first', { username: 'reception', actor_account_id: 'acct-ana-0001' }, { kind: 'user', text: 'reception' }],
    ['the member name of the account', { username: null, actor_account_id: 'acct-ana-0001' }, { kind: 'member', text: 'Ana Ruiz' }],
    ['the email when the display name is blank', { actor_account_id: 'acct-bea-0002' }, { kind: 'member', text: 'bea@example.com' }],
    ['8 characters of an account with no name', { actor_account_id: 'acct-cid-0003' }, { kind: 'account', text: 'acct-cid' }],
    ['8 characters of an account not in the roster', { username: '', actor_account_id: '5f0c2a9e-77aa-4c1e' }, { kind: 'account', text: '5f0c2a9e' }],
    ['a short account id whole', { actor_account_id: 'abc' }, { kind: 'account', text: 'abc' }],
    ['nobody as automatic', { username: null, actor_account_id: null }, { kind: 'automatic' }],
    ['an empty account id as automatic', { actor_account_id: '' }, { kind: 'automatic' }],
  ])('%s', (_, entry, actor) => {
    expect(auditActor(entry, names)).toEqual(actor);
  });

  it('falls back to ids when the roster could not be read', () => {
    expect(auditActor({ actor_account_id: 'acct-ana-0001' }, memberNameMap(null))).toEqual({ kind: 'account', text: 'acct-ana' });
  });
});

describe('record type and action labels', () => {
  const en = translatorFor('en');
  const es = translatorFor('es');

  it('hold 53 record types with distinct entity types and table names', () => {
    expect(AUDIT_ENTITY_TYPES).toHaveLength(53);
    expect(new Set(AUDIT_ENTITY_TYPES.map((r) => r.entityType)).size).toBe(53);
    expect(new Set(AUDIT_ENTITY_TYPES.map((r) => r.table)).size).toBe(53);
  });

  it.each([
    // value, English, Spanish
    ['patient', 'Patient', 'Paciente'],
    ['patients', 'Patient', 'Paciente'],
    ['staff', 'Member', 'Miembro'],
    ['inventory_lot', 'Batch', 'Lote'],
    ['inventory_lots', 'Batch', 'Lote'],
    ['patient_recare', 'Recall', 'Revisión periódica'],
    ['practice_profile', 'Clinic profile', 'Perfil de la clínica'],
    ['dental_conditions', 'Dental finding', 'Hallazgo dental'],
    ['appointment_materials_planned', 'Planned material', 'Material previsto'],
    ['org_device_keys', 'Device key', 'Clave del dispositivo'],
    // Not in the table: shown exactly as stored.
    ['x_ray_order', 'x_ray_order', 'x_ray_order'],
    ['Patients', 'Patients', 'Patients'],
  ])('%s reads %j and %j', (value, english, spanish) => {
    expect(auditEntityLabel(en, value)).toBe(english);
    expect(auditEntityLabel(es, value)).toBe(spanish);
  });

  it('finds a table name and its entity type on the same row', () => {
    for (const row of AUDIT_ENTITY_TYPES) {
      expect(findAuditEntityType(row.table)).toBe(row);
      expect(findAuditEntityType(row.entityType)).toBe(row);
    }
  });

  it('falls back to the English label when the language has no text for the key', () => {
    const bare = (_key: string, fallback?: string) => fallback ?? _key;
    expect(auditEntityLabel(bare, 'calendar_sync_links')).toBe('Calendar link');
    expect(auditActionLabel(bare, 'reserve_material')).toBe('Material reserved');
  });

  it.each([
    ['mutate', 'Created or changed', 'Creado o modificado'],
    ['delete', 'Deleted', 'Eliminado'],
    ['sync_lww_discarded', 'Edit replaced by a newer one while syncing', 'Edición reemplazada por una más reciente al sincronizar'],
    ['archive', 'archive', 'archive'],
  ])('action %s reads %j and %j', (action, english, spanish) => {
    expect(auditActionLabel(en, action)).toBe(english);
    expect(auditActionLabel(es, action)).toBe(spanish);
  });
});

describe('the time of a row', () => {
  it.each([
    ['2026-01-02T03:04:05.120+00:00', '2026-01-02 03:04:05'],
    ['2026-01-02T03:04:05+00:00', '2026-01-02 03:04:05'],
    ['2026-01-02 03:04:05', '2026-01-02 03:04:05'],
  ])('%s shows as %s', (stored, shown) => {
    expect(auditTime(stored)).toBe(shown);
  });
});
