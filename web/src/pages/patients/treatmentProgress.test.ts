import { describe, expect, it } from 'vitest';
import { progressFraction, sessionsText } from './TreatmentProgress';

const t = (key: string) => ({ 'patients.progressSessions': '{n} of {total} sessions', 'patients.progressSessionsOne': '{n} of {total} session' })[key] ?? key;

describe('treatment progress', () => {
  it.each([
    [2, 4, 0.5],
    [5, 4, 1],
    [3, 0, 0],
    [1, -1, 0],
    [0, 3, 0],
  ])('%i of %i sessions fills %d of the bar', (completed, expected, fraction) => {
    expect(progressFraction({ completed_sessions: completed, expected_sessions: expected })).toBe(fraction);
  });

  it('uses the singular wording for a one-session course', () => {
    expect(sessionsText(t, { completed_sessions: 0, expected_sessions: 1 })).toBe('0 of 1 session');
    expect(sessionsText(t, { completed_sessions: 2, expected_sessions: 3 })).toBe('2 of 3 sessions');
  });
});
