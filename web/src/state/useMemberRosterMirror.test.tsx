// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(),
  invokeBytes: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn(() => () => {}),
  callsInFlight: vi.fn(() => 0),
  getVersion: vi.fn(),
}));

import { invoke } from '../lib/bridge';
import { CloudResponse } from '../lib/cloud';
import type { AuthFetch } from '../lib/cloudOrganizations';
import type { Contact } from './chatModel';
import { useChatContacts } from './useChatContacts';
import { ROSTER_MIRRORED_EVENT, refreshRosterMirror } from './useMemberRosterMirror';

const invokeMock = vi.mocked(invoke);

const cloudMember = (id: string, firstName: string) => ({ userId: id, firstName, email: `${id}@example.test`, role: 'member' });
const rosterFetch = (members: unknown[]): AuthFetch =>
  async () => new CloudResponse(200, JSON.stringify({ success: true, data: { members, total: members.length, totalPages: 1 } }));

afterEach(() => {
  cleanup();
  invokeMock.mockReset();
});

describe('refreshRosterMirror', () => {
  it('tells the window once per roster mirrored, and the chat contacts follow it', async () => {
    let mirror: unknown[] = [{ qf_user_id: 'u-old', display_name: 'Old Member', email: 'u-old@example.test' }];
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'org_member_mirror_list') return mirror;
      if (command === 'org_member_mirror_set') {
        mirror = (args?.members ?? []) as unknown[];
        return null;
      }
      return null;
    });
    let contacts: Contact[] = [];
    function Probe() {
      contacts = useChatContacts('me');
      return null;
    }
    render(<Probe />);
    await act(async () => {});
    expect(contacts.map((c) => c.userId)).toContain('u-old');

    const told: string[] = [];
    const tell = (e: Event) => told.push(e.type);
    window.addEventListener(ROSTER_MIRRORED_EVENT, tell);
    window.addEventListener('talvenora:chat-members', tell);
    try {
      const listsBefore = invokeMock.mock.calls.filter(([command]) => command === 'org_member_mirror_list').length;
      await act(async () => {
        await refreshRosterMirror(rosterFetch([cloudMember('u-new', 'New')]), 'org1');
      });
      expect(told).toEqual([ROSTER_MIRRORED_EVENT]);
      // The contacts read the mirror again once, for the one event.
      const listsAfter = invokeMock.mock.calls.filter(([command]) => command === 'org_member_mirror_list').length;
      expect(listsAfter - listsBefore).toBe(1);
      expect(contacts.map((c) => c.userId)).toContain('u-new');
      expect(contacts.map((c) => c.userId)).not.toContain('u-old');
    } finally {
      window.removeEventListener(ROSTER_MIRRORED_EVENT, tell);
      window.removeEventListener('talvenora:chat-members', tell);
    }
  });

  it('tells nothing when the cloud returned no members', async () => {
    invokeMock.mockResolvedValue(null);
    const told = vi.fn();
    window.addEventListener(ROSTER_MIRRORED_EVENT, told);
    try {
      expect(await refreshRosterMirror(rosterFetch([]), 'org1')).toBe(0);
      expect(told).not.toHaveBeenCalled();
      expect(invokeMock).not.toHaveBeenCalledWith('org_member_mirror_set', expect.anything());
    } finally {
      window.removeEventListener(ROSTER_MIRRORED_EVENT, told);
    }
  });
});
