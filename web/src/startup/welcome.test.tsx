// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), commandNames: vi.fn(), listen: vi.fn(() => () => {}) }));

import { commandNames, invoke } from '../lib/bridge';
import { forgetKnownCommands } from '../lib/commands';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { WelcomeDialog, readGettingStarted } from './GettingStarted';

const invokeMock = vi.mocked(invoke);
const namesMock = vi.mocked(commandNames);
const STEP_COMMANDS = ['get_services', 'get_patients_count', 'get_appointments_count', 'get_staff_members'];

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  forgetKnownCommands();
  invokeMock.mockReset();
  namesMock.mockReset();
  invokeMock.mockImplementation(async (command: string) => (command === 'get_patients_count' ? 1 : command === 'get_appointments_count' ? 0 : []));
});
afterEach(cleanup);

function welcome() {
  return render(
    <LanguageProvider>
      <MemoryRouter>
        <WelcomeDialog open onClose={() => {}} name="Lucía" organizationName={null} />
      </MemoryRouter>
    </LanguageProvider>,
  );
}

describe('features whose commands this build lacks', () => {
  it('the checklist reads nothing and the welcome promises no steps until every step can be read', async () => {
    namesMock.mockResolvedValue(['get_patients_count', 'get_staff_members']);
    await expect(readGettingStarted()).resolves.toBeNull();
    welcome();
    await screen.findByRole('dialog', { name: 'Welcome, Lucía!' });
    await waitFor(() => expect(namesMock).toHaveBeenCalledTimes(1));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(screen.queryByText(/Each step unlocks the next/)).toBeNull();
    expect(screen.queryByText('Set up your practice')).toBeNull();
    expect(invokeMock).not.toHaveBeenCalled();
  });

  it('lists the steps once their commands exist', async () => {
    namesMock.mockResolvedValue(STEP_COMMANDS);
    welcome();
    await screen.findByText('Set up your practice');
    expect(screen.getByText('Here is the order to set your practice up in. Each step unlocks the next.')).toBeTruthy();
    // The organization's members are read too: someone who joined elsewhere completes the team step.
    expect(invokeMock.mock.calls.map((c) => c[0]).sort()).toEqual([...STEP_COMMANDS, 'org_member_mirror_list'].sort());
    // Whether there is any patient or appointment is asked, not how many: the count stops at one.
    const argsOf = (command: string) => invokeMock.mock.calls.find(([c]) => c === command)?.[1];
    expect(argsOf('get_patients_count')).toEqual({ atMost: 1 });
    expect(argsOf('get_appointments_count')).toEqual({ atMost: 1 });
  });

  it('readers asking at the same time share one set of reads, each with its own team check', async () => {
    namesMock.mockResolvedValue(STEP_COMMANDS);
    invokeMock.mockImplementation(async (command: string) =>
      command === 'get_staff_members' ? [{ email: 'lucia@example.com' }] : command === 'get_patients_count' ? 1 : [],
    );
    const [anyone, lucia] = await Promise.all([readGettingStarted(), readGettingStarted({ id: 'u1', email: 'Lucia@example.com' })]);
    expect(invokeMock.mock.calls.filter(([c]) => c === 'get_patients_count')).toHaveLength(1);
    expect(invokeMock).toHaveBeenCalledTimes(STEP_COMMANDS.length + 1);
    expect(anyone?.find((s) => s.id === 'team')?.done).toBe(true);
    expect(lucia?.find((s) => s.id === 'team')?.done).toBe(false);
    // Once answered, a later reader asks again.
    await readGettingStarted();
    expect(invokeMock.mock.calls.filter(([c]) => c === 'get_patients_count')).toHaveLength(2);
  });

  it('a core that cannot list its commands hides nothing', async () => {
    namesMock.mockRejectedValue('Network error: offline');
    const steps = await readGettingStarted();
    expect(steps?.map((s) => [s.id, s.done])).toEqual([
      ['services', false],
      ['patients', true],
      ['appointment', false],
      ['team', false],
    ]);
  });
});
