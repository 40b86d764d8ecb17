// @vitest-environment jsdom
import { act, cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Handler = (event: { event: string; payload: unknown }) => void;
const handlers = new Set<Handler>();
vi.mock('../lib/bridge', () => ({
  invoke: vi.fn(),
  commandNames: vi.fn(async () => []),
  listen: vi.fn((_event: string, handler: Handler) => {
    handlers.add(handler);
    return () => handlers.delete(handler);
  }),
}));

import { invoke } from '../lib/bridge';
import { forgetKnownCommands } from '../lib/commands';
import { resetPatientNamesForTests, usePatientNames } from './patientNames';

const invokeMock = vi.mocked(invoke);
let stored: Record<string, [string, string]>;
const askedFor = () => invokeMock.mock.calls.filter(([c]) => c === 'get_patient_names').map(([, a]) => (a as { ids: string[] }).ids);

function Names({ ids }: { ids: string[] }) {
  const { fullName, loaded } = usePatientNames(ids);
  return <output data-testid={ids.join(',')}>{loaded ? ids.map((id) => fullName(id) ?? '?').join(' | ') : 'reading'}</output>;
}

beforeEach(() => {
  resetPatientNamesForTests();
  forgetKnownCommands();
  handlers.clear();
  invokeMock.mockReset();
  stored = { p1: ['Ana', 'Ruiz'], p2: ['Pilar', 'Romero'] };
  invokeMock.mockImplementation(async (command: string, args?: Record<string, unknown>) => {
    if (command !== 'get_patient_names') throw `Command ${command} not found`;
    return (args?.ids as string[]).filter((id) => stored[id]).map((id) => ({ id, first_name: stored[id][0], last_name: stored[id][1] })) as never;
  });
});
afterEach(cleanup);

describe('patient names looked up by id', () => {
  it('reads the names every board drawn together prints in one call; unknown ids stay unknown', async () => {
    render(
      <>
        <Names ids={['p1', 'p2']} />
        <Names ids={['p2', 'gone']} />
      </>,
    );
    await waitFor(() => expect(screen.getByTestId('p1,p2').textContent).toBe('Ana Ruiz | Pilar Romero'));
    await waitFor(() => expect(screen.getByTestId('p2,gone').textContent).toBe('Pilar Romero | ?'));
    expect(askedFor()).toEqual([['p1', 'p2', 'gone']]);
  });

  it('shows a name changed on another computer once the change arrives', async () => {
    render(<Names ids={['p2']} />);
    await waitFor(() => expect(screen.getByTestId('p2').textContent).toBe('Pilar Romero'));
    stored.p2 = ['Pilar', 'Romero Díaz'];
    act(() => {
      for (const h of handlers) h({ event: 'sync://data-updated', payload: { entityType: 'appointment', entityId: 'a1' } });
    });
    // A change to another table reads nothing again.
    expect(askedFor()).toHaveLength(1);
    act(() => {
      for (const h of handlers) h({ event: 'sync://data-updated', payload: { entityType: 'patient', entityId: 'p2' } });
    });
    await waitFor(() => expect(screen.getByTestId('p2').textContent).toBe('Pilar Romero Díaz'));
  });

  it('a page shown again reads its names anew, keeping the known ones drawn meanwhile', async () => {
    const first = render(<Names ids={['p1']} />);
    await waitFor(() => expect(screen.getByTestId('p1').textContent).toBe('Ana Ruiz'));
    first.unmount();
    stored.p1 = ['Ana', 'Ruiz Vega'];
    render(<Names ids={['p1']} />);
    expect(screen.getByTestId('p1').textContent).toBe('Ana Ruiz');
    await waitFor(() => expect(screen.getByTestId('p1').textContent).toBe('Ana Ruiz Vega'));
  });

  it('tries again after a failed read', async () => {
    invokeMock.mockRejectedValueOnce('database is locked');
    const first = render(<Names ids={['p1']} />);
    await waitFor(() => expect(askedFor()).toHaveLength(1));
    expect(screen.getByTestId('p1').textContent).toBe('reading');
    first.unmount();
    render(<Names ids={['p1']} />);
    await waitFor(() => expect(screen.getByTestId('p1').textContent).toBe('Ana Ruiz'));
  });
});
