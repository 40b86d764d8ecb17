// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), invokeBytes: vi.fn(), listen: vi.fn(() => () => {}) }));
vi.mock('../../state/BrandingProvider', () => ({ useBranding: () => ({ branding: { acquisition_folder: '  /acq  ' } }) }));
const profile = vi.hoisted(() => ({ dentalImageTypes: null as unknown }));
vi.mock('../../state/SpecialtyProvider', () => ({ useSpecialty: () => profile }));

import { invoke, invokeBytes } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SyncedDataContext, type SyncedDataService } from '../../state/SyncedData';
import { ImagingSection } from './ImagingSection';
import { stubPictureDecoding } from './pictureStub.testing';

const invokeMock = vi.mocked(invoke);
const bytesMock = vi.mocked(invokeBytes);
const calls = (command: string) =>
  [...invokeMock.mock.calls, ...bytesMock.mock.calls].filter(([c]) => c === command).map(([, a]) => a);
const picked = new Blob(['BBB'], { type: 'application/octet-stream' });
const FILES = [
  { file_name: 'a.jpg', path: '/acq/a.jpg', size_bytes: 10, modified_ms: 1_900_000_000_000 },
  { file_name: 'b.jpg', path: '/acq/b.jpg', size_bytes: 10, modified_ms: 1_900_000_000_000 },
];

let sync: SyncedDataService;

function mount() {
  render(
    <LanguageProvider>
      <ToastProvider>
        <ConfirmDialogProvider>
          <SyncedDataContext.Provider value={sync}>
            <ImagingSection patientId="p1" />
          </SyncedDataContext.Provider>
        </ConfirmDialogProvider>
      </ToastProvider>
    </LanguageProvider>,
  );
}

beforeEach(() => {
  setActiveLanguage('en');
  localStorage.clear();
  profile.dentalImageTypes = null;
  stubPictureDecoding();
  sync = { onRemoteChange: () => () => {}, isSyncEnabled: () => false, localPeerCount: () => 0, isLocalLeader: () => false };
  invokeMock.mockReset();
  invokeMock.mockImplementation(async (command: string) => {
    if (command === 'get_dental_images') return [] as never;
    if (command === 'list_acquisition_images') return FILES as never;
    throw `Command ${command} not found`;
  });
  bytesMock.mockReset();
  bytesMock.mockImplementation(async (command: string, args?: Record<string, unknown>, options?: { body?: Blob }) => {
    if (command === 'read_picked_file') {
      if (args!.path === '/acq/a.jpg') throw 'Could not read file: permission denied';
      return { blob: picked, fields: { file_name: 'b.jpg', mime: 'image/jpeg', byte_len: 3 } } as never;
    }
    // The picked file's own Blob is the original sent.
    if (command === 'store_dental_image' && options?.body === picked) return 'img-b' as never;
    throw `Command ${command} not found`;
  });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('imaging section', () => {
  it('starts a practice without periapical on its first type', async () => {
    profile.dentalImageTypes = [{ name: 'CBCT slice', diagnostic: true }, { key: 'bitewing' }];
    mount();
    await screen.findByText('No images yet.');
    expect((screen.getByLabelText('Image type') as HTMLSelectElement).value).toBe('CBCT slice');
  });

  it('imports past a failed file, reports both counts and remembers only what was stored', async () => {
    mount();
    await screen.findByText('No images yet.');
    fireEvent.change(screen.getByLabelText('Teeth (FDI, optional)'), { target: { value: ' 16 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Import from acquisition folder' }));
    const panel = within(await screen.findByRole('region', { name: 'Acquisition folder' }));
    expect(calls('list_acquisition_images')).toEqual([{ folder: '/acq', sinceMs: null }]);
    fireEvent.click(await panel.findByRole('checkbox', { name: /a\.jpg/ }));
    fireEvent.click(panel.getByRole('checkbox', { name: /b\.jpg/ }));
    fireEvent.click(panel.getByRole('button', { name: 'Import selected (2)' }));

    await screen.findByText('Imported 1, failed 1.');
    expect(calls('store_dental_image')).toEqual([
      {
        input: {
          patient_id: 'p1', image_type: 'periapical', tooth_fdi_list: '16', is_diagnostic: true, mime_type: 'image/jpeg',
          original_format: 'jpg', width: 10, height: 10, thumbnail_b64: 'VEhVTUI=',
        },
      },
    ]);
    expect(JSON.parse(localStorage.getItem('talvenora.acqImported./acq')!)).toEqual([`/acq/b.jpg|${FILES[1].modified_ms}`]);
    // The rescan after the import offers only the file that failed, and keeps the failure in view.
    await waitFor(() => expect(calls('list_acquisition_images')).toHaveLength(2));
    await panel.findByRole('checkbox', { name: /a\.jpg/ });
    expect(panel.queryByRole('checkbox', { name: /b\.jpg/ })).toBeNull();
    expect(panel.getByRole('alert').textContent).toContain('permission denied');
    expect((screen.getByLabelText('Teeth (FDI, optional)') as HTMLInputElement).value).toBe('');
  });
});
