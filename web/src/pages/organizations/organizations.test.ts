import { describe, expect, it } from 'vitest';
import { changedFields } from '../../components/changedFields';
import { translatorFor } from '../../i18n/lookup';
import { CommandError } from '../../lib/commandError';
import {
  assignableRoles,
  checkInvitationEmail,
  checkOrgName,
  invitationFailureKey,
  mergePeople,
  withSignedInPerson,
  ownersFirst,
  positionLabel,
  revocationFailure,
  staffFormFor,
  staffRowValues,
  staffValues,
  type CloudMember,
  type Login,
  type StaffRow,
} from './roster';
import { createRoleInput, formForRole, hasAllPermissions, roleDisplayName, togglePermission, updateRoleInput, type Role } from './roles';

const t = translatorFor('en');

const staff = (id: string, first: string, last: string, email: string | null, extra: Partial<StaffRow> = {}): StaffRow => ({
  id,
  first_name: first,
  last_name: last,
  email,
  role: 'doctor',
  is_active: 1,
  ...extra,
});

describe('the roster merge', () => {
  it('merges a staff row and a cloud member whose e-mails differ only in case and blanks', () => {
    const people = mergePeople(
      [staff('s1', 'Ana', 'Ruiz', ' Ana.Ruiz@Example.com')],
      [],
      [{ userId: 'u1', role: 'member', email: 'ana.ruiz@example.com', firstName: 'Ana', lastName: 'R.' }],
    );
    expect(people).toHaveLength(1);
    expect(people[0]).toMatchObject({ key: 'staff:s1', name: 'Ana Ruiz', member: { userId: 'u1' } });
  });

  it('matches a member through the login of a staff row that has no e-mail', () => {
    const people = mergePeople(
      [staff('s1', 'Luis', 'Paz', null)],
      [{ id: 'l1', username: 'luis', email: 'luis@x.mx', role: 'doctor', staff_id: 's1', is_active: true }],
      [{ userId: 'u2', role: 'admin', user: { email: 'LUIS@x.mx', firstName: 'Luis', lastName: 'Paz' } }],
    );
    expect(people).toHaveLength(1);
    expect(people[0]).toMatchObject({ key: 'staff:s1', email: 'luis@x.mx', login: { id: 'l1' }, member: { userId: 'u2' } });
  });

  it('lists a login of no staff row and no member on its own row, and a member nobody matched last', () => {
    const logins: Login[] = [{ id: 'l9', username: 'front-desk', email: 'desk@x.mx', role: 'receptionist', is_active: false }];
    const members: CloudMember[] = [{ userId: 'u3', role: 'readonly', email: 'viewer@x.mx', firstName: '', lastName: '' }];
    const people = mergePeople([staff('s1', 'Ana', 'Ruiz', 'ana@x.mx', { is_active: 0 })], logins, members);
    expect(people.map((p) => [p.key, p.name, p.active])).toEqual([
      ['staff:s1', 'Ana Ruiz', false],
      ['login:l9', 'front-desk', false],
      ['member:u3', 'viewer@x.mx', true],
    ]);
  });

  it('counts a staff row inactive when its login is inactive', () => {
    const people = mergePeople(
      [staff('s1', 'Ana', 'Ruiz', 'ana@x.mx')],
      [{ id: 'l1', username: 'ana', email: 'ana@x.mx', role: 'doctor', staff_id: 's1', is_active: false }],
      [],
    );
    expect(people[0].active).toBe(false);
  });

  it('puts the owner first and keeps the merge order of the others', () => {
    const people = mergePeople(
      [staff('s1', 'Ana', 'Ruiz', 'ana@x.mx'), staff('s2', 'Bea', 'Sol', 'owner@x.mx')],
      [],
      [{ userId: 'o', role: 'owner', email: 'owner@x.mx' }],
    );
    expect(ownersFirst(people).map((p) => p.key)).toEqual(['staff:s2', 'staff:s1']);
  });
});

