// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), commandNames: vi.fn(async () => []), listen: vi.fn(() => () => {}) }));

import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import type { InventoryItem } from '../../lib/types/inventory';
import { StockAdjustDialog } from './StockAdjustDialog';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe('StockAdjustDialog', () => {
  it.each([
    ['en', 'add', '20', 'Adds 20 pieces to the current count.'],
    ['en', 'add', '1', 'Adds 1 piece to the current count.'],
    ['es', 'add', '20', 'Agrega 20 piezas al conteo actual.'],
    ['es', 'add', '1', 'Agrega 1 pieza al conteo actual.'],
  ] as const)('in %s, a %s of %s says its unit in agreement', (language, type, quantity, expected) => {
    localStorage.setItem('language', language);
    setActiveLanguage(language);
    const item = { id: 'i1', name: 'Gauze', unit: 'piece', quantity_in_stock: 8, reserved_quantity: 0 } as unknown as InventoryItem;
    render(
      <LanguageProvider>
        <ToastProvider>
          <StockAdjustDialog item={item} onClose={() => {}} onAdjusted={() => {}} />
        </ToastProvider>
      </LanguageProvider>,
    );
    fireEvent.change(screen.getByRole('combobox'), { target: { value: type } });
    fireEvent.change(screen.getByRole('spinbutton'), { target: { value: quantity } });
    expect(screen.getByText(expected)).toBeTruthy();
  });
});
