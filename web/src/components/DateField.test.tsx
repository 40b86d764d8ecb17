// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { DateField } from './DateField';

afterEach(cleanup);

function Form({ start, seen, min, max, keepOnBlank }: { start: string; seen: (iso: string) => void; min?: string; max?: string; keepOnBlank?: boolean }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <label htmlFor="due">Due</label>
      <DateField
        id="due"
        value={value}
        min={min}
        max={max}
        onChange={(iso) => {
          seen(iso);
          if (iso || !keepOnBlank) setValue(iso);
        }}
      />
      <button type="button" onClick={() => setValue('2027-01-02')}>
        elsewhere
      </button>
    </>
  );
}

function show(language: 'en' | 'es', start = '', bounds: { min?: string; max?: string; keepOnBlank?: boolean } = {}) {
  setActiveLanguage(language);
  const seen = vi.fn();
  render(
    <LanguageProvider>
      <Form start={start} seen={seen} {...bounds} />
    </LanguageProvider>,
  );
  return { seen, input: screen.getByLabelText('Due') as HTMLInputElement };
}

describe('DateField', () => {
  it('shows and takes day first in Spanish, keeping the ISO date', () => {
    const { seen, input } = show('es', '2026-04-03');
    expect(input.value).toBe('03/04/2026');
    expect(input.placeholder).toBe('dd/mm/aaaa');
    fireEvent.change(input, { target: { value: '31/12/2026' } });
    expect(seen).toHaveBeenLastCalledWith('2026-12-31');
    fireEvent.click(screen.getByRole('button', { name: 'elsewhere' }));
    expect(input.value).toBe('02/01/2027');
  });

  it('reports no date while the text is none, keeps the text, and says the pattern once left', () => {
    const { seen, input } = show('es', '2026-04-03');
    fireEvent.change(input, { target: { value: '31/02/2026' } });
    expect(seen).toHaveBeenLastCalledWith('');
    expect(input.value).toBe('31/02/2026');
    expect(input.getAttribute('aria-invalid')).toBeNull();
    fireEvent.blur(input);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByText('No es una fecha: escríbala como dd/mm/aaaa.').id).toBe(input.getAttribute('aria-describedby'));
  });

  it('lets a date be typed over where the form keeps its day until a whole one is typed', () => {
    const { seen, input } = show('es', '2026-04-03', { keepOnBlank: true });
    fireEvent.change(input, { target: { value: '1' } });
    expect(input.value).toBe('1');
    fireEvent.change(input, { target: { value: '15/05/2026' } });
    expect(seen).toHaveBeenLastCalledWith('2026-05-15');
    expect(input.value).toBe('15/05/2026');
  });

  it('writes a typed ISO date the English way when left', () => {
    const { seen, input } = show('en');
    expect(input.placeholder).toBe('mm/dd/yyyy');
    fireEvent.change(input, { target: { value: '2026-04-03' } });
    expect(seen).toHaveBeenLastCalledWith('2026-04-03');
    fireEvent.blur(input);
    expect(input.value).toBe('04/03/2026');
  });

  it('moves by a day with the arrow keys, from today when empty, within its bounds', () => {
    const { seen, input } = show('en', '2026-04-30', { max: '2026-05-01' });
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(input.value).toBe('05/01/2026');
    expect(seen).toHaveBeenLastCalledWith('2026-05-01');
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(seen).toHaveBeenLastCalledWith('2026-04-30');
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    const now = new Date();
    const today = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
    expect(seen).toHaveBeenLastCalledWith(today < '2026-05-01' ? today : '2026-05-01');
  });
});
