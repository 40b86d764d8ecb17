// Adjusting a component's own state when a value it is given changes.

import { useState } from 'react';

const sameInputs = (a: readonly unknown[], b: readonly unknown[]) => a.length === b.length && a.every((v, i) => Object.is(v, b[i]));

/** Calls `onChange` while rendering, in the first render whose `inputs`
 *  differ from the previous render's (and in the very first render when
 *  `alsoFirst`): the place to
 *  put a component's state back (the first page of a list whose search
 *  changed, no selection for another patient) before anything of the stale
 *  state is shown. `onChange` may only set this component's state. */
export function useOnChange(inputs: readonly unknown[], onChange: () => void, alsoFirst = false): void {
  const [seen, setSeen] = useState<readonly unknown[] | null>(alsoFirst ? null : inputs);
  if (seen === null || !sameInputs(seen, inputs)) {
    setSeen(inputs);
    onChange();
  }
}