describe('who may act on whom', () => {
  const member = (userId: string, role: string): CloudMember => ({ userId, role, email: `${userId}@x.mx` });
  it.each([
    ['owner', 'me', member('other', 'admin'), ['admin', 'member', 'readonly']],
    ['owner', 'me', member('boss', 'owner'), null],
    ['admin', 'me', member('me', 'admin'), ['admin', 'member', 'readonly']],
    ['admin', 'me', member('other', 'admin'), null],
    ['admin', 'me', member('other', 'member'), ['member', 'readonly']],
    ['admin', 'me', member('other', 'readonly'), ['member', 'readonly']],
    ['member', 'me', member('other', 'readonly'), null],
    ['readonly', 'me', member('me', 'readonly'), null],
    [null, null, member('other', 'member'), null],
  ])('a viewer %s (%s) on %o may give %o', (role, id, target, expected) => {
    expect(assignableRoles(role, id, target)).toEqual(expected);
  });
});

describe('messages of the organizations page', () => {
  it('refuses inviting oneself whatever the case, and a blank address', () => {
    expect(checkInvitationEmail('  ME@Practice.MX ', 'me@practice.mx')).toBe('organization.cannotInviteSelf');
    expect(checkInvitationEmail('   ', 'me@practice.mx')).toBe('organization.emailRequired');
    expect(checkInvitationEmail('new@practice.mx', 'me@practice.mx')).toBeNull();
  });

  it('names refused invitations it recognises', () => {
    expect(invitationFailureKey('sendInvitation failed (HTTP 409 - CONFLICT: User is already a member)')).toBe('organization.alreadyMember');
    expect(invitationFailureKey('An invitation has already been sent to this email')).toBe('organization.alreadyInvited');
    expect(invitationFailureKey('Something else')).toBeNull();
  });

  it.each([
    ['   ', 'organization.nameRequired'],
    [' A ', 'organization.nameTooShort'],
    ['x'.repeat(256), 'organization.nameTooLong'],
    [' Clínica Sur ', 'unchanged'],
    ['Clínica Norte', null],
  ])('checks the organization name %j', (name, expected) => {
    expect(checkOrgName(name, 'Clínica Sur')).toBe(expected);
  });

  it.each([
    ['ONLY_DEVICE_HOSTING_SYNC_CAN_5', 'organization.memberDevicesNotRevokedNotHost'],
    ['COMPUTER_NO_SECURITY_KEY_YET', 'organization.memberDevicesNotRevokedNoKey'],
    ['ONLY_OWNER_ADMINISTRATOR_PRACTICE_CAN', 'organization.memberDevicesNotRevokedNotAdmin'],
    ['TALVENORA_COULD_NOT_CONFIRM_OWNER', 'organization.memberDevicesNotRevokedNotAdmin'],
  ])('explains a failed device revocation of code %s by its own words', (code, key) => {
    expect(revocationFailure(new CommandError({ code, text: 'any words' }, 'shown'))).toEqual({ key });
  });

  it('gives any other failed revocation its shown words, without trailing full stops', () => {
    // The sentence of the host-only refusal under another code is another refusal.
    const other = new CommandError(
      { code: 'REFUSED', text: "Only the device hosting sync can revoke a removed member's devices. Open this screen on the hosting device." },
      '  The relay is unreachable...  ',
    );
    expect(revocationFailure(other)).toEqual({ key: 'organization.memberDevicesNotRevokedOther', reason: 'The relay is unreachable' });
  });

  it('labels positions, and shows other positions as stored', () => {
    expect(positionLabel(t, 'admin')).toBe('Administrator');
    expect(positionLabel(t, 'Nurse')).toBe('Nurse');
    expect(positionLabel(t, 'Hygienist')).toBe('Hygienist');
  });
});

