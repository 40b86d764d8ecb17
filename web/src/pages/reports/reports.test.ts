import { describe, expect, it } from 'vitest';
import { computeDmft, csvText, plainCell, quotedCell, resolveReportRange } from './reportsLogic';

describe('report periods', () => {
  it('resolves each kind on 15 May', () => {
    const today = new Date(2026, 4, 15);
    expect(resolveReportRange('week', today)).toEqual({ start: '2026-05-09', end: '2026-05-15' });
    expect(resolveReportRange('month', today)).toEqual({ start: '2026-05-01', end: '2026-05-15' });
    expect(resolveReportRange('quarter', today)).toEqual({ start: '2026-04-01', end: '2026-05-15' });
    expect(resolveReportRange('year', today)).toEqual({ start: '2026-01-01', end: '2026-05-15' });
    expect(resolveReportRange('custom', today)).toBeNull();
    expect(resolveReportRange('week', new Date(2026, 0, 3))).toEqual({ start: '2025-12-28', end: '2026-01-03' });
  });
});

describe('CSV cells', () => {
  it('defuses formulas and doubles quotes in value cells', () => {
    const cases: [string | number | null, string][] = [
      ['=HYPERLINK("x")', '"\'=HYPERLINK(""x"")"'],
      ['+1', '"\'+1"'],
      ['-2', '"\'-2"'],
      ['@sum', '"\'@sum"'],
      ['\tTab', '"\'\tTab"'],
      ['Ana "Nena" Ruiz', '"Ana ""Nena"" Ruiz"'],
      [null, '""'],
      [12.5, '"12.5"'],
    ];
    for (const [value, cell] of cases) expect(quotedCell(value), String(value)).toBe(cell);
  });

  it('quotes labels only when their text needs it', () => {
    expect(plainCell('Total Revenue')).toBe('Total Revenue');
    expect(plainCell('Revenue, net')).toBe('"Revenue, net"');
    expect(plainCell('=cmd')).toBe('"\'=cmd"');
  });

  it('ends with an empty line and the period row', () => {
    expect(csvText([['Patient', 'Visits'], [quotedCell('=Ana'), 3]], 'Period', '2026-05-01 to 2026-05-15')).toBe(
      'Patient,Visits\n"\'=Ana",3\n\nPeriod,"2026-05-01 to 2026-05-15"\n',
    );
  });
});

describe('DMFT', () => {
  const f = (tooth: number, code: string, extra: Record<string, unknown> = {}) => ({ tooth_fdi: tooth, condition_code: code, ...extra });

  it('counts each permanent tooth once, decayed first', () => {
    const findings = [
      f(16, 'filling'), f(16, 'caries'), // decayed once
      f(26, 'crown'),
      f(36, 'missing'), f(46, 'extract'),
      f(37, 'missing', { indication: 'other' }), // lost for another reason
      f(55, 'caries'), // primary tooth
      f(11, 'caries', { resolved_at: '2026-01-01' }),
      f(21, 'sealant'),
    ];
    expect(computeDmft(findings)).toEqual({ decayed: 1, missing: 2, filled: 1, total: 4 });
    expect(computeDmft([])).toEqual({ decayed: 0, missing: 0, filled: 0, total: 0 });
  });
});
