// A `node --test` reporter that writes the path of every test file with a
// failing test, one a line, for run.mjs to run those files once more.
export default async function* failedFiles(source) {
  const files = new Set();
  for await (const event of source) {
    if (event.type === 'test:fail' && event.data.file) files.add(event.data.file);
  }
  if (files.size) yield `${[...files].join('\n')}\n`;
}
