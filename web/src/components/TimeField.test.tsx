// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { setActiveLanguage } from '../i18n/language';
import { TimeField } from './TimeField';

afterEach(cleanup);

function Form({ start, seen, keepOnBlank }: { start: string; seen: (time: string) => void; keepOnBlank?: boolean }) {
  const [value, setValue] = useState(start);
  return (
    <>
      <label htmlFor="at">At</label>
      <TimeField
        id="at"
        value={value}
        onChange={(time) => {
          seen(time);
          if (time || !keepOnBlank) setValue(time);
        }}
      />
      <button type="button" onClick={() => setValue('16:45')}>
        elsewhere
      </button>
    </>
  );
}

function show(language: 'en' | 'es', start = '', keepOnBlank = false) {
  setActiveLanguage(language);
  const seen = vi.fn();
  render(
    <LanguageProvider>
      <Form start={start} seen={seen} keepOnBlank={keepOnBlank} />
    </LanguageProvider>,
  );
  return { seen, input: screen.getByLabelText('At') as HTMLInputElement };
}

describe('TimeField', () => {
  it('shows and takes the 24-hour clock in Spanish, keeping HH:MM', () => {
    const { seen, input } = show('es', '09:15');
    expect(input.type).toBe('text');
    expect(input.value).toBe('09:15');
    expect(input.placeholder).toBe('hh:mm');
    fireEvent.change(input, { target: { value: '21:30' } });
    expect(seen).toHaveBeenLastCalledWith('21:30');
    fireEvent.blur(input);
    expect(input.value).toBe('21:30');
    fireEvent.click(screen.getByRole('button', { name: 'elsewhere' }));
    expect(input.value).toBe('16:45');
  });

  it('shows AM/PM in English and takes a 24-hour time typed there too', () => {
    const { seen, input } = show('en', '09:15');
    expect(input.value).toBe('09:15 AM');
    fireEvent.change(input, { target: { value: '14:00' } });
    expect(seen).toHaveBeenLastCalledWith('14:00');
    fireEvent.blur(input);
    expect(input.value).toBe('02:00 PM');
    fireEvent.change(input, { target: { value: '12:05 am' } });
    expect(seen).toHaveBeenLastCalledWith('00:05');
  });

  it('reports no time for a bad entry, keeps the text, and says the pattern once left', () => {
    const { seen, input } = show('es', '09:15');
    fireEvent.change(input, { target: { value: '25:00' } });
    expect(seen).toHaveBeenLastCalledWith('');
    expect(input.value).toBe('25:00');
    expect(input.getAttribute('aria-invalid')).toBeNull();
    fireEvent.blur(input);
    expect(input.getAttribute('aria-invalid')).toBe('true');
    expect(screen.getByText('No es una hora: escríbala como hh:mm.').id).toBe(input.getAttribute('aria-describedby'));
    fireEvent.change(input, { target: { value: '10:00' } });
    expect(input.getAttribute('aria-invalid')).toBeNull();
  });

  it('lets a time be typed over where the form keeps its time until a whole one is typed', () => {
    const { seen, input } = show('en', '02:00', true);
    fireEvent.change(input, { target: { value: '3' } });
    expect(input.value).toBe('3');
    fireEvent.change(input, { target: { value: '3:30 pm' } });
    expect(seen).toHaveBeenLastCalledWith('15:30');
    expect(input.value).toBe('3:30 pm');
  });

  it('moves by a minute with the arrow keys, from midnight when empty', () => {
    const { seen, input } = show('es', '09:59');
    fireEvent.keyDown(input, { key: 'ArrowUp' });
    expect(input.value).toBe('10:00');
    expect(seen).toHaveBeenLastCalledWith('10:00');
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.keyDown(input, { key: 'ArrowDown' });
    expect(seen).toHaveBeenLastCalledWith('00:00');
  });
});
