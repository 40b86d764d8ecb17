import { describe, expect, it } from 'vitest';
import { assignableStaff, rosterRowForSelf, SELF_WITHOUT_ROW } from './assignable';

const DANA = { id: 'acct-1', email: 'Dana@Clinic.mx', firstName: 'Dana', lastName: 'Ruiz' };
const row = (id: string, first: string, email: string | null, is_active: number | null = 1) => ({ id, first_name: first, last_name: 'X', role: 'doctor', email, is_active });

describe('staff a follow-up can be assigned to', () => {
  it.each([
    ['a solo practice without a roster: only the signed-in person', [], [{ id: SELF_WITHOUT_ROW, name: 'Dana Ruiz', role: null }]],
    [
      'the sample roster, then the signed-in person',
      [row('s1', 'Olga', 'olga@x.mx'), row('s2', 'Ray', null)],
      [
        { id: 's1', name: 'Olga X', role: 'doctor' },
        { id: 's2', name: 'Ray X', role: 'doctor' },
        { id: SELF_WITHOUT_ROW, name: 'Dana Ruiz', role: null },
      ],
    ],
    ['their own row, matched by e-mail, stands for them', [row('s9', 'Dana', ' dana@clinic.mx ')], [{ id: 's9', name: 'Dana X', role: 'doctor' }]],
    [
      'an inactive row of theirs is left out and does not stand for them',
      [row('s9', 'Dana', 'dana@clinic.mx', 0)],
      [{ id: SELF_WITHOUT_ROW, name: 'Dana Ruiz', role: null }],
    ],
  ] as const)('%s', (_name, roster, expected) => {
    expect(assignableStaff(roster, DANA)).toEqual(expected);
  });

  it('offers nobody extra when no one is signed in', () => {
    expect(assignableStaff([row('s1', 'Olga', null)], null)).toEqual([{ id: 's1', name: 'Olga X', role: 'doctor' }]);
  });

  it('makes the roster row from the account, named by e-mail when the account has no name', () => {
    expect(rosterRowForSelf(DANA)).toEqual({ first_name: 'Dana', last_name: 'Ruiz', email: 'Dana@Clinic.mx', role: 'doctor' });
    expect(rosterRowForSelf({ ...DANA, firstName: null, lastName: '  ' })).toEqual({ first_name: 'Dana@Clinic.mx', last_name: '', email: 'Dana@Clinic.mx', role: 'doctor' });
  });
});
