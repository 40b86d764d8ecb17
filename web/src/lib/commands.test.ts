import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('./bridge', () => ({ invoke: vi.fn(), listen: vi.fn() }));

import { invoke } from './bridge';
import { CommandError, invokeCommand, isCancelled, isMissingCommand, isRetryableError, rawErrorText, unlessMissing, withRetry } from './commands';
import { setActiveLanguage } from '../i18n/language';
import { resetRestorePending, restoreIsPending } from './restorePending';

const refused = (text: string, code: string, params: string[] = []) => new CommandError({ code, text, params });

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
    invokeMock.mockRejectedValueOnce(refused('PERMISSION_DENIED: billing:view', 'PERMISSION_DENIED', ['billing:view']));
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
      refused('Something went wrong; the details are in the application log.', 'INTERNAL'),
    );
    const error = (await invokeCommand('get_patient', { patientId: 'x' }).catch((e: unknown) => e)) as CommandError;
    expect(error.message).toBe(shown);
    expect(error.code).toBe('INTERNAL');
  });

  it('chooses the words by the code and its parts, not by the English', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setActiveLanguage('es');
    invokeMock.mockRejectedValueOnce(refused('Unlocked two databases', 'UNLOCKED_DATABASE', ['2']));
    const error = (await invokeCommand('recover').catch((e: unknown) => e)) as CommandError;
    expect(error.message).toBe('Se desbloquearon 2 bases de datos.');
    expect(error.raw).toBe('Unlocked two databases');
  });

  it('shows the Spanish form of a refusal in Spanish', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setActiveLanguage('es');
    invokeMock.mockRejectedValueOnce(refused('Patient not found', 'PATIENT_NOT_FOUND'));
    const error = (await invokeCommand('get_patient', { patientId: 'x' }).catch((e: unknown) => e)) as CommandError;
    expect(error.message).toBe('Paciente no encontrado');
    expect(error.raw).toBe('Patient not found');
  });

  it('never guesses a code from the words of something thrown without one', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    setActiveLanguage('es');
    invokeMock.mockRejectedValueOnce('Patient not found');
    const error = (await invokeCommand('get_patient', { patientId: 'x' }).catch((e: unknown) => e)) as CommandError;
    expect(error).toBeInstanceOf(CommandError);
    expect(error.code).toBe('REFUSED');
    expect(error.message).toBe('Patient not found');
  });

  it('raises the restart notice by the code of a refusal, wherever its words say it', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    resetRestorePending();
    invokeMock.mockRejectedValueOnce(refused('Failed to create safety backup: RESTORE_PENDING: waiting', 'FAILED_CREATE_SAFETY_BACKUP'));
    await invokeCommand('create_backup').catch(() => {});
    expect(restoreIsPending()).toBe(false);
    invokeMock.mockRejectedValueOnce(refused('A restore waits for the restart.', 'RESTORE_PENDING'));
    await invokeCommand('create_backup').catch(() => {});
    expect(restoreIsPending()).toBe(true);
    resetRestorePending();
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
    [new CommandError({ code: 'X', text: 'RAW' }, 'shown'), 'RAW'],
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

  // Decided by the code alone: words that mention a network or a time-out
  // under another code are an answer that a second try would repeat.
  it.each([
    [refused('Network error: connection refused', 'NETWORK_ERROR', ['connection refused']), true],
    [refused('Request timeout: 15 s', 'REQUEST_TIMEOUT', ['15 s']), true],
    [refused('Could not reach cloud.example: refused', 'COULD_NOT_REACH', ['cloud.example: refused']), true],
    [refused('calendar server error (transient): 503', 'CALENDAR_SERVER_ERROR_TRANSIENT', ['503']), true],
    [refused('Database initialization timed out after 60 seconds.', 'DATABASE_INITIALIZATION_TIMED_OUT_AFTER'), false],
    [refused('Not connected to any sync network', 'NOT_CONNECTED_SYNC_NETWORK'), false],
    [refused('HTTP 503 Service Unavailable', 'REFUSED'), false],
    [refused('The transfer was stopped.', 'CANCELLED'), false],
    [refused('Patient not found', 'PATIENT_NOT_FOUND'), false],
    [new Error('Network error: timeout'), false],
    ['Network error: timeout', false],
    [null, false],
  ])('%o is retryable: %s', (failure, expected) => {
    expect(isRetryableError(failure)).toBe(expected);
  });

  it('does not retry a validation refusal', async () => {
    const op = vi.fn(async () => {
      throw new CommandError({ code: 'LOT_NUMBER_REQUIRED', text: 'Lot number is required' }, 'x');
    });
    await expect(withRetry(op)).rejects.toThrow('x');
    expect(op).toHaveBeenCalledTimes(1);
  });

  it('retries a 503 three times, waiting 1, 2 and 4 seconds', async () => {
    vi.useFakeTimers();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const op = vi.fn(async () => {
      throw refused('Network error: 503 Service Unavailable', 'NETWORK_ERROR', ['503 Service Unavailable']);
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
      if (calls < 3) throw refused('Request timeout: x', 'REQUEST_TIMEOUT', ['x']);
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
    [refused('Command get_dental_report not found', 'COMMAND_NOT_FOUND', ['get_dental_report']), true],
    // The words alone decide nothing: only the code says the command is absent.
    ['Command get_expiring_lots not found', false],
    [refused('Command x not found', 'REFUSED'), false],
    [refused('Invoice not found', 'INVOICE_NOT_FOUND'), false],
  ])('%o is missing: %s', (failure, missing) => {
    expect(isMissingCommand(failure)).toBe(missing);
  });

  it('reads an absent command as the given empty answer and passes every other failure on', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    invokeMock.mockRejectedValueOnce(refused('Command get_low_stock_items not found', 'COMMAND_NOT_FOUND', ['get_low_stock_items']));
    await expect(unlessMissing(invokeCommand('get_low_stock_items'), [])).resolves.toEqual([]);

    invokeMock.mockRejectedValueOnce(refused('PERMISSION_DENIED: inventory:view', 'PERMISSION_DENIED', ['inventory:view']));
    const denied = await unlessMissing(invokeCommand('get_low_stock_items'), []).catch((e: unknown) => e);
    expect(denied).toBeInstanceOf(CommandError);
    expect(rawErrorText(denied)).toBe('PERMISSION_DENIED: inventory:view');

    invokeMock.mockResolvedValueOnce([{ id: 'gauze' }]);
    await expect(unlessMissing(invokeCommand('get_low_stock_items'), [])).resolves.toEqual([{ id: 'gauze' }]);
  });
});

describe('a stopped transfer', () => {
  it.each([
    [refused('The transfer was stopped.', 'CANCELLED'), true],
    // Only the code says so: the same words under another code, or thrown alone, are another failure.
    [refused('CANCELLED: The transfer was stopped.', 'REFUSED'), false],
    ['CANCELLED: The transfer was stopped.', false],
  ])('%o is cancelled: %s', (failure, cancelled) => {
    expect(isCancelled(failure)).toBe(cancelled);
  });
});
