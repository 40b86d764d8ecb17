// Everyone in the practice in one list: the local staff roster, the local
// logins and the cloud organization's members, merged per person; and the
// rules that decide what the viewer may do to whom.

import { errorCode } from '../../lib/commandError';
import { errorText } from '../../lib/errorText';

export type StaffRow = {
  id: string;
  first_name: string;
  last_name: string;
  email?: string | null;
  phone?: string | null;
  role?: string | null;
  specialty?: string | null;
  license_number?: string | null;
  hire_date?: string | null;
  hourly_rate?: number | null;
  notes?: string | null;
  is_active?: number | null;
};

export type Login = {
  id: string;
  username?: string | null;
  email?: string | null;
  role?: string | null;
  staff_id?: string | null;
  is_active?: boolean | null;
};

export type OrgRole = 'owner' | 'admin' | 'member' | 'readonly';

export type CloudMember = {
  userId: string;
  role: string;
  user?: { email?: string | null; firstName?: string | null; lastName?: string | null } | null;
  // Some service answers carry the account's fields beside the role.
  email?: string | null;
  firstName?: string | null;
  lastName?: string | null;
};

export type Person = {
  key: string;
  staff?: StaffRow;
  login?: Login;
  member?: CloudMember;
  name: string;
  email: string;
  phone: string;
  active: boolean;
};

export { POSITIONS, positionLabel } from '../../lib/assignable';
export const ASSIGNABLE_ORG_ROLES: readonly OrgRole[] = ['admin', 'member', 'readonly'];

/** E-mail as compared: trimmed and lower-cased. */
export function emailKey(value: string | null | undefined): string {
  return (value ?? '').trim().toLowerCase();
}

export function memberEmail(member: CloudMember): string {
  return (member.user?.email ?? member.email ?? '').trim();
}

function memberName(member: CloudMember): string {
  const first = member.user?.firstName ?? member.firstName ?? '';
  const last = member.user?.lastName ?? member.lastName ?? '';
  return `${first ?? ''} ${last ?? ''}`.trim();
}

function personName(staff?: StaffRow, login?: Login, member?: CloudMember): string {
  const staffName = staff ? `${staff.first_name ?? ''} ${staff.last_name ?? ''}`.trim() : '';
  if (staffName) return staffName;
  const fromMember = member ? memberName(member) : '';
  if (fromMember) return fromMember;
  const username = login?.username?.trim();
  if (username) return username;
  for (const e of [staff?.email, login?.email, member ? memberEmail(member) : '']) {
    if (e && e.trim()) return e.trim();
  }
  return '';
}

/** The cloud members with the signed-in person added when the list lacks
 *  them (by account id or e-mail): with no organization linked the list is
 *  empty, yet the practitioner working alone is one of the practice's people
 *  and owns their personal workspace. */
export function withSignedInPerson(
  members: readonly CloudMember[],
  self: { id: string; email: string; firstName: string | null; lastName: string | null } | null,
): CloudMember[] {
  if (!self) return [...members];
  const email = emailKey(self.email);
  const listed = members.some((m) => m.userId === self.id || (email !== '' && emailKey(memberEmail(m)) === email));
  if (listed) return [...members];
  return [...members, { userId: self.id, role: 'owner', user: { email: self.email, firstName: self.firstName, lastName: self.lastName } }];
}

/** The roster in merge order: staff rows, then logins of no staff row, then
 *  cloud members whom neither matched by e-mail. */
