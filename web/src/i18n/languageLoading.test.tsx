// @vitest-environment jsdom
// The window parses only the language it speaks; the other arrives when the
// language changes. The shared set-up loads both, so each test here takes a
// fresh copy of the i18n modules with nothing loaded.
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type I18n = typeof import('./index') & typeof import('./lookup');

async function freshI18n(): Promise<I18n> {
  vi.resetModules();
  const lookup = await import('./lookup');
  const index = await import('./index');
  return { ...lookup, ...index };
}

function Probe({ i18n }: { i18n: I18n }) {
  const { t, language, setLanguage } = i18n.useLanguage();
  return (
    <div>
      <p data-testid="text">{t('common.loading')}</p>
      <p data-testid="language">{language}</p>
      <button onClick={() => setLanguage('es')}>es</button>
      <button onClick={() => setLanguage('en')}>en</button>
    </div>
  );
}

describe('dictionaries loaded by language', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    localStorage.clear();
  });

  it('loads a language once, and only the one asked for', async () => {
    const i18n = await freshI18n();
    expect(i18n.dictionaryLoaded('en')).toBe(false);
    expect(i18n.translate('en', 'common.loading', 'fallback')).toBe('fallback');
    await Promise.all([i18n.loadDictionary('en'), i18n.loadDictionary('en')]);
    expect(i18n.dictionaryLoaded('en')).toBe(true);
    expect(i18n.dictionaryLoaded('es')).toBe(false);
    expect(Object.keys(i18n.DICTIONARIES.es)).toHaveLength(0);
    expect(i18n.translate('en', 'common.loading')).toBe('Loading...');
  });

  it('switching language loads the other dictionary and shows its texts, never a key', async () => {
    localStorage.setItem('language', 'en');
    const i18n = await freshI18n();
    await i18n.loadDictionary('en');
    render(
      <i18n.LanguageProvider>
        <Probe i18n={i18n} />
      </i18n.LanguageProvider>,
    );
    expect(screen.getByTestId('text').textContent).toBe('Loading...');

    await act(async () => screen.getByRole('button', { name: 'es' }).click());
    // The click started the load; the window shows Spanish once it is done.
    await act(() => i18n.loadDictionary('es'));
    expect(i18n.dictionaryLoaded('es')).toBe(true);
    expect(screen.getByTestId('language').textContent).toBe('es');
    expect(screen.getByTestId('text').textContent).toBe(i18n.DICTIONARIES.es['common.loading']);
    expect(screen.getByTestId('text').textContent).not.toBe('Loading...');
    expect(document.documentElement.lang).toBe('es');
    expect(localStorage.getItem('language')).toBe('es');

    await act(async () => screen.getByRole('button', { name: 'en' }).click());
    expect(screen.getByTestId('text').textContent).toBe('Loading...');
  });

  it('of two changes asked in a row, the later one is shown', async () => {
    localStorage.setItem('language', 'en');
    const i18n = await freshI18n();
    await i18n.loadDictionary('en');
    render(
      <i18n.LanguageProvider>
        <Probe i18n={i18n} />
      </i18n.LanguageProvider>,
    );
    // Spanish is still loading when English is asked for again.
    await act(async () => {
      screen.getByRole('button', { name: 'es' }).click();
      screen.getByRole('button', { name: 'en' }).click();
    });
    await act(() => i18n.loadDictionary('es'));
    expect(screen.getByTestId('language').textContent).toBe('en');
    expect(screen.getByTestId('text').textContent).toBe('Loading...');
  });
});
