import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from './en';
import { es } from './es';

// Every key the interface names literally, as t('key') or through the
// pluralizing helpers, must have a text in both dictionaries: a key missing
// from one shows its fallback (English) or the bare key to that language's
// readers. Keys built at run time are checked where their tables live.

const SRC = join(__dirname, '..');

function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

const KEY_USE = /\bt\(\s*'([a-zA-Z][\w-]*(?:\.[\w-]+)+)'|\bpluralize(?:OfTotal)?\(\s*t\s*,\s*'([a-zA-Z][\w-]*(?:\.[\w-]+)+)'/g;

/** Each literal key with the files that use it. */
function usedKeys(): Map<string, string[]> {
  const used = new Map<string, string[]>();
  for (const file of sourceFiles(SRC)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(KEY_USE)) {
      const key = m[1] ?? m[2];
      used.set(key, [...(used.get(key) ?? []), relative(SRC, file)]);
    }
  }
  return used;
}

describe('keys used by the interface', () => {
  const used = usedKeys();

  it('finds the keys it is meant to check', () => {
    // The scan itself must see the calls: a broken pattern would pass every key.
    expect(used.get('common.loading')?.length ?? 0).toBeGreaterThan(0);
  });

  it.each([
    ['English', en],
    ['Spanish', es],
  ] as const)('are all in the %s dictionary', (_name, dictionary) => {
    const missing = [...used.entries()].filter(([key]) => !(key in dictionary)).map(([key, files]) => `${key} (${[...new Set(files)].join(', ')})`);
    expect(missing).toEqual([]);
  });
});
