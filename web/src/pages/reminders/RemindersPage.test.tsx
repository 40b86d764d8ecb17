// @vitest-environment jsdom
import { cleanup, render, screen, waitFor, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), openExternal: vi.fn(), listen: vi.fn(() => () => {}) }));
vi.mock('../../state/BrandingProvider', () => ({ useBranding: () => ({ branding: { practice_name: 'Clínica' } }) }));

import { invoke } from '../../lib/bridge';
import { ToastProvider } from '../../components/Toast';
import { FIRST_ROWS } from '../../components/useInSteps';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { RemindersPage } from './RemindersPage';
import type { WorklistItem } from './reminders';

const COUNT = 150;
const worklist: WorklistItem[] = Array.from({ length: COUNT }, (_, i) => ({
  kind: i % 2 ? 'recare' : 'appointment',
  id: `item-${i}`,
  patient_name: `Patient ${i}`,
  patient_phone: '55 1234 5678',
  datetime: '2026-12-20T09:00:00',
}));

beforeEach(() => {
  setActiveLanguage('en');
  vi.mocked(invoke).mockReset();
  vi.mocked(invoke).mockImplementation(async (command: string) => {
    if (command === 'get_reminder_worklist') return worklist as never;
    throw `Command ${command} not found`;
  });
});
afterEach(cleanup);

// A long worklist shows its first rows at once and the rest in the frames
// after, never in one long task, and loses none of them.
it('draws a long worklist a few rows at a time until every item is shown, in order', async () => {
  render(
    <MemoryRouter>
      <LanguageProvider>
        <ToastProvider>
          <RemindersPage />
        </ToastProvider>
      </LanguageProvider>
    </MemoryRouter>,
  );
  const list = await screen.findByRole('list', { name: /./ });
  const first = within(list).getAllByRole('listitem').length;
  expect(first).toBeGreaterThan(0);
  expect(first).toBeLessThanOrEqual(FIRST_ROWS);
  await waitFor(() => expect(within(list).getAllByRole('listitem')).toHaveLength(COUNT));
  const names = within(list)
    .getAllByRole('listitem')
    .map((row) => row.querySelector('.font-medium')?.textContent);
  expect(names).toEqual(worklist.map((w) => w.patient_name));
});
