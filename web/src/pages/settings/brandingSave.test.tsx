// @vitest-environment jsdom
// The branding save as the Settings page runs it: against the real branding
// state and toasts, with the core and the organization state stood in.
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));
const organization = vi.hoisted(() => ({
  selectedOrg: null as null | { id: string; name: string; role: string },
  renameOrganization: vi.fn(async (_id: string, _name: string) => true),
}));
vi.mock('../../state/OrganizationProvider', () => ({ useOrganization: () => organization }));

import { invoke } from '../../lib/bridge';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { ToastProvider } from '../../components/Toast';
import { BrandingProvider, useBranding } from '../../state/BrandingProvider';
import { DEFAULT_CARD_COLORS } from '../../lib/branding';
import { useBrandingSettings, type BrandingSettings } from './useBrandingSettings';
import { InvoicingTab } from './BrandingTabs';

const invokeMock = vi.mocked(invoke);

const STORED = {
  practice_name: 'Clínica Norte',
  tagline: 'Old',
  primary_color: '#2563eb',
  secondary_color: '#1d4ed8',
  card_colors: DEFAULT_CARD_COLORS,
  text_color_mode: 'auto',
  default_tax_rate: 16,
};

let settings: BrandingSettings;
let shared: ReturnType<typeof useBranding>;
function Probe() {
  settings = useBrandingSettings();
  shared = useBranding();
  return null;
}

function InvoicingPage() {
  settings = useBrandingSettings();
  shared = useBranding();
  return <InvoicingTab settings={settings} />;
}

function mount(page = <Probe />) {
  render(
    <LanguageProvider>
      <ToastProvider>
        <BrandingProvider>
          {page}
        </BrandingProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

/** The `branding` argument of every save_branding call. */
const saves = () => invokeMock.mock.calls.filter(([c]) => c === 'save_branding').map(([, a]) => (a as { branding: unknown }).branding);

beforeEach(() => {
  localStorage.clear();
  setActiveLanguage('en');
  invokeMock.mockReset();
  organization.selectedOrg = null;
  organization.renameOrganization.mockReset();
  organization.renameOrganization.mockResolvedValue(true);
});
afterEach(cleanup);

function coreWith(stored: unknown, failRead = false) {
  let record = stored;
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (command === 'get_branding') {
      if (failRead) throw 'Failed to read the current branding.';
      return record;
    }
    if (command === 'save_branding') {
      record = { ...(record as object), ...(args!.branding as object) };
      return null;
    }
    return null;
  });
}

