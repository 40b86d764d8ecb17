// @vitest-environment jsdom
// Settings › Security: the recovery phrase entered on a computer already set
// up, with the core stood in.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}), getVersion: vi.fn() }));

import { invoke } from '../../lib/bridge';
import { CommandError } from '../../lib/commandError';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SecurityTab } from './SecurityTab';

const invokeMock = vi.mocked(invoke);
const PHRASE = 'legal winner thank year wave sausage worth useful legal winner thank yellow';

function mount() {
  render(
    <LanguageProvider>
      <SecurityTab />
    </LanguageProvider>,
  );
}

beforeEach(() => {
  localStorage.clear();
  invokeMock.mockReset();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(cleanup);

describe('the Security tab', () => {
  it('restores the typed phrase, then clears it and says what it opened', async () => {
    setActiveLanguage('en');
    invokeMock.mockResolvedValue({ devicePublicKey: 'k' });
    mount();
    const button = screen.getByRole('button', { name: 'Restore from recovery phrase' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    const field = screen.getByLabelText('Recovery phrase (12 words)') as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: PHRASE } });
    fireEvent.click(button);
    await screen.findByRole('status');
    expect(invokeMock.mock.calls.filter(([c]) => c === 'crypto_restore_from_phrase').map(([, a]) => a)).toEqual([{ phrase: PHRASE }]);
    expect(field.value).toBe('');
  });

  it('shows a refused phrase in Spanish and keeps what was typed', async () => {
    setActiveLanguage('es');
    invokeMock.mockRejectedValue(
      new CommandError({
        code: 'INVALID_RECOVERY_PHRASE_MNEMONIC_INVALID_2',
        text: 'invalid recovery phrase: mnemonic has an invalid word count: 11. Word count must be 12, 15, 18, 21, or 24',
        params: ['11'],
      }),
    );
    mount();
    const field = screen.getByLabelText('Frase de recuperación (12 palabras)') as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: 'once palabras' } });
    fireEvent.click(screen.getByRole('button', { name: 'Restaurar con la frase de recuperación' }));
    const alert = await screen.findByRole('alert');
    await waitFor(() => expect(alert.textContent).toBe('Frase de recuperación no válida: tiene 11 palabras y debe tener 12.'));
    expect(field.value).toBe('once palabras');
    expect(screen.queryByRole('status')).toBeNull();
  });
});
