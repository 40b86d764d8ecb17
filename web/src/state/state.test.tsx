// @vitest-environment jsdom
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useEffect } from 'react';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));

import { invoke } from '../lib/bridge';
import { LanguageProvider, useLanguage } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { practiceCurrency, setPracticeCurrency } from '../i18n/money';
import { SessionContext, type SessionView } from './session';
import { SETUP_POLL_INTERVAL_MS, SETUP_POLL_LIMIT, SpecialtyProvider, useSpecialty } from './SpecialtyProvider';
import { AccessProvider, useAccess } from './AccessProvider';
import { BrandingProvider, useBranding } from './BrandingProvider';
import { ThemeProvider, useTheme } from './ThemeProvider';

const invokeMock = vi.mocked(invoke);

const session: SessionView = {
  user: { id: 'u1' },
  restoring: false,
  postLoginSetupRunning: false,
  organizationsLoadingFirstTime: false,
  needsOrganizationChoice: false,
  hasSeveralOrganizations: false,
  organizationId: 'org1',
  databaseGeneration: 1,
};

beforeEach(() => {
  localStorage.clear();
  invokeMock.mockReset();
  setActiveLanguage('en');
  setPracticeCurrency('USD');
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('access reads', () => {
  function renderAccess(userId: string) {
    const probe: { access: ReturnType<typeof useAccess> | null } = { access: null };
    function Probe() {
      probe.access = useAccess();
      return null;
    }
    const tree = (id: string) => (
      <SessionContext.Provider value={{ ...session, user: { id } }}>
        <AccessProvider>
          <Probe />
        </AccessProvider>
      </SessionContext.Provider>
    );
    const view = render(tree(userId));
    return { probe, signIn: (id: string) => view.rerender(tree(id)) };
  }

  it('keep the member signed in now when the read for the one before answers last', async () => {
    const answers: ((value: string[] | null) => void)[] = [];
    invokeMock.mockImplementation(() => new Promise((resolve) => answers.push(resolve as (v: string[] | null) => void)));
    const { probe, signIn } = renderAccess('u1');
    signIn('u2');
    await waitFor(() => expect(answers).toHaveLength(2));
    await act(async () => answers[1](['patients:view']));
    await act(async () => answers[0](['all']));
    expect(probe.access!.permissions).toEqual(['patients:view']);
    expect(probe.access!.canView('/billing')).toBe(false);
    expect(probe.access!.loading).toBe(false);
  });

  it('treat a failed read or a null answer as unrestricted', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invokeMock.mockImplementationOnce(async () => ['patients:view']);
    const { probe } = renderAccess('u1');
    await waitFor(() => expect(probe.access!.permissions).toEqual(['patients:view']));
    // A refresh settles only once its read runs, which act defers: it is
    // asked inside act and waited for outside.
    const refreshTo = async (answer: () => Promise<unknown>, expected: string[] | null) => {
      invokeMock.mockImplementationOnce(answer);
      await act(async () => void probe.access!.refresh());
      await waitFor(() => expect(probe.access!.permissions).toEqual(expected));
    };
    await refreshTo(async () => Promise.reject('no role'), null);
    await refreshTo(async () => ['patients:view'], ['patients:view']);
    await refreshTo(async () => null, null);
  });

  it('allow everything outside the provider', () => {
    let access: ReturnType<typeof useAccess> | null = null;
    function Probe() {
      access = useAccess();
      return null;
    }
    render(<Probe />);
    expect(access!.permissions).toBeNull();
    expect(access!.loading).toBe(false);
    expect(access!.canView('/billing')).toBe(true);
  });
});

describe('specialties', () => {
  function Probe({ onState }: { onState: (s: ReturnType<typeof useSpecialty>) => void }) {
    const state = useSpecialty();
    useEffect(() => {
      onState(state);
    });
    return null;
  }

  it('stop asking for the set-up flag after 40 failures', async () => {
    vi.useFakeTimers();
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'is_setup_complete') throw 'not ready';
      return null;
    });
    render(
      <SessionContext.Provider value={session}>
        <SpecialtyProvider>
          <Probe onState={() => {}} />
        </SpecialtyProvider>
      </SessionContext.Provider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(SETUP_POLL_INTERVAL_MS * (SETUP_POLL_LIMIT + 10));
    });
    const asked = invokeMock.mock.calls.filter(([c]) => c === 'is_setup_complete').length;
    expect(asked).toBe(SETUP_POLL_LIMIT);
  });

  it('lay the member specialties over the practice profile', async () => {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'is_setup_complete') return true;
      if (command === 'get_practice_profile') return { specialties: '["general"]', tooth_numbering: 'universal' };
      if (command === 'get_member_specialty') return { specialties: '["general","dental"]' };
      return null;
    });
    let latest: ReturnType<typeof useSpecialty> | null = null;
    render(
      <SessionContext.Provider value={session}>
        <SpecialtyProvider>
          <Probe onState={(s) => (latest = s)} />
        </SpecialtyProvider>
      </SessionContext.Provider>,
    );
    await waitFor(() => expect(latest!.hasSpecialty('dental')).toBe(true));
    expect(latest!.toothNumbering).toBe('universal');
    expect(latest!.hasMemberSpecialty).toBe(true);
  });

  it('ask for the member specialties without waiting for the practice profile', async () => {
    let answerProfile: (value: unknown) => void = () => {};
    invokeMock.mockImplementation((command: string) => {
      if (command === 'is_setup_complete') return Promise.resolve(true);
      if (command === 'get_practice_profile') return new Promise((resolve) => (answerProfile = resolve));
      if (command === 'get_member_specialty') return Promise.resolve({ specialties: '["dental"]' });
      return Promise.resolve(null);
    });
    let latest: ReturnType<typeof useSpecialty> | null = null;
    render(
      <SessionContext.Provider value={session}>
        <SpecialtyProvider>
          <Probe onState={(s) => (latest = s)} />
        </SpecialtyProvider>
      </SessionContext.Provider>,
    );
    await waitFor(() => expect(invokeMock.mock.calls.some(([c]) => c === 'get_member_specialty')).toBe(true));
    expect(latest!.hasMemberSpecialty).toBe(false);
    await act(async () => answerProfile({ specialties: '["general"]', tooth_numbering: 'universal' }));
    await waitFor(() => expect(latest!.hasSpecialty('dental')).toBe(true));
    expect(latest!.toothNumbering).toBe('universal');
  });

  it('load nothing while nobody is signed in', async () => {
    let latest: ReturnType<typeof useSpecialty> | null = null;
    render(
      <SpecialtyProvider>
        <Probe onState={(s) => (latest = s)} />
      </SpecialtyProvider>,
    );
    await act(async () => {});
    expect(latest!.specialties).toEqual([]);
    expect(invokeMock).not.toHaveBeenCalled();
  });
});

