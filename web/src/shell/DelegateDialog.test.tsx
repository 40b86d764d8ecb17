// @vitest-environment jsdom
// The dialog that hands a notice to another member lists whom it may go to.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../lib/bridge';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { DelegateDialog } from './NotificationCenter';

const invokeMock = vi.mocked(invoke);
let usersFail: boolean;

beforeEach(() => {
  setActiveLanguage('en');
  usersFail = true;
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string) => {
    if (command === 'get_users') {
      if (usersFail) throw 'The database is locked';
      return [
        { id: 'me', username: 'Me' },
        { id: 'u2', username: 'Dr. Ruiz' },
      ] as never;
    }
    if (command === 'org_member_mirror_list') throw 'No organization is open';
    throw `Command ${command} not found`;
  });
});
afterEach(cleanup);

const offered = () => screen.getAllByRole('option').map((o) => o.textContent);

describe('delegate dialog', () => {
  it('says the members could not be read instead of offering nobody, and offers them after a retry', async () => {
    render(
      <LanguageProvider>
        <DelegateDialog userId="me" onClose={() => {}} onConfirm={async () => {}} />
      </LanguageProvider>,
    );
    const retry = await screen.findByRole('button', { name: 'Retry' });
    expect(offered()).toEqual(['Select Member']);

    usersFail = false;
    await act(async () => fireEvent.click(retry));
    // Without the mirror the logins alone are offered, never oneself.
    expect(offered()).toEqual(['Select Member', 'Dr. Ruiz']);
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
  });
});
