import { describe, expect, it } from 'vitest';
import type { LogEntry } from '../../lib/appLog';
import { DEFAULT_CARD_COLORS, type Branding } from '../../lib/branding';
import { pluralizeOfTotal, translatorFor } from '../../i18n/lookup';
import { resolveTabId } from './tabs';
import { NO_LOG_FILTERS, dataText, hasLogFilter, logExportFileName, previewText, viewLogs } from './logView';
import {
  brandingChanges,
  currencyLabel,
  formFromBranding,
  highlightedPreset,
  renameTarget,
  storedPracticeName,
  unlistedCurrency,
} from './brandingForm';

describe('resolveTabId', () => {
  it.each([
    ['profile', 'profile'],
    ['logs', 'logs'],
    ['appearance', 'preferences'],
    ['language', 'preferences'],
    ['devices', 'connections'],
    ['integrations', 'connections'],
    ['', undefined],
    [null, undefined],
    ['Profile', undefined],
    ['toString', undefined],
    ['constructor', undefined],
  ])('%s -> %s', (value, expected) => {
    expect(resolveTabId(value)).toBe(expected);
  });
});

const entry = (timestamp: string, level: LogEntry['level'], message: string, data?: unknown): LogEntry =>
  data === undefined ? { timestamp, level, message } : { timestamp, level, message, data };

describe('the application log view', () => {
  const log: LogEntry[] = [
    entry(new Date(2025, 2, 1, 8, 0).toISOString(), 'info', 'Application started', { version: '1.0.22' }),
    entry(new Date(2025, 2, 1, 23, 59, 59).toISOString(), 'error', 'Save failed', 'disk full'),
    entry(new Date(2025, 2, 2, 0, 0, 0).toISOString(), 'warn', 'Slow answer'),
    entry(new Date(2025, 2, 3, 12, 0).toISOString(), 'error', 'Sync stopped', { reason: 'Network DOWN' }),
  ];

  it('shows everything newest first without filters, with counts per level', () => {
    const view = viewLogs(log, NO_LOG_FILTERS);
    expect(view.shown.map((e) => e.message)).toEqual(['Sync stopped', 'Slow answer', 'Save failed', 'Application started']);
    expect(view.counts).toEqual({ all: 4, error: 2, warn: 1, info: 1, debug: 0 });
    expect(view.total).toBe(4);
  });

  it('matches the text in the message or in the JSON text of the data, ignoring case', () => {
    expect(viewLogs(log, { ...NO_LOG_FILTERS, text: '  network down ' }).shown.map((e) => e.message)).toEqual(['Sync stopped']);
    expect(viewLogs(log, { ...NO_LOG_FILTERS, text: 'DISK' }).shown.map((e) => e.message)).toEqual(['Save failed']);
    expect(viewLogs(log, { ...NO_LOG_FILTERS, text: 'version' }).shown.map((e) => e.message)).toEqual(['Application started']);
  });

  it('bounds dates by local midnight and local 23:59:59.999', () => {
    const day = viewLogs(log, { ...NO_LOG_FILTERS, from: '2025-03-01', to: '2025-03-01' });
    expect(day.shown.map((e) => e.message)).toEqual(['Save failed', 'Application started']);
    const from = viewLogs(log, { ...NO_LOG_FILTERS, from: '2025-03-02' });
    expect(from.shown.map((e) => e.message)).toEqual(['Sync stopped', 'Slow answer']);
  });

  it('counts levels after the text and date filters, and applies the level last', () => {
    const view = viewLogs(log, { ...NO_LOG_FILTERS, from: '2025-03-02', level: 'error' });
    expect(view.shown.map((e) => e.message)).toEqual(['Sync stopped']);
    expect(view.counts).toEqual({ all: 2, error: 1, warn: 1, info: 0, debug: 0 });
  });

  it('uses the singular count text when the log holds one entry, even when the search hides it', () => {
    const t = translatorFor('en');
    const one = [log[0]];
    const shown = viewLogs(one, NO_LOG_FILTERS);
    expect(pluralizeOfTotal(t, 'settings.logsEntriesCount', shown.shown.length, shown.total)).toBe('1 of 1 entry');
    const hidden = viewLogs(one, { ...NO_LOG_FILTERS, text: 'nothing like this' });
    expect(pluralizeOfTotal(t, 'settings.logsEntriesCount', hidden.shown.length, hidden.total)).toBe('0 of 1 entry');
    expect(pluralizeOfTotal(t, 'settings.logsEntriesCount', 2, 4)).toBe('2 of 4 entries');
  });

  it('knows when a filter is set', () => {
    expect(hasLogFilter(NO_LOG_FILTERS)).toBe(false);
    expect(hasLogFilter({ ...NO_LOG_FILTERS, text: '   ' })).toBe(false);
    expect(hasLogFilter({ ...NO_LOG_FILTERS, level: 'debug' })).toBe(true);
    expect(hasLogFilter({ ...NO_LOG_FILTERS, to: '2025-01-01' })).toBe(true);
  });

  it('shows data of exactly 160 characters whole, and cuts longer data', () => {
    const exact = 'x'.repeat(160);
    expect(previewText(exact)).toEqual({ text: exact, cut: false });
    expect(previewText(exact + 'y')).toEqual({ text: `${exact}...`, cut: true });
    expect(dataText('plain')).toBe('plain');
    expect(dataText({ a: 1 })).toBe('{"a":1}');
    expect(dataText(undefined)).toBeNull();
  });

  it('names the export after the UTC date', () => {
    expect(logExportFileName(new Date('2025-06-30T23:30:00-03:00'))).toBe('talvenora-logs-2025-07-01.json');
  });
});

