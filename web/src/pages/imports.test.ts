import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

// A page imports components, lib and state, never another page: whatever two
// areas share lives outside src/pages. This reads every module of every area
// and names each import that reaches into another area's folder.

const PAGES = dirname(fileURLToPath(import.meta.url));

// Every module specifier a file names: static imports and re-exports (also
// when they span several lines), side-effect imports, dynamic imports and the
// paths handed to vi.mock and its kin.
const SPECIFIER =
  /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.(?:mock|doMock|unmock|importActual)\s*\(\s*)(['"])([^'"\n]+)\1/g;

/** The area a path under src/pages belongs to, or null for the pages folder itself and paths outside it. */
function areaOf(path: string): string | null {
  const rel = relative(PAGES, path);
  if (rel.startsWith('..') || !rel.includes(sep)) return null;
  return rel.split(sep)[0];
}

/** "file:line imports 'specifier'" for each import of `source` (at `file`) that reaches into another area. */
function crossAreaImports(file: string, source: string): string[] {
  const own = areaOf(file);
  if (own === null) return [];
  const found: string[] = [];
  for (const match of source.matchAll(SPECIFIER)) {
    const specifier = match[2];
    if (!specifier.startsWith('.')) continue;
    const target = areaOf(resolve(dirname(file), specifier));
    if (target !== null && target !== own) {
      const line = source.slice(0, match.index).split('\n').length;
      found.push(`${relative(PAGES, file)}:${line} imports '${specifier}' from the ${target} area`);
    }
  }
  return found;
}

function modulesUnder(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return modulesUnder(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

describe('imports between page areas', () => {
  it('finds each kind of import into another area, with its line, and lets the rest pass', () => {
    const file = join(PAGES, 'records', 'Example.tsx');
    const source = [
      "import { Modal } from '../../components/Modal';", // 1: components
      "import { noteValues } from './noteForm';", // 2: own area
      "import { TimelineRow } from './parts/TimelineRow';", // 3: own area, deeper
      'import {', // 4
      '  Dialog,', // 5
      "} from '../organizations/Dialog';", // 6: another area, over several lines
      "export { patientName } from '../patients/patientForm';", // 7: a re-export
      "const tab = () => import('../documents/PatientDocumentsTab');", // 8: dynamic
      "vi.mock('../../pages/billing/ledger', () => ({}));", // 9: through src
      "import './../records/styles.css';", // 10: own area, roundabout
      "import { useState } from 'react';", // 11: a package
    ].join('\n');
    expect(crossAreaImports(file, source)).toEqual([
      "records/Example.tsx:6 imports '../organizations/Dialog' from the organizations area",
      "records/Example.tsx:7 imports '../patients/patientForm' from the patients area",
      "records/Example.tsx:8 imports '../documents/PatientDocumentsTab' from the documents area",
      "records/Example.tsx:9 imports '../../pages/billing/ledger' from the billing area",
    ]);
    // A file in a subfolder of an area may climb to its own area's root.
    expect(crossAreaImports(join(PAGES, 'records', 'parts', 'Row.tsx'), "import { noteValues } from '../noteForm';")).toEqual([]);
    // Modules outside the areas are not held to the rule.
    expect(crossAreaImports(join(PAGES, 'imports.test.ts'), "import { x } from './records/noteForm';")).toEqual([]);
  });

  it('no module of an area imports from another area', () => {
    const modules = modulesUnder(PAGES);
    expect(modules.length).toBeGreaterThan(0);
    const offending = modules.flatMap((file) => crossAreaImports(file, readFileSync(file, 'utf8')));
    expect(offending, `move what two areas share into components, lib or state:\n${offending.join('\n')}`).toEqual([]);
  });
});
