// The people who can be given work in this practice: one source for every
// picker that assigns an appointment, a follow-up or filters by member.
//
// The signed-in person always belongs to their own practice. With no
// organization linked (or before its member list has reached this computer)
// no list holds them, yet the practitioner working alone books with
// themself; once the organization's member list holds them, that entry rules.

import type { Translate } from '../i18n/lookup';

/** The signed-in account as the pickers need it. */
export type SignedInPerson = { id: string; email: string; firstName: string | null; lastName: string | null };

/** A local login (`get_users`). */
export type LocalUser = { id: string; username: string };
/** A member of the linked organization as mirrored on this computer. */
export type MirroredMember = { qf_user_id: string; display_name?: string | null; email?: string | null; last_synced_at?: string | null };
/** Someone an appointment can be assigned to, by account or login id. */
export type Member = { id: string; name: string; local: boolean };

/** A row of the practice's staff roster (`get_staff_members`). */
export type RosterRow = { id: string; first_name: string; last_name: string; role?: string | null; email?: string | null; is_active?: number | null };
/** Someone a follow-up can be assigned to: a roster row, or the signed-in
 *  person who has none yet (`id` is then `SELF_WITHOUT_ROW`). */
export type StaffChoice = { id: string; name: string; role: string | null };

/** The choice that stands for the signed-in person until a roster row is made for them. */
export const SELF_WITHOUT_ROW = 'self:signed-in';

const emailKey = (value: string | null | undefined) => (value ?? '').trim().toLowerCase();

/** The signed-in person's name: first and last name, else the e-mail. */
export function signedInName(self: SignedInPerson): string {
  return `${self.firstName ?? ''} ${self.lastName ?? ''}`.trim() || self.email.trim();
}

/** The signed-in account in the pickers' shape, or null when nobody is signed in. */
export function signedInPerson(user: { id: string; email: string; firstName?: string | null; lastName?: string | null } | null | undefined): SignedInPerson | null {
  return user ? { id: user.id, email: user.email, firstName: user.firstName ?? null, lastName: user.lastName ?? null } : null;
}

/** Members an appointment can go to: the local logins, then every mirrored
 *  member not already listed, then the signed-in person when neither list
 *  holds them (by account id or e-mail). */
export function assignableMembers(users: readonly LocalUser[], mirror: readonly MirroredMember[], self?: SignedInPerson | null): Member[] {
  const out: Member[] = users.map((u) => ({ id: u.id, name: u.username, local: true }));
  const seen = new Set(out.map((m) => m.id));
  for (const m of mirror) {
    if (seen.has(m.qf_user_id)) continue;
    seen.add(m.qf_user_id);
    out.push({ id: m.qf_user_id, name: m.display_name || m.email || '', local: false });
  }
  const selfEmail = emailKey(self?.email);
  const mirrored = selfEmail !== '' && mirror.some((m) => emailKey(m.email) === selfEmail);
  if (self && !seen.has(self.id) && !mirrored) out.push({ id: self.id, name: signedInName(self), local: false });
  return out;
}

/** Staff a follow-up can go to: the active roster rows, then the signed-in
 *  person when no active row carries their e-mail (the tie between a roster
 *  row and an account). */
export function assignableStaff(roster: readonly RosterRow[], self?: SignedInPerson | null): StaffChoice[] {
  const active = roster.filter((r) => r.is_active !== 0);
  const out: StaffChoice[] = active.map((r) => ({ id: r.id, name: `${r.first_name ?? ''} ${r.last_name ?? ''}`.trim() || (r.email ?? '').trim(), role: r.role ?? null }));
  if (self && emailKey(self.email) !== '' && !ownRosterRow(active, self)) {
    out.push({ id: SELF_WITHOUT_ROW, name: signedInName(self), role: null });
  }
  return out;
}

/** The active roster row tied to the signed-in person by e-mail, if any. */
export function ownRosterRow<R extends RosterRow>(roster: readonly R[], self: SignedInPerson): R | undefined {
  const email = emailKey(self.email);
  return email === '' ? undefined : roster.find((r) => r.is_active !== 0 && emailKey(r.email) === email);
}

/** The roster row made for the signed-in person when a follow-up is first
 *  assigned to them: named after the account and tied to it by e-mail. */
export function rosterRowForSelf(self: SignedInPerson): { first_name: string; last_name: string; email: string; role: string } {
  const first = (self.firstName ?? '').trim();
  const last = (self.lastName ?? '').trim();
  return { first_name: first || self.email.trim(), last_name: last, email: self.email.trim(), role: 'doctor' };
}

/** The positions a roster row may hold. */
export const POSITIONS = ['doctor', 'nurse', 'assistant', 'receptionist', 'technician', 'therapist', 'admin'] as const;

function capitalize(text: string): string {
  return text ? text.charAt(0).toUpperCase() + text.slice(1) : text;
}

/** "Doctor" for doctor; a position outside the list shows as stored. */
export function positionLabel(t: Translate, position: string | null | undefined): string {
  const p = (position ?? '').trim();
  if (!(POSITIONS as readonly string[]).includes(p.toLowerCase())) return p;
  const key = `staff.role${capitalize(p.toLowerCase())}`;
  return t(key, capitalize(p));
}
