// What a visit holds more than once: the same treatment-plan template, the
// same prescription template or the same service attached twice, which two
// workstations can do before they sync. Each extra attachment reserves its
// materials again, so the form names them for detaching.

export type Repeated = { key: string; name: string; count: number };

/**
 * The keys that occur more than once in the rows, in order of first
 * appearance, each with the name of its first row and how often it occurs.
 */
export function repeatedByKey<T>(rows: readonly T[], keyOf: (row: T) => string, nameOf: (row: T) => string): Repeated[] {
  const seen = new Map<string, Repeated>();
  for (const row of rows) {
    const key = keyOf(row);
    const entry = seen.get(key);
    if (entry) entry.count += 1;
    else seen.set(key, { key, name: nameOf(row), count: 1 });
  }
  return [...seen.values()].filter((entry) => entry.count > 1);
}

/** The keys of the rows that share their key with another row. */
export function repeatedKeys<T>(rows: readonly T[], keyOf: (row: T) => string): Set<string> {
  return new Set(repeatedByKey(rows, keyOf, () => '').map((entry) => entry.key));
}

type PlanLike = { template_id: string; template_name: string };
type ServiceLike = { service_id: string; service_name: string };

/**
 * Everything attached to the visit more than once: treatment plans by
 * template, then prescriptions by template, then service lines by service.
 */
export function repeatedAttachments(plans: readonly PlanLike[], prescriptions: readonly PlanLike[], services: readonly ServiceLike[]): Repeated[] {
  const byTemplate = (rows: readonly PlanLike[]) => repeatedByKey(rows, (r) => r.template_id, (r) => r.template_name);
  return [...byTemplate(plans), ...byTemplate(prescriptions), ...repeatedByKey(services, (s) => s.service_id, (s) => s.service_name)];
}

/** The warning's list: each name followed by its count in parentheses, joined by "; ". */
export function repeatedItemsText(repeated: readonly Repeated[]): string {
  return repeated.map((entry) => `${entry.name} (${entry.count})`).join('; ');
}
