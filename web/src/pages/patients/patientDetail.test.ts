import { describe, expect, it } from 'vitest';
import {
  channelLabel,
  dueForCreate,
  dueToLocalInput,
  followupEditInput,
  formatDue,
  localInputToIso,
  quickLinks,
  tabFromParam,
  visibleQuickLinks,
  type FollowupEdit,
} from './patientDetail';

describe('chart tabs', () => {
  const shown = ['overview', 'history', 'followups'] as const;
  it.each([
    ['followups', 'followups'],
    ['history', 'history'],
    ['billing', 'overview'],
    ['nonsense', 'overview'],
    [null, 'overview'],
  ] as const)('a tab parameter %s opens %s', (param, expected) => {
    expect(tabFromParam(param, shown)).toBe(expected);
  });
});

describe('chart quick links', () => {
  const all = () => true;
  const labels = (specialties: string[], pageExists: (path: string) => boolean = all) =>
    visibleQuickLinks(quickLinks('p 1'), specialties, pageExists).map((l) => l.labelKey);

  it('shows the specialty links only to practices of that specialty', () => {
    expect(labels(['general'])).toEqual(['patients.newAppointment', 'patients.newInvoice', 'patients.visitHistory']);
    expect(labels(['dental'])).toContain('nav.odontogram');
    expect(labels(['pediatrics'])).toContain('nav.growth');
    expect(labels(['pediatrics'])).not.toContain('nav.odontogram');
  });

  it('leaves out links to pages this build does not have, and encodes the patient id', () => {
    expect(labels(['dental'], (path) => path === '/records')).toEqual(['patients.visitHistory']);
    expect(quickLinks('p 1')[0].href).toBe('/appointments?patient=p%201&action=new');
  });
});

describe('follow-up due times', () => {
  it('sends a new due time as local wall-clock time with seconds', () => {
    expect(dueForCreate('2025-03-01T09:30')).toBe('2025-03-01T09:30:00');
    expect(dueForCreate('2025-03-01T09:30:15')).toBe('2025-03-01T09:30:15');
  });

  it('round-trips a stored time through the editor field', () => {
    const stored = new Date(2025, 2, 1, 9, 30).toISOString();
    expect(dueToLocalInput(stored)).toBe('2025-03-01T09:30');
    expect(localInputToIso('2025-03-01T09:30')).toBe(stored);
    expect(dueToLocalInput('next week')).toBe('');
    expect(localInputToIso('')).toBeNull();
  });

  it('sends only the reason when only the reason was edited', () => {
    const baseline: FollowupEdit = {
      reason: 'Post-op check',
      due: dueToLocalInput(new Date(2025, 2, 1, 9, 30).toISOString()),
      channel: 'phone',
      notes: '',
      assigned_to_staff_id: '',
    };
    expect(followupEditInput(baseline, { ...baseline, reason: '  Suture removal ' })).toEqual({ reason: 'Suture removal' });
    expect(followupEditInput(baseline, { ...baseline })).toEqual({});
    expect(followupEditInput(baseline, { ...baseline, due: '2025-03-02T10:00' })).toEqual({
      due_at: new Date(2025, 2, 2, 10, 0).toISOString(),
    });
  });

  it('shows a due value that is not a time as stored', () => {
    expect(formatDue('after the holidays', 'en')).toBe('after the holidays');
    expect(formatDue(new Date(2025, 2, 1, 9, 30).toISOString(), 'en')).toBe('03/01/2025 09:30 AM');
  });

  it('labels the four channels and shows others as stored', () => {
    const t = (key: string) => ({ 'patients.channelInPerson': 'In person' })[key] ?? key;
    expect(channelLabel(t, 'in_person')).toBe('In person');
    expect(channelLabel(t, 'whatsapp')).toBe('whatsapp');
  });
});