describe('branding', () => {
  it('fills missing fields, sets the practice currency and applies the colours', async () => {
    invokeMock.mockImplementation(async () => ({ practice_name: 'Clínica Sol', primary_color: '#ffffff', default_currency: 'mxn' }));
    let api: ReturnType<typeof useBranding> | null = null;
    function Probe() {
      api = useBranding();
      return null;
    }
    render(
      <BrandingProvider>
        <Probe />
      </BrandingProvider>,
    );
    await act(async () => api!.loadBranding());
    expect(api!.brandingLoaded).toBe(true);
    expect(api!.branding.text_color_mode).toBe('auto');
    expect(api!.branding.card_colors?.patients).toBe('#3b82f6');
    expect(practiceCurrency()).toBe('MXN');
    expect(document.documentElement.style.getPropertyValue('--color-primary-fg')).toBe('0 0 0');
    act(() => api!.previewColors({ primary_color: '#000000' }));
    expect(document.documentElement.style.getPropertyValue('--color-primary-500')).toBe('0 0 0');
    act(() => api!.resetPreview());
    expect(document.documentElement.style.getPropertyValue('--color-primary-500')).toBe('255 255 255');
  });

  it('keeps the defaults and stays unloaded when the read fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invokeMock.mockImplementation(async () => Promise.reject('database closed'));
    let api: ReturnType<typeof useBranding> | null = null;
    function Probe() {
      api = useBranding();
      return null;
    }
    render(
      <BrandingProvider>
        <Probe />
      </BrandingProvider>,
    );
    await act(async () => api!.loadBranding());
    expect(api!.brandingLoaded).toBe(false);
    expect(api!.branding.practice_name).toBe('My Practice');
  });

  it('counts as unloaded again when a later read fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invokeMock.mockImplementation(async () => ({ practice_name: 'Clínica Sol' }));
    let api: ReturnType<typeof useBranding> | null = null;
    function Probe() {
      api = useBranding();
      return null;
    }
    render(
      <BrandingProvider>
        <Probe />
      </BrandingProvider>,
    );
    await act(async () => api!.loadBranding());
    expect(api!.brandingLoaded).toBe(true);
    invokeMock.mockImplementation(async () => Promise.reject('database closed'));
    await act(async () => api!.loadBranding());
    expect(api!.brandingLoaded).toBe(false);
  });

  it('names itself when used outside its provider', () => {
    function Probe() {
      useBranding();
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useBranding must be used within a BrandingProvider');
  });
});

describe('language and theme', () => {
  it('keeps a stored English choice over the account preference, and seeds when nothing is stored', () => {
    let api: ReturnType<typeof useLanguage> | null = null;
    function Probe() {
      api = useLanguage();
      return <span>{api.t('nav.patients')}</span>;
    }
    localStorage.setItem('language', 'en');
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    act(() => api!.seedFromPreference('es'));
    expect(api!.language).toBe('en');
    localStorage.removeItem('language');
    act(() => api!.seedFromPreference('es'));
    expect(api!.language).toBe('es');
    expect(screen.getByText('Pacientes')).toBeTruthy();
    expect(document.documentElement.lang).toBe('es');
    act(() => api!.seedFromPreference('fr'));
    expect(api!.language).toBe('es');
  });

  it('stores an explicit choice and queues it for the account', () => {
    let api: ReturnType<typeof useLanguage> | null = null;
    function Probe() {
      api = useLanguage();
      return null;
    }
    render(
      <LanguageProvider>
        <Probe />
      </LanguageProvider>,
    );
    act(() => api!.setLanguage('es'));
    expect(localStorage.getItem('language')).toBe('es');
    expect(localStorage.getItem('language_push_pending')).toBe('es');
  });

  it('marks the root element dark for the dark theme', () => {
    let api: ReturnType<typeof useTheme> | null = null;
    function Probe() {
      api = useTheme();
      return null;
    }
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    act(() => api!.setTheme('dark'));
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    expect(localStorage.getItem('theme')).toBe('dark');
    act(() => api!.setTheme('light'));
    expect(document.documentElement.classList.contains('dark')).toBe(false);
  });
});