describe('saving the practice branding', () => {
  it('sends the changed tagline alone and reports success', async () => {
    coreWith(STORED);
    mount();
    await waitFor(() => expect(settings.form.tagline).toBe('Old'));
    act(() => settings.setField('tagline', 'New'));
    await act(() => settings.save());
    expect(saves()).toEqual([{ tagline: 'New' }]);
    await screen.findByText('Branding saved successfully');
    expect(settings.form.tagline).toBe('New');
  });

  it('refuses to save defaults over a record that could not be read', async () => {
    coreWith(STORED, true);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    mount();
    await waitFor(() => expect(invokeMock).toHaveBeenCalledWith('get_branding', {}));
    act(() => settings.setField('tagline', 'New'));
    await act(() => settings.save());
    expect(saves()).toEqual([]);
    await screen.findByText(/could not be read, so the form is showing defaults/);
  });

  it('renames the organization first and stores the name the cloud accepted', async () => {
    coreWith(STORED);
    organization.selectedOrg = { id: 'org-1', name: 'Clínica Norte', role: 'owner' };
    mount();
    await waitFor(() => expect(settings.form.practice_name).toBe('Clínica Norte'));
    act(() => settings.setField('practice_name', '  Clínica Sol '));
    await act(() => settings.save());
    expect(organization.renameOrganization).toHaveBeenCalledWith('org-1', 'Clínica Sol');
    expect(saves()).toEqual([{ practice_name: 'Clínica Sol' }]);
  });

  it('still saves the other changes under the old name when the rename is refused', async () => {
    coreWith(STORED);
    organization.selectedOrg = { id: 'org-1', name: 'Clínica Norte', role: 'admin' };
    organization.renameOrganization.mockResolvedValue(false);
    mount();
    await waitFor(() => expect(settings.form.tagline).toBe('Old'));
    act(() => {
      settings.setField('practice_name', 'Clínica Sol');
      settings.setField('tagline', 'New');
    });
    await act(() => settings.save());
    expect(saves()).toEqual([{ tagline: 'New' }]);
    await screen.findByText('Could not rename the practice; the rest of your changes were still saved.');
    await screen.findByText('Branding saved successfully');
  });

  it('keeps the organization name when the name field is emptied, and allows the save', async () => {
    coreWith(STORED);
    organization.selectedOrg = { id: 'org-1', name: 'Clínica Norte', role: 'owner' };
    mount();
    await waitFor(() => expect(settings.form.practice_name).toBe('Clínica Norte'));
    act(() => settings.setField('practice_name', ''));
    expect(settings.saveDisabled).toBe(false);
    await act(() => settings.save());
    expect(organization.renameOrganization).not.toHaveBeenCalled();
    expect(saves()).toEqual([{}]);
  });

  it('disables the save while working solo with an empty name', async () => {
    coreWith(STORED);
    mount();
    await waitFor(() => expect(settings.form.practice_name).toBe('Clínica Norte'));
    act(() => settings.setField('practice_name', '   '));
    expect(settings.saveDisabled).toBe(true);
  });

  it('marks the form dirty only through the preview path, and Cancel restores the saved colours', async () => {
    coreWith(STORED);
    mount();
    await waitFor(() => expect(settings.form.primary_color).toBe('#2563eb'));
    act(() => settings.setField('city', 'Puebla'));
    expect(settings.dirty).toBe(false);
    act(() => settings.applyPreset('warm'));
    expect(settings.dirty).toBe(true);
    expect(document.documentElement.style.getPropertyValue('--color-primary-600')).toBe('225 29 72');
    act(() => settings.cancelPreview());
    expect(settings.dirty).toBe(false);
    expect(settings.form.primary_color).toBe('#2563eb');
    await waitFor(() => expect(document.documentElement.style.getPropertyValue('--color-primary-600')).toBe('37 99 235'));
  });

  it('shows the failure and keeps the edits when the core refuses', async () => {
    coreWith(STORED);
    mount();
    await waitFor(() => expect(settings.form.tagline).toBe('Old'));
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'save_branding') throw 'Default tax rate must be between 0 and 100 (got 150).';
      return STORED;
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    act(() => settings.setField('default_tax_rate', '150'));
    act(() => settings.preview({ default_currency: 'EUR' }));
    await act(() => settings.save());
    await screen.findByText('Failed to save branding: Default tax rate must be between 0 and 100 (got 150).');
    expect(settings.form.default_tax_rate).toBe('150');
    expect(settings.dirty).toBe(true);
  });

  // The core's refusal may come before or after React has rendered the reload.
  it.each([0, 20])('keeps the edits and the preview when the save fails %i ms after a rename reloaded the branding', async (delayMs) => {
    coreWith(STORED);
    organization.selectedOrg = { id: 'org-1', name: 'Clínica Norte', role: 'owner' };
    // As the organization state does: the accepted name is written into the
    // branding, which is then read again.
    organization.renameOrganization.mockImplementation(async (_id: string, name: string) => {
      await shared.saveBrandingFields({ practice_name: name });
      return true;
    });
    mount();
    await waitFor(() => expect(settings.form.tagline).toBe('Old'));
    act(() => {
      settings.setField('practice_name', 'Clínica Sol');
      settings.setField('tagline', 'New');
    });
    act(() => settings.applyPreset('warm'));
    const stored = invokeMock.getMockImplementation()!;
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'save_branding' && (args!.branding as Record<string, unknown>).tagline !== undefined) {
        if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
        throw 'database is locked';
      }
      return stored(command, args);
    });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    // Run as in the window, where React renders between the bridge's answers.
    let saving!: Promise<void>;
    act(() => {
      saving = settings.save();
    });
    await screen.findByText('Failed to save branding: database is locked');
    await saving;
    expect(settings.form.tagline).toBe('New');
    expect(settings.form.primary_color).toBe('#e11d48');
    expect(settings.dirty).toBe(true);
    expect(shared.branding.primary_color).toBe('#e11d48');
  });

  // The page reads the record afresh when it opens; on a busy computer that
  // read can answer after staff have started typing.
  describe('values that arrive after typing', () => {
    /** get_branding answers only when the test lets it. */
    function slowRead() {
      let answer!: () => void;
      const gate = new Promise<void>((resolve) => (answer = resolve));
      const stored = invokeMock.getMockImplementation()!;
      invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
        if (command === 'get_branding') await gate;
        return stored(command, args);
      });
      return () => act(async () => answer());
    }

    it('keeps the invoice fields closed to typing until the stored values are in them', async () => {
      coreWith({ ...STORED, default_tax_name: 'IVA', fiscal_name: 'Clínica Norte S.C.' });
      const answer = slowRead();
      mount(<InvoicingPage />);
      // Closed as the browser sees it: a control inside a disabled fieldset.
      const taxLabel = screen.getByLabelText('Tax label') as HTMLInputElement;
      expect(taxLabel.matches(':disabled')).toBe(true);
      expect(screen.getByRole('button', { name: 'Save Changes' }).matches(':disabled')).toBe(true);
      screen.getByRole('status');
      await answer();
      await waitFor(() => expect(taxLabel.matches(':disabled')).toBe(false));
      expect(taxLabel.value).toBe('IVA');
      expect((screen.getByLabelText('Legal name') as HTMLInputElement).value).toBe('Clínica Norte S.C.');
      expect(screen.queryByRole('status')).toBeNull();
    });

    it('saves what was typed before the read answered, with the stored values around it', async () => {
      coreWith(STORED);
      const answer = slowRead();
      mount();
      act(() => settings.setField('default_tax_name', 'IVA'));
      await answer();
      await waitFor(() => expect(settings.form.tagline).toBe('Old'));
      expect(settings.form.default_tax_name).toBe('IVA');
      expect(settings.form.default_tax_rate).toBe('16');
      await act(() => settings.save());
      expect(saves()).toEqual([{ default_tax_name: 'IVA' }]);
    });

    it('keeps typed fields and the colour preview when another computer changes the record', async () => {
      coreWith(STORED);
      mount();
      await waitFor(() => expect(settings.form.tagline).toBe('Old'));
      act(() => settings.setField('tagline', 'Mine'));
      act(() => settings.applyPreset('warm'));
      coreWith({ ...STORED, tagline: 'Theirs', city: 'Puebla' });
      await act(() => shared.loadBranding());
      expect(settings.form.city).toBe('Puebla');
      expect(settings.form.tagline).toBe('Mine');
      expect(settings.form.primary_color).toBe('#e11d48');
      expect(settings.dirty).toBe(true);
      expect(shared.branding.primary_color).toBe('#e11d48');
      // Cancel drops every edit, and the next read fills the whole form.
      act(() => settings.cancelPreview());
      await act(() => shared.loadBranding());
      expect(settings.form.tagline).toBe('Theirs');
      expect(settings.form.primary_color).toBe('#2563eb');
    });
  });
});
