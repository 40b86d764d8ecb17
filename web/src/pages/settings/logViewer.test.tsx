// @vitest-environment jsdom
// The application log viewer against the real application log, with the core stood in.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));

import { invoke } from '../../lib/bridge';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { ToastProvider } from '../../components/Toast';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { AppLogViewer } from './AppLogViewer';

const invokeMock = vi.mocked(invoke);
const STORED = [{ timestamp: '2026-03-02T10:00:00.000Z', level: 'warn', message: 'stored on disk' }];

function mount() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <AppLogViewer />
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  invokeMock.mockReset();
});
afterEach(cleanup);

describe('the application log viewer', () => {
  it('keeps quiet when the reload on opening fails, and says so when Refresh fails', async () => {
    invokeMock.mockImplementation(async (command: string) => {
      if (command === 'load_app_logs') throw new Error('log file unreadable');
      return null;
    });
    mount();
    await waitFor(() => expect(invokeMock).toHaveBeenCalledWith('load_app_logs', {}));
    expect(screen.queryByText('log file unreadable')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('log file unreadable')).toBeTruthy();
    expect(screen.getByText('Error')).toBeTruthy();
  });

  it('shows what a successful Refresh read from disk', async () => {
    let stored: unknown[] = [];
    invokeMock.mockImplementation(async (command: string) => (command === 'load_app_logs' ? stored : null));
    mount();
    await waitFor(() => expect(invokeMock).toHaveBeenCalledWith('load_app_logs', {}));
    stored = STORED;
    fireEvent.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByText('stored on disk')).toBeTruthy();
  });
});
