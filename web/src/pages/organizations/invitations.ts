// The organization's invitations as the cloud service lists them.

import { platformErrorFrom } from '../../lib/cloud';
import type { AuthFetch } from '../../lib/cloudOrganizations';

export type Invitation = { id: string; email: string; role: string; status: string; expiresAt: string | null };

function toInvitation(raw: unknown): Invitation | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || typeof r.email !== 'string') return null;
  return {
    id: r.id,
    email: r.email,
    role: typeof r.role === 'string' ? r.role : 'member',
    status: typeof r.status === 'string' ? r.status : 'pending',
    expiresAt: typeof r.expiresAt === 'string' ? r.expiresAt : null,
  };
}

/** GET /organizations/{id}/invitations: the list, in `data.invitations` or
 *  as `data` itself. */
export async function listInvitations(authFetch: AuthFetch, orgId: string): Promise<Invitation[]> {
  const response = await authFetch(`/organizations/${encodeURIComponent(orgId)}/invitations`, { method: 'GET' });
  if (!response.ok) throw platformErrorFrom('listInvitations', response);
  const body = response.json() as { success?: unknown; data?: unknown } | null;
  if (!body || body.success !== true) throw new Error('listInvitations: malformed response (success=false on 2xx)');
  const data = body.data as { invitations?: unknown } | unknown[] | null;
  const list = Array.isArray(data) ? data : Array.isArray((data as { invitations?: unknown })?.invitations) ? ((data as { invitations: unknown[] }).invitations) : [];
  return list.map(toInvitation).filter((i): i is Invitation => i !== null);
}

/** The invitations still waiting for an answer. */
export function pendingInvitations(list: readonly Invitation[]): Invitation[] {
  return list.filter((i) => i.status === 'pending');
}
