import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from '../../lib/bridge';
import { rawErrorText } from '../../lib/commands';
import { prefacturaFileName, savePrefactura } from './prefactura';

const invokeMock = vi.mocked(invoke);
const doc = { Version: '4.0', tipo: 'prefactura-cfdi-4.0', Conceptos: [{ Importe: 100 }] };

/** Answers the core's commands: the document, then the chosen path (or a cancel). */
function core(savePath: string | null, exportFailure?: string) {
  invokeMock.mockImplementation(async (command: string) => {
    if (command === 'export_invoice_prefactura') {
      if (exportFailure) throw exportFailure;
      return doc;
    }
    if (command === 'plugin:dialog|save') return savePath;
    if (command === 'write_text_file_to_path') return null;
    throw `Command ${command} not found`;
  });
}

beforeEach(() => {
  invokeMock.mockReset();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('pre-invoice file name', () => {
  it.each([
    [{ id: 'inv-1', invoice_number: 'INV-2026-0007' }, 'prefactura_INV-2026-0007.json'],
    [{ id: 'inv-1', invoice_number: '' }, 'prefactura_inv-1.json'],
    [{ id: 'inv-1', invoice_number: null }, 'prefactura_inv-1.json'],
  ])('%o gives %s', (invoice, name) => {
    expect(prefacturaFileName(invoice)).toBe(name);
  });
});

describe('savePrefactura', () => {
  it('saves the document unchanged, indented by two spaces, where the person chose', async () => {
    core('/home/ana/prefactura_INV-7.json');
    await expect(savePrefactura({ id: 'inv-7', invoice_number: 'INV-7' })).resolves.toBe('prefactura_INV-7.json');
    expect(invokeMock).toHaveBeenNthCalledWith(1, 'export_invoice_prefactura', { invoiceId: 'inv-7' });
    expect(invokeMock).toHaveBeenNthCalledWith(2, 'plugin:dialog|save', {
      options: { defaultPath: 'prefactura_INV-7.json', filters: [{ name: 'JSON', extensions: ['json'] }] },
    });
    expect(invokeMock).toHaveBeenNthCalledWith(3, 'write_text_file_to_path', {
      path: '/home/ana/prefactura_INV-7.json',
      contents: JSON.stringify(doc, null, 2),
    });
  });

  it('writes nothing when the save dialog is cancelled', async () => {
    core(null);
    await expect(savePrefactura({ id: 'inv-7', invoice_number: 'INV-7' })).resolves.toBeNull();
    expect(invokeMock.mock.calls.map(([command]) => command)).toEqual(['export_invoice_prefactura', 'plugin:dialog|save']);
  });

  it('passes a refusal of the core on and opens no dialog', async () => {
    core('/tmp/x.json', 'Invoice not found');
    const failure = await savePrefactura({ id: 'gone', invoice_number: 'INV-9' }).catch((e: unknown) => e);
    expect(rawErrorText(failure)).toBe('Invoice not found');
    expect(invokeMock).toHaveBeenCalledTimes(1);
  });
});
