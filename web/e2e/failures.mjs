// A `node --test` reporter that writes every failing test, one a line, as
// its file's path, a tab and the test's name (a nested test's names joined
// by " > "), for run.mjs to run those files once more and to name the tests
// that passed only then.
export default async function* failedTests(source) {
  const lines = new Set();
  // The names of the tests under way, by file (files run at the same time).
  const open = new Map();
  for await (const event of source) {
    if (event.type !== 'test:start' && event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { nesting, name, file } = event.data;
    if (!file) continue;
    if (!open.has(file)) open.set(file, []);
    const names = open.get(file);
    if (event.type === 'test:start') {
      names[nesting] = name;
      names.length = nesting + 1;
      continue;
    }
    if (event.type === 'test:fail') lines.add(`${file}\t${[...names.slice(0, nesting), name].join(' > ')}`);
  }
  if (lines.size) yield `${[...lines].join('\n')}\n`;
}
