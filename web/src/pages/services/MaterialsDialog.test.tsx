// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import type { InventoryItem } from '../../lib/types/inventory';
import { MaterialsDialog } from './MaterialsDialog';
import type { ServiceWithMaterials } from './servicesLogic';

const invokeMock = vi.mocked(invoke);

const SERVICE: ServiceWithMaterials = {
  id: 's1', name: 'Filling', description: null, category: null, default_duration: 30, base_price: 90, is_active: 1,
  materials: [{
    id: 'sk-1', item_id: 'gauze', item_name: 'Gauze', item_unit: 'unit', quantity_needed: 2, item_cost_per_unit: 1.5,
    line_cost: 3, item_quantity_in_stock: 10, item_reserved_quantity: 4,
  }],
  total_material_cost: 3, capacity: 3, limiting_factor: 'Gauze', created_at: '', updated_at: '',
};
const item = (id: string, name: string) => ({ id, name, unit: 'unit', quantity_in_stock: 5 }) as InventoryItem;

describe('materials dialog', () => {
  let sent: { command: string; args?: Record<string, unknown> }[];
  let refreshed: ReturnType<typeof vi.fn>;
  let errors: ReturnType<typeof vi.fn>;

  beforeEach(() => {
    setActiveLanguage('en');
    sent = [];
    refreshed = vi.fn();
    errors = vi.fn();
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      sent.push({ command, args });
      if (command === 'get_service_material_conflicts')
        return [{ item_id: 'gauze', item_name: 'Gauze', kept_quantities: [2], kept_is_legacy: false, set_aside_id: 'sk-2', set_aside_quantity: 3, notes_differ: false }] as never;
      if (command === 'add_service_material') return { id: 'sk-9' } as never;
      if (command === 'get_service') return null as never;
      throw `Command ${command} not found`;
    });
    render(
      <LanguageProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <MaterialsDialog
              service={SERVICE}
              items={[item('gauze', 'Gauze'), item('resin', 'Resin')]}
              onClose={() => {}}
              onError={errors}
              onRefreshed={refreshed}
              onChanged={() => {}}
            />
          </ConfirmDialogProvider>
        </ToastProvider>
      </LanguageProvider>,
    );
  });
  afterEach(cleanup);

  it('names both quantities of a material added on two computers', async () => {
    await screen.findByText('Gauze: the entry added first (2) is in use; the entry set aside had 3.');
    expect(screen.getByText('This material was added to the service on two devices before they synced')).toBeTruthy();
    expect(screen.getByText(/available: 6, reserved for appointments: 4/)).toBeTruthy();
  });

  it('offers only items not yet attached and warns when the panel cannot be refreshed', async () => {
    const dialog = screen.getByRole('dialog');
    const select = within(dialog).getByLabelText('Item') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Select item...', 'Resin (5 units in stock)']);
    const addButton = within(dialog).getByRole('button', { name: 'Add Material' }) as HTMLButtonElement;
    expect(addButton.disabled).toBe(true);
    fireEvent.change(select, { target: { value: 'resin' } });
    fireEvent.click(addButton);
    await screen.findByText('Saved, but this panel is out of date');
    expect(sent.find((c) => c.command === 'add_service_material')?.args).toEqual({
      input: { service_id: 's1', item_id: 'resin', quantity_needed: 1, notes: null },
    });
    expect(refreshed).not.toHaveBeenCalled();
    expect(errors).not.toHaveBeenCalled();
    await waitFor(() => expect(select.value).toBe(''));
  });
});
