// The global search's service results.

import { formatMoney } from '../../i18n/money';
import type { SearchResult } from '../../search/searchLogic';

export type ServiceHit = { id: string; name: string; base_price: number; description?: string | null };

/** The first five services whose name contains the query, each opening the services page. */
export function serviceResults(services: readonly ServiceHit[], query: string): SearchResult[] {
  const q = query.trim().toLowerCase();
  return services
    .filter((s) => s.name.toLowerCase().includes(q))
    .slice(0, 5)
    .map((s) => ({
      type: 'service',
      id: s.id,
      title: s.name,
      subtitle: `${formatMoney(s.base_price)}${s.description ? ` - ${s.description}` : ''}`,
      href: '/services',
    }));
}