const stored: Branding = {
  practice_name: 'Clínica Sur',
  tagline: 'Old tagline',
  primary_color: '#2563eb',
  secondary_color: '#1d4ed8',
  accent_color: '#06b6d4',
  card_colors: DEFAULT_CARD_COLORS,
  text_color_mode: 'auto',
  text_color: null,
  default_tax_rate: 16,
  default_currency: 'MXN',
  tax_base: 'post_discount',
  tax_rounding: 'up',
};

describe('the branding form', () => {
  it('fills missing fields with the form defaults', () => {
    const form = formFromBranding({ practice_name: 'X', tax_base: 'whatever', tax_rounding: 'sideways' } as Partial<Branding>);
    expect(form.primary_color).toBe('#0066CC');
    expect(form.secondary_color).toBe('#004499');
    expect(form.tax_base).toBe('pre_discount');
    expect(form.tax_rounding).toBe('nearest');
    expect(form.text_color_mode).toBe('auto');
    expect(form.text_color).toBe('#ffffff');
    expect(form.card_colors).toEqual(DEFAULT_CARD_COLORS);
    expect(form.default_tax_rate).toBe('');
    expect(formFromBranding(stored).default_tax_rate).toBe('16');
  });

  it('sends only a changed tagline', () => {
    const form = { ...formFromBranding(stored), tagline: 'New tagline' };
    expect(brandingChanges(stored, form, 'Clínica Sur')).toEqual({ tagline: 'New tagline' });
  });

  it.each([
    ['-5', null],
    ['abc', null],
    ['', null],
    [' 8.5 ', 8.5],
    ['0', 0],
  ])('sends a tax rate typed as %j as %j', (typed, sent) => {
    const form = { ...formFromBranding(stored), default_tax_rate: typed };
    expect(brandingChanges(stored, form, 'Clínica Sur')).toEqual({ default_tax_rate: sent });
  });

  it('sends nothing for a tax rate that only changed its spelling', () => {
    const form = { ...formFromBranding(stored), default_tax_rate: '16.0' };
    expect(brandingChanges(stored, form, 'Clínica Sur')).toEqual({});
  });

  it('sends the default currency as null when USD (default) is chosen, and upper-cased otherwise', () => {
    expect(brandingChanges(stored, { ...formFromBranding(stored), default_currency: '' }, 'Clínica Sur')).toEqual({
      default_currency: null,
    });
    expect(brandingChanges(stored, { ...formFromBranding(stored), default_currency: 'eur ' }, 'Clínica Sur')).toEqual({
      default_currency: 'EUR',
    });
  });

  it('trims optional texts and sends blanks as null, but keeps a baseline of empty and null equal', () => {
    const base = { ...stored, fiscal_name: null, regimen_fiscal: '601' };
    const form = { ...formFromBranding(base), fiscal_name: '   ', regimen_fiscal: '' };
    expect(brandingChanges(base, form, 'Clínica Sur')).toEqual({ regimen_fiscal: null });
  });

  it('keeps the organization name when the name field is empty and an organization is selected', () => {
    const form = { ...formFromBranding(stored), practice_name: '' };
    expect(renameTarget(form, 'Clínica Sur')).toBeNull();
    const name = storedPracticeName(form, 'Clínica Sur');
    expect(brandingChanges(stored, form, name)).toEqual({});
  });

  it('renames only for a new, non-blank trimmed name', () => {
    const form = formFromBranding(stored);
    expect(renameTarget({ ...form, practice_name: '  Clínica Norte ' }, 'Clínica Sur')).toBe('Clínica Norte');
    expect(renameTarget({ ...form, practice_name: 'Clínica Sur ' }, 'Clínica Sur')).toBeNull();
    expect(renameTarget({ ...form, practice_name: 'Clínica Norte' }, null)).toBeNull();
    expect(storedPracticeName({ ...form, practice_name: 'Solo practice ' }, null)).toBe('Solo practice ');
  });

  it('sends changed card colours whole', () => {
    const form = { ...formFromBranding(stored) };
    form.card_colors = { ...form.card_colors, today: '#000000' };
    expect(brandingChanges(stored, form, 'Clínica Sur')).toEqual({ card_colors: { ...DEFAULT_CARD_COLORS, today: '#000000' } });
  });

  it('highlights the preset whose colours were typed by hand', () => {
    expect(highlightedPreset({ primary_color: '#0D9488', secondary_color: '#0f766e' })?.id).toBe('medical');
    expect(highlightedPreset({ primary_color: '#0d9488', secondary_color: '#000000' })).toBeUndefined();
  });

  it('offers a stored currency outside the list first', () => {
    expect(unlistedCurrency('XAF')).toBe('XAF');
    expect(unlistedCurrency('MXN')).toBeNull();
    expect(unlistedCurrency('')).toBeNull();
    expect(currencyLabel('MXN', 'en-US')).toMatch(/^MXN - .+/);
    expect(currencyLabel('QQQ', 'en-US')).toBe('QQQ');
  });
});
