// The account's notifications at the maker's cloud service, read and marked
// through the signed-in session's own request.

import type { CloudRequestInit, CloudResponse } from './cloud';
import type { RemoteNotification } from './notifications';

export type AuthFetch = (url: string, init?: CloudRequestInit) => Promise<CloudResponse>;

/** A failed call: every reply that is not a success with data carries its status. */
export class AccountNotificationError extends Error {
  readonly status: number;
  constructor(op: string, status: number) {
    super(`${op} failed (HTTP ${status})`);
    this.name = 'AccountNotificationError';
    this.status = status;
  }
}

async function data(authFetch: AuthFetch, op: string, path: string, method = 'GET', dataRequired = true): Promise<unknown> {
  const response = await authFetch(path, { method });
  const body = response.json() as { success?: unknown; data?: unknown } | null;
  if (!response.ok || !body || body.success !== true) throw new AccountNotificationError(op, response.status);
  if (dataRequired && (body.data === undefined || body.data === null)) throw new AccountNotificationError(op, response.status);
  return body.data;
}

function asNotification(value: unknown): RemoteNotification | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string') return null;
  return {
    id: v.id,
    type: typeof v.type === 'string' ? v.type : undefined,
    title: typeof v.title === 'string' ? v.title : '',
    body: typeof v.body === 'string' ? v.body : '',
    createdAt: typeof v.createdAt === 'string' ? v.createdAt : '',
    readAt: typeof v.readAt === 'string' ? v.readAt : null,
    metadata: v.metadata,
  };
}

export async function listAccountNotifications(authFetch: AuthFetch, limit?: number): Promise<RemoteNotification[]> {
  const path = limit ? `/notifications?limit=${limit}` : '/notifications';
  const list = await data(authFetch, 'listNotifications', path);
  if (!Array.isArray(list)) throw new AccountNotificationError('listNotifications', 200);
  return list.map(asNotification).filter((n): n is RemoteNotification => n !== null);
}

export async function accountUnreadCount(authFetch: AuthFetch): Promise<number> {
  const value = (await data(authFetch, 'unreadCount', '/notifications/unread-count')) as { count?: unknown };
  const count = Number(value?.count);
  if (!Number.isFinite(count)) throw new AccountNotificationError('unreadCount', 200);
  return Math.max(0, Math.floor(count));
}

export async function markAccountNotificationRead(authFetch: AuthFetch, id: string): Promise<void> {
  await data(authFetch, 'markRead', `/notifications/${encodeURIComponent(id)}/read`, 'POST', false);
}

export async function dismissAccountNotification(authFetch: AuthFetch, id: string): Promise<void> {
  await data(authFetch, 'dismiss', `/notifications/${encodeURIComponent(id)}/dismiss`, 'POST', false);
}