export function mergePeople(staff: readonly StaffRow[], logins: readonly Login[], members: readonly CloudMember[]): Person[] {
  const byEmail = new Map<string, CloudMember>();
  for (const m of members) {
    const key = emailKey(memberEmail(m));
    if (key && !byEmail.has(key)) byEmail.set(key, m);
  }
  const memberFor = (...emails: (string | null | undefined)[]) => {
    for (const e of emails) {
      const key = emailKey(e);
      if (key && byEmail.has(key)) return byEmail.get(key);
    }
    return undefined;
  };
  const matchedEmails = new Set<string>();
  const noteMatch = (m: CloudMember | undefined) => {
    if (m) matchedEmails.add(emailKey(memberEmail(m)));
  };
  const attachedLogins = new Set<string>();
  const people: Person[] = [];

  for (const s of staff) {
    const login = logins.find((l) => l.staff_id && l.staff_id === s.id);
    if (login) attachedLogins.add(login.id);
    const member = memberFor(s.email, login?.email);
    noteMatch(member);
    people.push({
      key: `staff:${s.id}`,
      staff: s,
      login,
      member,
      name: personName(s, login, member),
      email: (s.email && s.email.trim()) || login?.email?.trim() || '',
      phone: s.phone ?? '',
      active: s.is_active !== 0 && (!login || login.is_active !== false),
    });
  }
  for (const l of logins) {
    if (attachedLogins.has(l.id)) continue;
    const member = memberFor(l.email);
    noteMatch(member);
    people.push({
      key: `login:${l.id}`,
      login: l,
      member,
      name: personName(undefined, l, member),
      email: l.email?.trim() ?? '',
      phone: '',
      active: l.is_active !== false,
    });
  }
  for (const m of members) {
    const key = emailKey(memberEmail(m));
    if (key && matchedEmails.has(key)) continue;
    people.push({
      key: `member:${m.userId}`,
      member: m,
      name: personName(undefined, undefined, m),
      email: memberEmail(m),
      phone: '',
      active: true,
    });
  }
  return people;
}

/** The owner's row(s) first, the rest in merge order. */
export function ownersFirst(people: readonly Person[]): Person[] {
  return [...people.filter((p) => p.member?.role === 'owner'), ...people.filter((p) => p.member?.role !== 'owner')];
}

export function matchesSearch(person: Person, search: string): boolean {
  const q = search.trim().toLowerCase();
  if (!q) return true;
  return person.name.toLowerCase().includes(q) || person.email.toLowerCase().includes(q);
}

/** The organization roles the viewer may give this member, or null when the
 *  viewer may not act on them at all. */
export function assignableRoles(viewerRole: string | null | undefined, viewerId: string | null | undefined, member: CloudMember): OrgRole[] | null {
  if (member.role === 'owner') return null;
  if (viewerRole === 'owner') return member.userId === viewerId ? null : [...ASSIGNABLE_ORG_ROLES];
  if (viewerRole !== 'admin') return null;
  if (viewerId && member.userId === viewerId) return [...ASSIGNABLE_ORG_ROLES];
  if (member.role === 'admin') return null;
  return ['member', 'readonly'];
}

export const ORG_NAME_MAX = 255;

/** The key of the message under the name input, "unchanged", or null when the
 *  name may be saved. */
export function checkOrgName(name: string, current: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'organization.nameRequired';
  if (trimmed.length < 2) return 'organization.nameTooShort';
  if (trimmed.length > ORG_NAME_MAX) return 'organization.nameTooLong';
  if (trimmed === current) return 'unchanged';
  return null;
}

/** The explanation of each refusal of a revocation after a removal, by its code. */
const REVOCATION_REFUSALS: Readonly<Record<string, string>> = {
  ONLY_DEVICE_HOSTING_SYNC_CAN_5: 'organization.memberDevicesNotRevokedNotHost',
  COMPUTER_NO_SECURITY_KEY_YET: 'organization.memberDevicesNotRevokedNoKey',
  ONLY_OWNER_ADMINISTRATOR_PRACTICE_CAN: 'organization.memberDevicesNotRevokedNotAdmin',
  TALVENORA_COULD_NOT_CONFIRM_OWNER: 'organization.memberDevicesNotRevokedNotAdmin',
};

/** The explanation of a failed device revocation after a removal: by the
 *  refusal's code, or the refusal's own words for any other. */
