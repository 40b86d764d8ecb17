// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n/lookup';
import { ORGS_OPENED_KEY, personalWorkLeftBehind, personalWorkText } from './personalWork';

describe('the work left in the personal workspace, in words', () => {
  it.each([
    ['en', { patients: 3, appointments: 1, records: 2 }, '3 patients, 1 appointment and 2 clinical records'],
    ['en', { patients: 1, appointments: 0, records: 0 }, '1 patient'],
    ['en', { patients: 0, appointments: 4, records: 1 }, '4 appointments and 1 clinical record'],
    ['es', { patients: 3, appointments: 1, records: 2 }, '3 pacientes, 1 cita y 2 registros clínicos'],
    ['es', { patients: 0, appointments: 2, records: 0 }, '2 citas'],
  ] as const)('%s: %o reads "%s"', (language, work, text) => {
    expect(personalWorkText(translatorFor(language), work)).toBe(text);
  });
});

describe('the work left in the personal workspace, counted', () => {
  beforeEach(() => localStorage.clear());

  /** A core holding the given counts for the open database; every command asked is noted. */
  function core(open: { organization_id: string | null }, counts: Record<string, unknown>) {
    const asked: string[] = [];
    const call = async <T,>(command: string): Promise<T> => {
      asked.push(command);
      if (command === 'get_current_database_info') return open as T;
      if (command in counts) return counts[command] as T;
      throw new Error(`unexpected command ${command}`);
    };
    return { asked, call };
  }
  const counts = (patients: unknown, appointments: unknown, records: unknown) => ({
    get_patients_count: patients,
    get_appointments_count: appointments,
    get_records_count: records,
  });

  it.each([
    ['every kind', counts(3, 1, 2), { patients: 3, appointments: 1, records: 2 }],
    ['records alone', counts(0, 0, 4), { patients: 0, appointments: 0, records: 4 }],
    ['nothing', counts(0, 0, 0), null],
    ['answers that are no counts', counts(-1, 2.5, '7'), null],
  ] as const)('%s', async (_, held, expected) => {
    const { asked, call } = core({ organization_id: null }, held);
    expect(await personalWorkLeftBehind('org-1', call)).toEqual(expected);
    // Nothing is read whole to be counted.
    expect(asked).not.toContain('get_records');
    expect(asked).toContain('get_records_count');
  });

  it('asks nothing more when another organization is open or this one was opened before', async () => {
    const other = core({ organization_id: 'org-2' }, counts(5, 5, 5));
    expect(await personalWorkLeftBehind('org-1', other.call)).toBeNull();
    expect(other.asked).toEqual(['get_current_database_info']);

    localStorage.setItem(ORGS_OPENED_KEY, JSON.stringify(['org-1']));
    const before = core({ organization_id: null }, counts(5, 5, 5));
    expect(await personalWorkLeftBehind('org-1', before.call)).toBeNull();
    expect(before.asked).toEqual([]);
  });
});
