// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../lib/bridge', () => ({ invoke: vi.fn(), listen: vi.fn(() => () => {}) }));

import { invoke } from '../../lib/bridge';
import { ConfirmDialogProvider } from '../../components/ConfirmDialog';
import { ToastProvider } from '../../components/Toast';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { SpecialtyProvider } from '../../state/SpecialtyProvider';
import { ClinicalNoteForm } from './ClinicalNoteForm';

const invokeMock = vi.mocked(invoke);
const VISIT = { patient_id: 'p1', appointment_id: 'a1', patient_name: 'Ana López', appointment_date: '2026-01-05' };
const PHYSIO = {
  id: 'sys-physio',
  specialty: 'physiotherapy',
  name: 'recordTemplate.physio',
  description: '',
  fields: JSON.stringify([
    { key: 'region', label: 'recordField.region', type: 'text' },
    { key: 'pain', label: 'recordField.pain', type: 'scale', min: 0, max: 10 },
    { key: 'done', label: 'Exercises done', type: 'boolean' },
  ]),
  is_system: 1,
  is_active: 1,
  sort_order: 10,
};

function core(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  invokeMock.mockImplementation(async (command: string, args?: unknown) => {
    const answer = answers[command];
    if (!answer) throw `Command ${command} not found`;
    return answer((args ?? {}) as Record<string, unknown>) as never;
  });
}

function renderForm(recordId?: string) {
  const onSaved = vi.fn();
  render(
    <LanguageProvider>
      <SpecialtyProvider>
        <ToastProvider>
          <ConfirmDialogProvider>
            <ClinicalNoteForm visit={VISIT} recordId={recordId} onClose={() => {}} onSaved={onSaved} />
          </ConfirmDialogProvider>
        </ToastProvider>
      </SpecialtyProvider>
    </LanguageProvider>,
  );
  return onSaved;
}

beforeEach(() => {
  localStorage.clear();
  setActiveLanguage('en');
  invokeMock.mockReset();
});
afterEach(cleanup);

describe('clinical note form', () => {
  it('saves no value for an untouched scale and writes false for an unticked box', async () => {
    let sent: Record<string, unknown> | null = null;
    core({
      list_record_templates: () => [PHYSIO],
      create_record: (args) => {
        sent = args.input as Record<string, unknown>;
        return { id: 'r1' };
      },
    });
    const onSaved = renderForm();
    const format = await screen.findByLabelText('Format');
    await screen.findByRole('option', { name: 'Physiotherapy session' });
    fireEvent.change(format, { target: { value: 'sys-physio' } });
    expect((screen.getByLabelText('Title *') as HTMLInputElement).value).toBe('Physiotherapy session');
    expect(screen.getByRole('slider').getAttribute('aria-valuetext')).toBe('not recorded');
    fireEvent.change(screen.getByLabelText('Region'), { target: { value: 'Knee' } });
    const box = screen.getByLabelText('Exercises done');
    fireEvent.click(box);
    fireEvent.click(box);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(sent).toMatchObject({
      patient_id: 'p1',
      appointment_id: 'a1',
      template_id: 'sys-physio',
      content: 'Region: Knee\nExercises done: false',
    });
    expect(JSON.parse((sent as unknown as { field_values: string }).field_values)).toEqual({ region: 'Knee', done: false });
  });

  it('writes a built-in template note with its title and labels in the writer\'s language', async () => {
    localStorage.setItem('language', 'es');
    setActiveLanguage('es');
    const DENTAL = {
      ...PHYSIO,
      id: 'sys-dental-note',
      specialty: 'dental',
      name: 'recordTemplate.dentalNote',
      fields: JSON.stringify([{ key: 'chiefComplaint', label: 'recordField.chiefComplaint', type: 'textarea' }]),
    };
    let sent: Record<string, unknown> | null = null;
    core({
      list_record_templates: () => [DENTAL],
      create_record: (args) => {
        sent = args.input as Record<string, unknown>;
        return { id: 'r1' };
      },
    });
    const onSaved = renderForm();
    const format = await screen.findByLabelText('Formato');
    await screen.findByRole('option', { name: 'Nota dental' });
    fireEvent.change(format, { target: { value: 'sys-dental-note' } });
    fireEvent.change(screen.getByLabelText('Motivo de consulta'), { target: { value: 'Dolor' } });
    fireEvent.click(screen.getByRole('button', { name: 'Guardar' }));
    await waitFor(() => expect(onSaved).toHaveBeenCalled());
    expect(sent).toMatchObject({ title: 'Nota dental', content: 'Motivo de consulta: Dolor' });
  });

  it('refuses to save a template note whose template is gone', async () => {
    core({
      list_record_templates: () => [],
      get_record: () => ({
        id: 'r1',
        record_type: 'notes',
        title: 'Old session',
        content: 'Region: Knee',
        template_id: 'deleted-template',
        field_values: '{"region":"Knee"}',
      }),
    });
    renderForm('r1');
    await waitFor(() => expect((screen.getByLabelText('Title *') as HTMLInputElement).value).toBe('Old session'));
    fireEvent.change(screen.getByLabelText('Title *'), { target: { value: 'New title' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText(/The template this note was written with is no longer available/);
    expect(invokeMock.mock.calls.some(([command]) => command === 'update_record')).toBe(false);
  });

  it('blocks saving when the note could not be loaded', async () => {
    core({ list_record_templates: () => [], get_record: () => null });
    renderForm('r1');
    await screen.findByText(/This note could not be loaded/);
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
