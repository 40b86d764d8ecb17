// @vitest-environment jsdom
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn(), openExternal: vi.fn() }));

import { invoke } from '../lib/bridge';
import { setActiveLanguage } from '../i18n/language';
import { Root } from './Root';

const invokeMock = vi.mocked(invoke);

function core(answers: Record<string, unknown>) {
  invokeMock.mockImplementation(async (command: string) => {
    if (!(command in answers)) throw `Command ${command} not found`;
    const answer = answers[command];
    if (answer instanceof Error) throw answer.message;
    return answer;
  });
}

beforeEach(() => {
  localStorage.clear();
  localStorage.setItem('language', 'en');
  setActiveLanguage('en');
  invokeMock.mockReset();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});
afterEach(() => cleanup());

describe('start-up', () => {
  it('shows only the failure screen when the core could not start', async () => {
    core({ get_startup_error: 'Database initialization timed out after 60 seconds.', is_setup_complete: true, get_my_permissions: null });
    render(<Root />);
    expect(await screen.findByText('Talvenora failed to start')).toBeTruthy();
    expect(screen.getByText('Database initialization timed out after 60 seconds.')).toBeTruthy();
    expect(screen.queryByRole('complementary', { name: 'Main navigation' })).toBeNull();
  });

  it('shows the layout with the practice name once set-up is known, and loads branding', async () => {
    core({
      get_startup_error: null,
      is_setup_complete: true,
      get_branding: { practice_name: '  Clínica Norte ', primary_color: '#0d9488' },
      get_my_permissions: null,
    });
    window.history.pushState({}, '', '/');
    render(<Root />);
    expect(await screen.findByRole('complementary', { name: 'Main navigation' })).toBeTruthy();
    await waitFor(() => expect(screen.getByText('Clínica Norte')).toBeTruthy());
    expect(screen.getByText('Skip to main content').getAttribute('href')).toBe('#main-content');
    expect(document.getElementById('main-content')).toBeTruthy();
  });

  it('counts a failed set-up check as incomplete and still reaches the layout without a session', async () => {
    core({ get_startup_error: null, get_my_permissions: null });
    render(<Root />);
    expect(await screen.findByRole('complementary', { name: 'Main navigation' })).toBeTruthy();
    expect(screen.getByText('My Practice')).toBeTruthy();
    expect(invokeMock).not.toHaveBeenCalledWith('get_branding', expect.anything());
  });

  it.each(['/staff', '/users', '/no/such/page', '/login'])('sends %s somewhere that exists', async (path) => {
    core({ get_startup_error: null, is_setup_complete: true, get_branding: null, get_my_permissions: null });
    window.history.pushState({}, '', path);
    render(<Root />);
    await screen.findByRole('complementary', { name: 'Main navigation' });
    await waitFor(() => expect(window.location.pathname).toBe('/'));
  });
});