export function revocationFailure(failure: unknown): { key: string; reason?: string } {
  const code = errorCode(failure);
  if (Object.prototype.hasOwnProperty.call(REVOCATION_REFUSALS, code)) return { key: REVOCATION_REFUSALS[code] };
  return { key: 'organization.memberDevicesNotRevokedOther', reason: errorText(failure).trim().replace(/\.+$/, '') };
}

/** The local refusal of an invitation address, or null to send it. */
export function checkInvitationEmail(email: string, ownEmail: string | null | undefined): string | null {
  const e = email.trim().toLowerCase();
  if (e === '') return 'organization.emailRequired';
  if (ownEmail && e === ownEmail.trim().toLowerCase()) return 'organization.cannotInviteSelf';
  return null;
}

/** The dictionary key for a refused invitation whose text the page knows. */
export function invitationFailureKey(text: string): string | null {
  if (text.includes('already a member')) return 'organization.alreadyMember';
  if (text.includes('already been sent')) return 'organization.alreadyInvited';
  return null;
}

export type StaffFormValues = {
  first_name: string;
  last_name: string;
  email: string;
  phone: string;
  role: string;
  specialty: string;
  license_number: string;
  hire_date: string;
  hourly_rate: string;
  notes: string;
};

/** The editor's first values: the staff row's, else split from the person. */
export function staffFormFor(person: Person | null): StaffFormValues {
  const s = person?.staff;
  if (s) {
    return {
      first_name: s.first_name ?? '',
      last_name: s.last_name ?? '',
      email: s.email ?? '',
      phone: s.phone ?? '',
      role: s.role || 'assistant',
      specialty: s.specialty || 'general',
      license_number: s.license_number ?? '',
      hire_date: s.hire_date ?? '',
      hourly_rate: typeof s.hourly_rate === 'number' ? String(s.hourly_rate) : '',
      notes: s.notes ?? '',
    };
  }
  const words = (person?.name ?? '').trim().split(/\s+/).filter(Boolean);
  return {
    first_name: words[0] ?? '',
    last_name: words.slice(1).join(' '),
    email: person?.email ?? '',
    phone: person?.phone ?? '',
    role: 'assistant',
    specialty: 'general',
    license_number: '',
    hire_date: '',
    hourly_rate: '',
    notes: '',
  };
}

const nullIfEmpty = (v: string | null | undefined) => (v === null || v === undefined || v.trim() === '' ? null : v);

/** The staff record values of the editor, each empty value as null. */
export function staffValues(form: StaffFormValues): Record<string, unknown> {
  const rate = form.hourly_rate.trim();
  let hourly: number | null = null;
  if (rate !== '') {
    const n = Number(rate);
    hourly = Number.isFinite(n) ? n : 0;
  }
  return {
    first_name: form.first_name,
    last_name: form.last_name,
    email: nullIfEmpty(form.email),
    phone: nullIfEmpty(form.phone),
    role: nullIfEmpty(form.role),
    specialty: form.specialty === 'general' ? null : nullIfEmpty(form.specialty),
    license_number: nullIfEmpty(form.license_number),
    hire_date: nullIfEmpty(form.hire_date),
    hourly_rate: hourly,
    notes: nullIfEmpty(form.notes),
  };
}

/** A stored staff row's values, normalised as the editor's are. */
export function staffRowValues(row: StaffRow): Record<string, unknown> {
  return {
    first_name: row.first_name,
    last_name: row.last_name,
    email: nullIfEmpty(row.email),
    phone: nullIfEmpty(row.phone),
    role: nullIfEmpty(row.role),
    specialty: row.specialty === 'general' ? null : nullIfEmpty(row.specialty),
    license_number: nullIfEmpty(row.license_number),
    hire_date: nullIfEmpty(row.hire_date),
    hourly_rate: typeof row.hourly_rate === 'number' ? row.hourly_rate : null,
    notes: nullIfEmpty(row.notes),
  };
}
