import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from './bridge';
import { CommandError, invokeCommand, isMissingCommand, isRetryableError, rawErrorText, unlessMissing, withRetry } from './commands';
import { setActiveLanguage } from '../i18n/language';
import { CoreRefusal } from './coreRefusal';

const invokeMock = vi.mocked(invoke);

beforeEach(() => {
  invokeMock.mockReset();
  setActiveLanguage('en');
});

describe('invokeCommand', () => {
  it('passes name and arguments through and answers the result unchanged', async () => {
    invokeMock.mockResolvedValueOnce([{ id: 1 }]);
    await expect(invokeCommand('get_patients', { limit: 5 })).resolves.toEqual([{ id: 1 }]);
    expect(invokeMock).toHaveBeenCalledWith('get_patients', { limit: 5 });
  });

  it('rejects a permission refusal with the role message while keeping the raw text', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValueOnce('PERMISSION_DENIED: billing:view');
    const error = await invokeCommand('get_invoices').catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CommandError);
    expect((error as CommandError).message).toMatch(/^Your access role does not allow this \(Billing: View\)\./);
    expect(rawErrorText(error)).toBe('PERMISSION_DENIED: billing:view');
    expect(String(error)).toBe((error as CommandError).message);
  });

  it.each([
    ['en', 'Something went wrong; the details are in the application log.'],
    ['es', 'Algo salió mal; los detalles están en el registro de la aplicación.'],
  ] as const)('shows a fault as the sentence that sends people to the log (%s)', async (language, shown) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setActiveLanguage(language);
    invokeMock.mockRejectedValueOnce(
      new CoreRefusal('Something went wrong; the details are in the application log.', 'INTERNAL'),
    );
    const error = (await invokeCommand('get_patient', { patientId: 'x' }).catch((e: unknown) => e)) as CommandError;
    expect(error.message).toBe(shown);
    expect(error.code).toBe('INTERNAL');
  });

  it('chooses the words by the code and its parts, not by the English', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setActiveLanguage('es');
    invokeMock.mockRejectedValueOnce(new CoreRefusal('Unlocked two databases', 'UNLOCKED_DATABASE', ['2']));
    const error = (await invokeCommand('recover').catch((e: unknown) => e)) as CommandError;
    expect(error.message).toBe('Se desbloquearon 2 bases de datos.');
    expect(error.raw).toBe('Unlocked two databases');
  });

  it('shows the Spanish form of a refusal in Spanish', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setActiveLanguage('es');
    invokeMock.mockRejectedValueOnce('Patient not found');
    const error = (await invokeCommand('get_patient', { patientId: 'x' }).catch((e: unknown) => e)) as CommandError;
    expect(error.message).toBe('Paciente no encontrado');
    expect(error.raw).toBe('Patient not found');
  });

  it('warns about a failed command but stays silent for the log and trace commands', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValue('disk full');
    for (const quiet of ['save_app_logs', 'load_app_logs', 'clear_app_logs', 'trace_frontend']) {
      // Only what the call traces is read here, not its answer.
      await invokeCommand(quiet).catch(() => {});
    }
    expect(warn).not.toHaveBeenCalled();
    // As above.
    await invokeCommand('get_branding').catch(() => {});
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0][0])).toContain('get_branding');
    expect(warn.mock.calls[0]).toContain('disk full');
  });
});

describe('rawErrorText', () => {
  it.each([
    [new CommandError('shown', 'RAW'), 'RAW'],
    [Object.assign(new Error('message'), { raw: 42 }), 'message'],
    [new Error('plain'), 'plain'],
    ['text', 'text'],
    [17, '17'],
  ])('of %s', (value, expected) => {
    expect(rawErrorText(value)).toBe(expected);
  });
});

describe('retries', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['Network error: connection refused', true],
    ['Request timed out', true],
    ['HTTP 503 Service Unavailable', true],
    ['Failed to fetch', true],
    ['Patient not found', false],
    ['Password must contain at least one number', false],
  ])('%s is retryable: %s', (text, expected) => {
    expect(isRetryableError(new CommandError('x', text))).toBe(expected);
  });

  it('does not retry a validation refusal', async () => {
    const op = vi.fn(async () => {
      throw new CommandError('x', 'Lot number is required');
    });
    await expect(withRetry(op)).rejects.toThrow('x');
    expect(op).toHaveBeenCalledTimes(1);
  });

  it('retries a 503 three times, waiting 1, 2 and 4 seconds', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const op = vi.fn(async () => {
      throw new CommandError('unavailable', '503 Service Unavailable');
    });
    const outcome = withRetry(op).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(999);
    expect(op).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(op).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(2000);
    expect(op).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(4000);
    expect(op).toHaveBeenCalledTimes(4);
    expect(await outcome).toBeInstanceOf(CommandError);
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[Retry] Attempt 1/3 failed. Retrying in 1000ms...',
      '[Retry] Attempt 2/3 failed. Retrying in 2000ms...',
      '[Retry] Attempt 3/3 failed. Retrying in 4000ms...',
    ]);
  });

  it('caps the wait at maxDelay and answers as soon as an attempt succeeds', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    let calls = 0;
    const op = async () => {
      calls += 1;
      if (calls < 3) throw new Error('timeout');
      return 'done';
    };
    const outcome = withRetry(op, { initialDelay: 5000, maxDelay: 6000, backoffMultiplier: 3 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toBe(2);
    await vi.advanceTimersByTimeAsync(6000);
    await expect(outcome).resolves.toBe('done');
  });
});

describe('commands absent from this build of the core', () => {
  it.each([
    [new CoreRefusal('Command get_dental_report not found', 'COMMAND_NOT_FOUND', ['get_dental_report']), true],
    [new CommandError('shown text', 'Command get_appointments not found', 'COMMAND_NOT_FOUND'), true],
    // The words alone decide nothing: only the code says the command is absent.
    ['Command get_expiring_lots not found', false],
    [new CommandError('Command x not found', 'Command x not found', 'REFUSED'), false],
    [new CommandError('Invoice not found', 'Invoice not found', 'INVOICE_NOT_FOUND'), false],
  ])('%o is missing: %s', (failure, missing) => {
    expect(isMissingCommand(failure)).toBe(missing);
  });

  it('reads an absent command as the given empty answer and passes every other failure on', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValueOnce('Command get_low_stock_items not found');
    await expect(unlessMissing(invokeCommand('get_low_stock_items'), [])).resolves.toEqual([]);

    invokeMock.mockRejectedValueOnce('PERMISSION_DENIED: inventory:view');
    const refused = await unlessMissing(invokeCommand('get_low_stock_items'), []).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(CommandError);
    expect(rawErrorText(refused)).toBe('PERMISSION_DENIED: inventory:view');

    invokeMock.mockResolvedValueOnce([{ id: 'gauze' }]);
    await expect(unlessMissing(invokeCommand('get_low_stock_items'), [])).resolves.toEqual([{ id: 'gauze' }]);
  });
});
