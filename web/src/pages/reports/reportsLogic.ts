// The reports page's pure rules: the period a kind of range covers, the CSV
// cells it writes, and the DMFT index of a patient's chart.
import { LOWER_PERMANENT, UPPER_PERMANENT } from '../../lib/dental/dentition';

export type PeriodKind = 'week' | 'month' | 'quarter' | 'year' | 'custom';
export type ReportRange = { start: string; end: string };

const localDate = (d: Date) =>
  `${String(d.getFullYear()).padStart(4, '0')}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;

/** The local dates a kind of period covers up to today; nothing for `custom`,
 *  whose dates stay as the person set them. */
export function resolveReportRange(kind: PeriodKind, today: Date): ReportRange | null {
  const end = localDate(today);
  const y = today.getFullYear();
  const m = today.getMonth();
  switch (kind) {
    case 'week':
      return { start: localDate(new Date(y, m, today.getDate() - 6)), end };
    case 'month':
      return { start: localDate(new Date(y, m, 1)), end };
    case 'quarter':
      return { start: localDate(new Date(y, m - (m % 3), 1)), end };
    case 'year':
      return { start: localDate(new Date(y, 0, 1)), end };
    default:
      return null;
  }
}

// A spreadsheet reads a cell that begins with one of these as a formula.
const FORMULA_START = /^[=+\-@\t\r\n]/;

/** A value cell: always between double quotes, doubled quotes inside, and an
 *  apostrophe in front of text a spreadsheet would take for a formula. */
export function quotedCell(value: string | number | null | undefined): string {
  const text = value === null || value === undefined ? '' : String(value);
  const safe = FORMULA_START.test(text) ? `'${text}` : text;
  return `"${safe.replace(/"/g, '""')}"`;
}

/** A header or label cell: plain unless its text needs quoting. */
export function plainCell(text: string): string {
  return /["\r\n,]/.test(text) || /^[=+\-@\t]/.test(text) ? quotedCell(text) : text;
}

/** The file text: one line per row, each ended by a line feed, then an empty
 *  line and the period row. Cells are written as they are given. */
export function csvText(rows: readonly (readonly (string | number)[])[], periodLabel: string, periodText: string): string {
  const lines = rows.map((cells) => cells.map(String).join(','));
  lines.push('', `${plainCell(periodLabel)},${quotedCell(periodText)}`);
  return `${lines.join('\n')}\n`;
}

export type ChartFinding = { tooth_fdi: number; condition_code: string; indication?: string | null; resolved_at?: string | null };
export type Dmft = { decayed: number; missing: number; filled: number; total: number };

const PERMANENT = new Set<number>([...UPPER_PERMANENT, ...LOWER_PERMANENT]);
const FILLED = new Set(['filling', 'crown', 'veneer', 'rct', 'bridge']);

function component(f: ChartFinding): 'D' | 'M' | 'F' | null {
  if (f.condition_code === 'caries') return 'D';
  if (f.condition_code === 'missing' || f.condition_code === 'extract') return f.indication === 'other' ? null : 'M';
  return FILLED.has(f.condition_code) ? 'F' : null;
}

/** Decayed, missing and filled permanent teeth from the open findings; a
 *  tooth counts once, decayed before missing before filled. */
export function computeDmft(findings: readonly ChartFinding[]): Dmft {
  const rank = { D: 0, M: 1, F: 2 } as const;
  const byTooth = new Map<number, 'D' | 'M' | 'F'>();
  for (const f of findings) {
    if (f.resolved_at || !PERMANENT.has(f.tooth_fdi)) continue;
    const c = component(f);
    if (!c) continue;
    const held = byTooth.get(f.tooth_fdi);
    if (!held || rank[c] < rank[held]) byTooth.set(f.tooth_fdi, c);
  }
  const count = (c: 'D' | 'M' | 'F') => [...byTooth.values()].filter((x) => x === c).length;
  const decayed = count('D');
  const missing = count('M');
  const filled = count('F');
  return { decayed, missing, filled, total: decayed + missing + filled };
}
