// Change detection for edit forms: an update carries only what the user changed.

const isEmpty = (v: unknown) => v === null || v === undefined || v === '';

/** Whether two field values count as the same. */
export function sameFieldValue(a: unknown, b: unknown): boolean {
  if (isEmpty(a) && isEmpty(b)) return true;
  if (isEmpty(a) || isEmpty(b)) return false;
  if ((a !== null && typeof a === 'object') || (b !== null && typeof b === 'object')) {
    return JSON.stringify(a) === JSON.stringify(b);
  }
  return a === b;
}

/** The edited values of the keys whose value changed. */
export function changedFields<T extends Record<string, unknown>>(
  stored: Readonly<Record<string, unknown>> | null | undefined,
  edited: T,
): Partial<T> {
  const result: Partial<T> = {};
  const base = stored ?? {};
  for (const key of Object.keys(edited) as (keyof T & string)[]) {
    if (!sameFieldValue(base[key], edited[key])) result[key] = edited[key];
  }
  return result;
}
