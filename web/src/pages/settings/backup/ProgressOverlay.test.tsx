// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { listen } from '../../../lib/bridge';
import { LanguageProvider } from '../../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../../i18n/language';
import { ProgressOverlay } from './ProgressOverlay';

type Handler = (e: { event: string; payload: unknown }) => void;
let handlers: Record<string, Handler[]> = {};
const emit = (payload: unknown) =>
  act(() => {
    for (const h of handlers['backup://progress'] ?? []) h({ event: 'backup://progress', payload });
  });

beforeEach(() => {
  handlers = {};
  vi.mocked(listen).mockImplementation(((event: string, h: Handler) => {
    (handlers[event] ??= []).push(h);
    return () => {};
  }) as unknown as typeof listen);
});
afterEach(() => {
  cleanup();
  setActiveLanguage('en');
});

describe('backup progress overlay', () => {
  it('shows the copy and the check of the same phase together, wholly in Spanish', () => {
    setActiveLanguage('es');
    render(
      <LanguageProvider>
        <ProgressOverlay op="create" />
      </LanguageProvider>,
    );
    emit({ op: 'create', phase: 'Preparing' });
    emit({ op: 'create', phase: 'Preparing', message: '3.00 MB of 8.00 MB' });
    emit({ op: 'create', phase: 'Preparing', check: { done: 412, total: 2048 } });
    // Another operation's figures are not this one's.
    emit({ op: 'backup', phase: 'Preparing', check: { done: 9, total: 10 } });
    const dialog = screen.getByRole('dialog');
    expect(screen.getByTestId('backup-phase').textContent).toBe('Preparando');
    expect(dialog.textContent).toContain('3.00 MB de 8.00 MB');
    expect(screen.getByTestId('backup-check').textContent).toBe('Revisando: 412 de 2,048 páginas');
    expect(dialog.textContent).not.toMatch(/ of |Checking|pages/);

    emit({ op: 'create', phase: 'Backing up imaging' });
    expect(screen.queryByTestId('backup-check')).toBeNull();
  });
});
