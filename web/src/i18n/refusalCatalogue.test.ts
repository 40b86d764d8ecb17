import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { REFUSAL_CATALOGUE } from './refusalCatalogue';

// The catalogue lists texts the core produces; these tests read the core's
// sources so that an entry the core no longer raises by its code, nor writes
// as text, fails here.
const SRC = resolve(__dirname, '../../../src');

function sources(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sources(path, out);
    else if (/\.(cpp|hpp)$/.test(entry.name) && entry.name !== 'refusal_catalogue.hpp') out.push(readFileSync(path, 'utf8'));
  }
  return out;
}

/** The core's string literals, adjacent literals joined as the compiler joins them. */
function literals(source: string): string[] {
  const out: string[] = [];
  const re = /"((?:[^"\\\n]|\\.)*)"/g;
  let current: string | null = null;
  let end = -1;
  for (let m = re.exec(source); m; m = re.exec(source)) {
    const text = m[1].replace(/\\(["\\])/g, '$1').replace(/\\n/g, '\n');
    if (current !== null && /^\s*$/.test(source.slice(end, m.index))) current += text;
    else {
      if (current !== null) out.push(current);
      current = text;
    }
    end = re.lastIndex;
  }
  if (current !== null) out.push(current);
  return out;
}

const CORE_LITERALS = sources(SRC).flatMap(literals);
const CORE_TEXT = CORE_LITERALS.join('\u0001');
/** Codes the core names where it raises a refusal by its code (core::refusal("CODE", ...)). */
const CORE_CODES = new Set(CORE_LITERALS);

/** Texts the core composes from pieces (a label, an action, a count's
 *  wording) that no single literal holds; each piece's caller is named. */
const COMPOSED = new Set([
  'ONLY_DEVICE_HOSTING_SYNC_CAN_2', 'ONLY_DEVICE_HOSTING_SYNC_CAN_3', 'ONLY_DEVICE_HOSTING_SYNC_CAN_4',
  'ONLY_DEVICE_HOSTING_SYNC_CAN_5', // lan/net/guards.cpp: "Only the device hosting sync can " + action
  'LOW_STOCK_THRESHOLD_MUST_ZERO', // inventory/store.cpp: check_not_negative("Low-stock threshold", ...)
  'QUANTITY_PLANNED_MUST_FINITE_POSITIVE', 'QUANTITY_USED_MUST_FINITE_POSITIVE', // visits: require_finite_positive(label, ...)
  // backup/restore.cpp: damaged_backup_text(problems) behind "Pending restore aborted: ", a start-up warning
  'PENDING_RESTORE_ABORTED_BACKUP_DAMAGED', 'PENDING_RESTORE_ABORTED_BACKUP_DAMAGED_2',
  'CALENDAR_SIGN_RETURNED_ERROR_ACCESS', // calendar/oauth.cpp: "calendar sign-in returned an error: " + the provider's code
]);

describe('refusal catalogue', () => {
  it('lists only texts the core writes', () => {
    const unwritten: string[] = [];
    for (const [code, , english] of REFUSAL_CATALOGUE) {
      // Raised by its code, the text comes from the catalogue itself.
      if (COMPOSED.has(code) || CORE_CODES.has(code)) continue;
      const pieces = english.split(/\{\d+(?::digits)?\}/).map((p) => p.trim()).filter(Boolean);
      // A piece may itself be joined from literals and values at a sentence
      // or clause boundary; each clause must be the core's own words.
      const written = pieces.every(
        (piece) =>
          CORE_TEXT.includes(piece) ||
          piece
            .split(/\s*[.;:,()]\s*/)
            .filter((clause) => clause.length > 3)
            .every((clause) => CORE_TEXT.includes(clause)),
      );
      if (!written) unwritten.push(`${code}: ${english}`);
    }
    expect(unwritten).toEqual([]);
  });

  it('names composed texts that are still in the catalogue', () => {
    const codes = new Set(REFUSAL_CATALOGUE.map(([code]) => code));
    expect([...COMPOSED].filter((code) => !codes.has(code))).toEqual([]);
  });

  it('is the list the core classifies by', () => {
    const cpp = readFileSync(join(SRC, 'core/refusal_catalogue.hpp'), 'utf8');
    const kinds: Record<string, string> = { Exact: 'exact', Pattern: 'pattern', Prefix: 'prefix' };
    // An entry may be wrapped over lines, its text split into adjacent literals.
    const literal = /"(?:[^"\\]|\\.)*"/g;
    const joined = (text: string) => (text.match(literal) ?? []).map((l) => JSON.parse(l) as string).join('');
    const core = [
      ...cpp.matchAll(/\{\s*("(?:[^"\\]|\\.)*"),\s*RefusalMatch::(\w+),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}/g),
    ].map((m) => [JSON.parse(m[1]) as string, kinds[m[2]], joined(m[3])] as const);
    expect(core).toEqual(REFUSAL_CATALOGUE);
  });
});