describe('the person editor values', () => {
  it('sends only what changed, with empty values as null and general as no specialty', () => {
    const row = staff('s1', 'Ana', 'Ruiz', 'ana@x.mx', { phone: null, specialty: null, notes: '', hourly_rate: 20 });
    const form = { ...staffFormFor({ key: 'staff:s1', staff: row, name: 'Ana Ruiz', email: 'ana@x.mx', phone: '', active: true }) };
    expect(form.specialty).toBe('general');
    expect(changedFields(staffRowValues(row), staffValues(form))).toEqual({});
    form.phone = '555';
    form.hourly_rate = 'abc';
    expect(changedFields(staffRowValues(row), staffValues(form))).toEqual({ phone: '555', hourly_rate: 0 });
  });

  it('splits a person without staff row into first and last name', () => {
    const form = staffFormFor({ key: 'member:u1', name: 'María José  López Ortega', email: 'mj@x.mx', phone: '', active: true });
    expect([form.first_name, form.last_name, form.role]).toEqual(['María', 'José López Ortega', 'assistant']);
  });
});

describe('access roles', () => {
  const role = (over: Partial<Role>): Role => ({ id: 'r', name: 'x', permissions: [], color: '#6B7280', is_system: false, ...over });

  it('lists a role named like a position by the position label', () => {
    expect(roleDisplayName(t, ' nurse ')).toBe('Nurse');
    expect(roleDisplayName(t, 'Hygienist')).toBe('Hygienist');
  });

  it('reads ["all"] as all permissions and nothing else', () => {
    expect(hasAllPermissions(role({ permissions: ['all'] }))).toBe(true);
    expect(hasAllPermissions(role({ permissions: ['all', 'patients:view'] }))).toBe(false);
    expect(hasAllPermissions(role({ permissions: ['patients:view'] }))).toBe(false);
  });

  it('sends null name and permissions for a system role, the whole form otherwise', () => {
    const system = role({ name: 'doctor', is_system: true, permissions: ['all'] });
    const form = { ...formForRole(system), description: '', color: '#ff0000' };
    expect(updateRoleInput(system, form)).toEqual({ name: null, description: null, permissions: null, color: '#ff0000' });
    const custom = role({ name: 'Hygienist' });
    expect(updateRoleInput(custom, { ...formForRole(custom), permissions: ['patients:view'] })).toEqual({
      name: 'Hygienist',
      description: null,
      permissions: ['patients:view'],
      color: '#6B7280',
    });
    expect(createRoleInput(formForRole(null))).toEqual({ name: '', description: '', permissions: [], color: '#6B7280' });
  });

  it('keeps permissions in the order they were clicked', () => {
    let list: string[] = [];
    for (const p of ['billing:view', 'patients:view', 'billing:view', 'reports:view']) list = togglePermission(list, p);
    expect(list).toEqual(['patients:view', 'reports:view']);
  });
});

describe('the signed-in person among the people', () => {
  const DANA = { id: 'c1', email: 'dana@clinic.mx', firstName: 'Dana', lastName: 'Ruiz' };
  const SAMPLE = { id: 's1', first_name: 'Dra. Paola', last_name: 'Ortiz', email: 'paola.ortiz@example.com' };

  it('lists them beside the sample staff when no organization is linked', () => {
    const people = mergePeople([SAMPLE], [], withSignedInPerson([], DANA));
    expect(people.map((p) => [p.name, p.email, p.member?.role ?? null])).toEqual([
      ['Dra. Paola Ortiz', 'paola.ortiz@example.com', null],
      ['Dana Ruiz', 'dana@clinic.mx', 'owner'],
    ]);
  });

  it('joins their own staff row by e-mail instead of listing them twice', () => {
    const people = mergePeople([{ ...SAMPLE, id: 's2', first_name: 'Dana', last_name: 'Ruiz', email: ' DANA@clinic.mx' }], [], withSignedInPerson([], DANA));
    expect(people).toHaveLength(1);
    expect(people[0].member?.userId).toBe('c1');
  });

  it.each([
    ['by account id', { userId: 'c1', role: 'admin', email: 'other@x' }],
    ['by e-mail', { userId: 'm2', role: 'member', email: 'Dana@Clinic.mx' }],
  ])('adds nobody when the members already hold them %s', (_name, member) => {
    expect(withSignedInPerson([member], DANA)).toEqual([member]);
  });
});
