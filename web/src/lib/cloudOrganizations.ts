// The cloud service's organization calls, each sent through the session's
// authenticated request.

import { PlatformError, jsonInit, platformErrorFrom, type CloudResponse } from './cloud';
import type { AuthFetchInit } from '../state/AuthProvider';

export type AuthFetch = (url: string, init?: AuthFetchInit) => Promise<CloudResponse>;

export type OrganizationRole = 'owner' | 'admin' | 'member' | 'readonly';

export type Organization = {
  id: string;
  name: string;
  slug: string;
  ownerId: string;
  businessName: string | null;
  role: string;
  memberCount: number | null;
  createdAt: string | null;
  updatedAt: string | null;
  nameUpdatedAt: string | null;
};

export type CloudMember = {
  userId: string;
  email: string;
  firstName?: string | null;
  lastName?: string | null;
  role: string;
  status?: string;
  joinedAt?: string;
  [field: string]: unknown;
};

export type Envelope<T> = { success: boolean; data: T };

const textOr = (value: unknown, fallback: string | null): string | null =>
  typeof value === 'string' ? value : fallback;

/** An organization of the service's list; null without a text id and name. */
export function toOrganization(raw: unknown): Organization | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || !r.id || typeof r.name !== 'string') return null;
  return {
    id: r.id,
    name: r.name,
    slug: textOr(r.slug, '') ?? '',
    ownerId: textOr(r.ownerId, '') ?? '',
    businessName: textOr(r.businessName, null) || null,
    role: textOr(r.role, 'member') ?? 'member',
    memberCount: typeof r.memberCount === 'number' ? r.memberCount : null,
    createdAt: textOr(r.createdAt, null),
    updatedAt: textOr(r.updatedAt, null),
    nameUpdatedAt: textOr(r.nameUpdatedAt, null),
  };
}

export function toOrganizationList(raw: unknown): Organization[] {
  if (!Array.isArray(raw)) return [];
  return raw.map(toOrganization).filter((o): o is Organization => o !== null);
}

/** The envelope of a call: 2xx with success, else the failure of that op. */
async function envelope<T>(op: string, response: CloudResponse): Promise<Envelope<T>> {
  if (!response.ok) throw platformErrorFrom(op, response);
  const body = response.json() as { success?: unknown; data?: unknown } | null;
  if (!body || body.success !== true) throw new Error(`${op}: malformed response (success=false on 2xx)`);
  return { success: true, data: body.data as T };
}

export const MEMBERS_PAGE_SIZE = 500;
export const MEMBERS_MAX_PAGES = 50;

/** Every member of the organization, read page by page. Refuses a list that
 *  came back shorter than the total the service announced. */
export async function listMembers(authFetch: AuthFetch, orgId: string): Promise<Envelope<{ members: CloudMember[]; total: number }>> {
  const members: CloudMember[] = [];
  let total = 0;
  for (let page = 1; page <= MEMBERS_MAX_PAGES; page += 1) {
    const response = await authFetch(
      `/organizations/${encodeURIComponent(orgId)}/members?limit=${MEMBERS_PAGE_SIZE}&page=${page}`,
      { method: 'GET' },
    );
    const { data } = await envelope<{ members?: unknown; total?: unknown; totalPages?: unknown }>('listMembers', response);
    const batch = Array.isArray(data?.members) ? (data.members as CloudMember[]) : [];
    if (typeof data?.total === 'number') total = data.total;
    members.push(...batch);
    if (batch.length === 0) break;
    if (typeof data?.totalPages === 'number' && page >= data.totalPages) break;
  }
  if (members.length < total) {
    throw new Error(
      `listMembers: received ${members.length} of ${total} members; refusing to replace the mirror with a partial list`,
    );
  }
  return { success: true, data: { members, total: Math.max(total, members.length) } };
}

export async function sendInvitation(authFetch: AuthFetch, orgId: string, email: string, role: string) {
  const response = await authFetch(`/organizations/${encodeURIComponent(orgId)}/invitations`, jsonInit('POST', { email, role }));
  const result = await envelope<{ invitation?: unknown }>('sendInvitation', response);
  return { success: true, data: result.data?.invitation ?? null };
}

export async function cancelInvitation(authFetch: AuthFetch, orgId: string, invitationId: string) {
  const response = await authFetch(
    `/organizations/${encodeURIComponent(orgId)}/invitations/${encodeURIComponent(invitationId)}`,
    { method: 'DELETE' },
  );
  return envelope<unknown>('cancelInvitation', response);
}

export async function updateMemberRole(authFetch: AuthFetch, orgId: string, userId: string, role: string) {
  const response = await authFetch(
    `/organizations/${encodeURIComponent(orgId)}/members/${encodeURIComponent(userId)}/role`,
    jsonInit('PUT', { role }),
  );
  const result = await envelope<{ member?: unknown }>('updateMemberRole', response);
  return { success: true, data: result.data?.member ?? null };
}

export async function removeMember(authFetch: AuthFetch, orgId: string, userId: string) {
  const response = await authFetch(`/organizations/${encodeURIComponent(orgId)}/members/${encodeURIComponent(userId)}`, {
    method: 'DELETE',
  });
  return envelope<unknown>('removeMember', response);
}

export async function leaveOrganization(authFetch: AuthFetch, orgId: string) {
  const response = await authFetch(`/organizations/${encodeURIComponent(orgId)}/leave`, { method: 'POST' });
  return envelope<unknown>('leaveOrganization', response);
}

/** The local mirror row of a cloud member. */
export function mirrorRowOf(member: CloudMember) {
  const name = [member.firstName ?? '', member.lastName ?? ''].join(' ').trim();
  return {
    qf_user_id: member.userId,
    email: member.email,
    display_name: name || member.email,
    role: member.role,
    status: 'active',
    sponsored: member.sponsored === true,
    is_vip: member.isVip === true,
  };
}

export { PlatformError };
