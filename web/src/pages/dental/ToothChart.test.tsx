// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SyncedDataContext, type SyncedDataService } from '../../state/SyncedData';
import type { Finding, PlanItem } from './dental.service';
import { ToothChart } from './ToothChart';

const invokeMock = vi.mocked(invoke);

const CARIES: Finding = {
  id: 'f1', patient_id: 'p1', tooth_fdi: 16, surface: 'MO', condition_code: 'caries', status: 'existing',
  appointment_id: null, detected_at: '2030-01-01 10:00:00.000', resolved_at: null, note: null, indication: null,
  treatment_item_id: null,
};

function renderChart(items: PlanItem[] | null, sync: SyncedDataService) {
  return render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <SyncedDataContext.Provider value={sync}>
            <ToothChart
              patientId="p1"
              mode="permanent"
              onModeChange={() => {}}
              items={items}
              onPlanFromFinding={() => {}}
              onFindings={() => {}}
              numbering="fdi"
            />
          </SyncedDataContext.Provider>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

describe('tooth chart', () => {
  let sent: Record<string, unknown>[];
  let sync: SyncedDataService;

  beforeEach(() => {
    setActiveLanguage('en');
    sent = [];
    sync = { onRemoteChange: () => () => {}, isSyncEnabled: () => false, localPeerCount: () => 0, isLocalLeader: () => false };
    invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
      if (command === 'get_dental_conditions') return [CARIES] as never;
      if (command === 'set_dental_condition') {
        sent.push(args!.input as Record<string, unknown>);
        return { ...CARIES, id: 'f2', ...(args!.input as object) } as never;
      }
      throw `Command ${command} not found`;
    });
  });
  afterEach(cleanup);

  const tooth = async (n: number) => {
    await screen.findAllByRole('button', { name: /^Tooth 11/ });
    return document.querySelector(`button[data-tooth="${n}"]`) as HTMLButtonElement;
  };

  it('charts the surfaces in the order chosen', async () => {
    renderChart([], sync);
    fireEvent.click(await tooth(26));
    const panel = screen.getByRole('region', { name: 'Tooth 26' });
    fireEvent.click(within(panel).getByRole('button', { name: 'O' }));
    fireEvent.click(within(panel).getByRole('button', { name: 'M' }));
    fireEvent.change(within(panel).getByLabelText('Note (optional)'), { target: { value: '  deep  ' } });
    fireEvent.click(within(panel).getByRole('button', { name: 'Sealant' }));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toEqual({ patient_id: 'p1', tooth_fdi: 26, condition_code: 'sealant', surface: 'OM', note: 'deep' });
  });

  it('asks why a tooth is lost and goes back with the surfaces cleared', async () => {
    renderChart([], sync);
    fireEvent.click(await tooth(36));
    const panel = screen.getByRole('region', { name: 'Tooth 36' });
    fireEvent.click(within(panel).getByRole('button', { name: 'M' }));
    fireEvent.click(within(panel).getByRole('button', { name: 'Missing' }));
    within(panel).getByText('Why is tooth 36 being charted as Missing?');
    fireEvent.click(within(panel).getByRole('button', { name: 'Back' }));
    expect(within(panel).getByRole('button', { name: 'M' }).getAttribute('aria-pressed')).toBe('false');
    within(panel).getByText('Whole tooth');
    expect(sent).toHaveLength(0);
  });

  it('keeps "other" off until a note is written', async () => {
    renderChart([], sync);
    fireEvent.click(await tooth(11));
    const panel = screen.getByRole('region', { name: 'Tooth 11' });
    expect(within(panel).getByRole('button', { name: 'Other' }).hasAttribute('disabled')).toBe(true);
    fireEvent.change(within(panel).getByLabelText('Note (optional)'), { target: { value: 'worn' } });
    expect(within(panel).getByRole('button', { name: 'Other' }).hasAttribute('disabled')).toBe(false);
  });

  it('offers links only once the plan items have loaded', async () => {
    const { unmount } = renderChart(null, sync);
    fireEvent.click(await tooth(16));
    expect(screen.queryByText('Create treatment item')).toBeNull();
    unmount();
    renderChart([], sync);
    fireEvent.click(await tooth(16));
    await screen.findByRole('button', { name: 'Create treatment item' });
    expect((await tooth(16)).getAttribute('aria-label')).toBe('Tooth 16 - Upper right first molar, Caries');
  });
});
