// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';

vi.mock('../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from '../lib/bridge';
import { CommandError, invokeCommand } from '../lib/commands';
import { resetRestorePending } from '../lib/restorePending';
import { setActiveLanguage } from '../i18n/language';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { RestorePendingNotice } from './RestorePendingNotice';

const invokeMock = vi.mocked(invoke);
const WAITING =
  'RESTORE_PENDING: A restore is waiting for Talvenora to restart, so nothing more can be saved. Restart now to complete the restore.';

beforeEach(() => {
  invokeMock.mockReset();
  resetRestorePending();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  setActiveLanguage('en');
  vi.restoreAllMocks();
});

describe('the notice of a restore waiting for the restart', () => {
  it('covers the window once any write is refused with its code, and restarts the core', async () => {
    const reload = vi.fn();
    vi.spyOn(window, 'location', 'get').mockReturnValue({ ...window.location, reload });
    render(
      <LanguageProvider>
        <RestorePendingNotice />
      </LanguageProvider>,
    );
    expect(screen.queryByRole('alertdialog')).toBeNull();

    // Another refusal changes nothing, even one whose words quote the waiting restore.
    invokeMock.mockRejectedValueOnce(new CommandError({ code: 'PATIENT_NOT_FOUND', text: 'Patient not found' }));
    invokeMock.mockRejectedValueOnce(new CommandError({ code: 'FAILED_CREATE_SAFETY_BACKUP', text: `Failed to create safety backup: ${WAITING}` }));
    // The calls' own refusals are not what this test reads: the notice is.
    await invokeCommand('get_patient', { patientId: 'x' }).catch(() => {});
    await invokeCommand('create_backup').catch(() => {});
    expect(screen.queryByRole('alertdialog')).toBeNull();

    invokeMock.mockRejectedValueOnce(new CommandError({ code: 'RESTORE_PENDING', text: WAITING }));
    const refused = (await invokeCommand('create_patient', { input: {} }).then(() => null, (e: unknown) => e)) as Error;
    expect(refused.message).toBe(WAITING.slice('RESTORE_PENDING: '.length));
    const notice = await screen.findByRole('alertdialog', { name: 'Restart to complete the restore' });
    expect(notice.textContent).toContain('nothing more can be saved');

    invokeMock.mockResolvedValueOnce(null);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Restart now' })));
    expect(invokeMock).toHaveBeenLastCalledWith('plugin:process|restart');
    await waitFor(() => expect(reload).toHaveBeenCalled());
    expect(screen.getByRole('button', { name: 'Restarting…' })).toHaveProperty('disabled', true);
  });

  it('says it in Spanish', async () => {
    setActiveLanguage('es');
    invokeMock.mockRejectedValueOnce(new CommandError({ code: 'RESTORE_PENDING', text: WAITING }));
    const refused = (await invokeCommand('save_branding', {}).then(() => null, (e: unknown) => e)) as Error;
    expect(refused.message).toBe(
      'Una restauración espera a que Talvenora se reinicie, así que no se puede guardar nada más. Reinicie ahora para completar la restauración.',
    );
  });
});
