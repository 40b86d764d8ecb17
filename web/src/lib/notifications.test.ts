import { describe, expect, it } from 'vitest';
import { translatorFor } from '../i18n/lookup';
import {
  PANEL_LIMIT,
  badgeText,
  bellLabel,
  clearInRounds,
  followableLink,
  historyCategory,
  historyEmptyKind,
  historyView,
  isActionableAssignment,
  displayDate,
  mergeNotifications,
  notificationText,
  relativeTime,
  statusCounts,
  type HistoryEntry,
  type LocalNotification,
  type RemoteNotification,
} from './notifications';

const NOW = Date.parse('2026-12-15T12:00:00Z');
const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

const local = (over: Partial<LocalNotification>): LocalNotification => ({
  id: 'n1',
  user_id: 'u1',
  notification_type: 'low_stock',
  title: 'Low stock',
  message: '',
  is_read: 0,
  created_at: ago(0),
  ...over,
});
const remote = (over: Partial<RemoteNotification>): RemoteNotification => ({
  id: 'r1',
  title: 'Account',
  body: '',
  createdAt: ago(0),
  readAt: null,
  ...over,
});

describe('the bell', () => {
  it.each([
    [59, 'en', 'Just now'],
    [59 * 60, 'en', '59m'],
    [23 * 3600, 'en', '23h'],
    [6 * 86400, 'en', '6d'],
    [8 * 86400, 'en', '12/7/2026'],
    [59, 'es', 'Ahora mismo'],
    [59 * 60, 'es', '59 min'],
    [23 * 3600, 'es', '23 h'],
    [6 * 86400, 'es', '6 d'],
    [8 * 86400, 'es', '7/12/2026'],
  ] as const)('shows %i s ago in %s as %s', (seconds, language, text) => {
    expect(relativeTime(ago(seconds), NOW, language, translatorFor(language))).toBe(text);
  });

  it('merges both sources newest first and keeps the first fifteen of twenty', () => {
    const locals = Array.from({ length: 10 }, (_, i) => local({ id: `l${i}`, created_at: ago(i * 120) }));
    const remotes = Array.from({ length: 10 }, (_, i) => remote({ id: `r${i}`, createdAt: ago(i * 120 + 60), readAt: i === 0 ? ago(1) : null }));
    const merged = mergeNotifications(locals, remotes);
    expect(merged.map((e) => e.id).slice(0, 4)).toEqual(['local:l0', 'remote:r0', 'local:l1', 'remote:r1']);
    expect(merged[1].read).toBe(true);
    expect(merged[3].read).toBe(false);
    expect(merged).toHaveLength(20);
    expect(merged.length - Math.min(merged.length, PANEL_LIMIT)).toBe(5);
    expect(merged.slice(0, PANEL_LIMIT).at(-1)?.id).toBe('local:l7');
  });

  it.each([
    [0, '', 'Notifications'],
    [3, '3', 'Notifications (3)'],
    [9, '9', 'Notifications (9)'],
    [10, '9+', 'Notifications (10)'],
  ])('shows a count of %i as "%s" and names the bell "%s"', (count, badge, label) => {
    expect(badgeText(count)).toBe(badge);
    expect(bellLabel(count, translatorFor('en'))).toBe(label);
  });

  const assignment = local({ notification_type: 'appointment_assignment', entity_id: 'a1', user_id: 'u1' });
  it.each([
    ['pending for this user', assignment, { staff_id: 'u1', assignment_status: 'pending', status: 'scheduled' }, true],
    ['assigned to another member', assignment, { staff_id: 'u2', assignment_status: 'pending', status: 'scheduled' }, false],
    ['already answered', assignment, { staff_id: 'u1', assignment_status: 'accepted', status: 'scheduled' }, false],
    ['completed meanwhile', assignment, { staff_id: 'u1', assignment_status: 'pending', status: 'completed' }, false],
    ['a no-show', assignment, { staff_id: 'u1', assignment_status: 'pending', status: 'no-show' }, false],
    ['appointment not read yet', assignment, undefined, true],
    ['appointment gone', assignment, null, false],
    ['not an assignment', local({ entity_id: 'a1' }), undefined, false],
    ['an assignment without an appointment', local({ notification_type: 'appointment_assignment' }), undefined, false],
  ] as const)('an assignment %s is actionable: %s', (_name, n, reading, expected) => {
    expect(isActionableAssignment(n, reading)).toBe(expected);
  });

  it.each([
    ['/inventory', '/inventory'],
    ['/appointments?action=new', '/appointments?action=new'],
    ['https://x', null],
    ['//x', null],
    ['javascript:x', null],
    ['/\\evil.example', null],
    ['inventory', null],
    ['', null],
    [null, null],
  ])('follows the link %j as %j', (url, expected) => {
    expect(followableLink(url)).toBe(expected);
  });
});

describe('clearing the bell', () => {
  /** A store of `total` entries listed 100 at a time; `keep` entries stay. */
  function store(total: number, keep = 0, failAt = -1) {
    let left = Array.from({ length: total }, (_, i) => i);
    let lists = 0;
    let dismissed = 0;
    return {
      list: async () => {
        lists += 1;
        return left.slice(0, 100);
      },
      removable: async (items: number[]) => items.filter((i) => i >= keep),
      dismiss: async (i: number) => {
        if (i === failAt) throw new Error('refused');
        dismissed += 1;
        left = left.filter((x) => x !== i);
      },
      stats: () => ({ lists, dismissed, left: left.length }),
    };
  }

  it.each([
    ['a short list once', 40, 0, -1, true, { lists: 1, dismissed: 40, left: 0 }],
    ['a full page again', 150, 0, -1, true, { lists: 2, dismissed: 150, left: 0 }],
    ['exactly a page, then the empty rest', 100, 0, -1, true, { lists: 2, dismissed: 100, left: 0 }],
    ['at most ten rounds', 2000, 0, -1, true, { lists: 10, dismissed: 1000, left: 1000 }],
    ['nothing but kept entries', 3, 3, -1, true, { lists: 1, dismissed: 0, left: 3 }],
    ['no further round after a failure', 150, 0, 7, false, { lists: 1, dismissed: 99, left: 51 }],
  ] as const)('clears %s', async (_name, total, keep, failAt, ok, stats) => {
    const s = store(total, keep, failAt);
    expect(await clearInRounds(s.list, s.removable, s.dismiss)).toBe(ok);
    expect(s.stats()).toEqual(stats);
  });
});

describe('the history page', () => {
  const entry = (over: Partial<HistoryEntry>): HistoryEntry => ({
    id: 'h',
    notification_type: 'low_stock',
    title: 'Gloves running low',
    message: '',
    is_read: 0,
    is_dismissed: 0,
    created_at: ago(0),
    ...over,
  });
  const entries = [
    entry({ id: '1', notification_type: 'low_stock', title: 'Gloves low' }),
    entry({ id: '2', notification_type: 'overdue_invoice', title: 'Invoice INV-7 overdue', is_read: 1 }),
    entry({ id: '3', notification_type: 'recare_reminder', title: 'Ana due for hygiene', is_dismissed: 1 }),
    entry({ id: '4', notification_type: 'mystery_type', title: 'Something else', is_read: 1, is_dismissed: 1 }),
    entry({ id: '5', notification_type: 'expiring_lot', title: 'Lot expiring', message: 'Gauze lot 12' }),
  ];

  it('counts a dismissed entry only as dismissed, never as unread or read', () => {
    expect(statusCounts(entries)).toEqual({ all: 5, unread: 2, read: 1, dismissed: 2 });
  });

  it.each([
    ['followup_reminder', 'clinical'],
    ['appointment_reminder', 'clinical'],
    ['overdue_invoice', 'billing'],
    ['inventory_shortfall', 'inventory'],
    ['org_sync_failed', 'system'],
    ['backup_failed', 'system'],
    ['mystery_type', 'system'],
    ['constructor', 'system'],
  ])('files %s under %s', (type, category) => {
    expect(historyCategory(type)).toBe(category);
  });

  it.each([
    ['all', '', 'all', ['1', '2', '3', '4', '5'], ['clinical', 'billing', 'inventory', 'system']],
    ['unread', '', 'all', ['1', '5'], ['inventory']],
    ['all', 'gauze', 'all', ['5'], ['inventory']],
    ['all', '  INVOICE ', 'all', ['2'], ['billing']],
    ['all', 'invoice', 'inventory', [], ['billing']],
    ['dismissed', '', 'system', ['4'], ['clinical', 'system']],
  ] as const)('status %s, search %j and category %s show %j with buttons %j', (status, search, category, ids, buttons) => {
    const view = historyView(entries, status, search, category);
    expect(view.shown.map((e) => e.id)).toEqual(ids);
    expect(view.categories.map((c) => c.category)).toEqual(buttons);
  });

  it('offers "Go to reminders" only with both filters on all', () => {
    expect(historyEmptyKind('all', 'all')).toBe('none');
    expect(historyEmptyKind('read', 'all')).toBe('filtered');
    expect(historyEmptyKind('all', 'billing')).toBe('filtered');
  });
});

describe('clinic notifications in the language read now', () => {
  const en = translatorFor('en');
  const es = translatorFor('es');
  // A notification as a scan in English stored it, with the values it kept.
  const scanned = (type: string, params: Record<string, unknown>) => ({
    notification_type: type,
    title: 'stored title',
    message: 'stored message',
    metadata: JSON.stringify({ params }),
  });
  const cases: [string, ReturnType<typeof scanned>, [string, string], [string, string]][] = [
    [
      'low stock, nothing left',
      scanned('low_stock', { name: 'Guantes', unit: 'caja', available: '0', threshold: '2' }),
      ['Low stock: Guantes', '0 boxes available (threshold 2).'],
      ['Inventario bajo: Guantes', 'Disponible: 0 cajas (umbral 2).'],
    ],
    [
      'low stock, one unit left',
      scanned('low_stock', { name: 'Gasa', unit: 'units', available: '1', threshold: '5' }),
      ['Low stock: Gasa', '1 unit available (threshold 5).'],
      ['Inventario bajo: Gasa', 'Disponible: 1 unidad (umbral 5).'],
    ],
    [
      'a lot of one unit, expiring',
      scanned('expiring_lot', { item: 'Resina', lot: 'A-1', quantity: '1', expiry: '2026-03-05', expired: false }),
      ['Lot expiring: Resina A-1', '1 unit, expires 03/05/2026.'],
      ['Lote por vencer: Resina A-1', '1 unidad, vence 05/03/2026.'],
    ],
    [
      'a lot of four, expired',
      scanned('expiring_lot', { item: 'Gasa', lot: 'B-2', quantity: '4', expiry: '2026-03-04', expired: true }),
      ['Lot expired: Gasa B-2', '4 units, expires 03/04/2026.'],
      ['Lote vencido: Gasa B-2', '4 unidades, vence 04/03/2026.'],
    ],
    [
      'an overdue invoice',
      scanned('overdue_invoice', { number: 'INV-7', balance: '150.13', due: '2026-03-01' }),
      ['Overdue invoice INV-7', 'Balance 150.13 past due (due 03/01/2026).'],
      ['Factura vencida INV-7', 'Saldo 150.13 vencido (vencía 01/03/2026).'],
    ],
    [
      'an appointment at six',
      scanned('appointment_reminder', { first_name: 'Ana', last_name: 'López', date: '2026-03-05', time: '18:00' }),
      ['Upcoming: Ana López', '03/05/2026 at 18:00'],
      ['Próxima cita: Ana López', '05/03/2026 a las 18:00'],
    ],
    [
      'an appointment at one',
      scanned('appointment_reminder', { first_name: 'Ana', last_name: 'López', date: '2026-03-05', time: '01:30' }),
      ['Upcoming: Ana López', '03/05/2026 at 01:30'],
      ['Próxima cita: Ana López', '05/03/2026 a la 01:30'],
    ],
    [
      'a follow-up with a date-time',
      scanned('followup_reminder', { patient: 'Ana López', reason: 'Check healing', due: '2026-03-06T10:00:00+00:00' }),
      ['Follow-up: Ana López', 'Check healing (due 03/06/2026)'],
      ['Seguimiento: Ana López', 'Check healing (vence 06/03/2026)'],
    ],
    [
      'a shortfall',
      scanned('inventory_shortfall', { name: 'Resin', unit: 'syringe', required: '2', on_hand: '0' }),
      ['Not enough stock: Resin', 'Upcoming appointments need 2 syringe, only 0 on hand.'],
      ['Inventario insuficiente: Resin', 'Las próximas citas necesitan 2 syringe, solo hay 0.'],
    ],
    [
      'a shortfall of one piece',
      scanned('inventory_shortfall', { name: 'Resin', unit: 'pieces', required: '1', on_hand: '0' }),
      ['Not enough stock: Resin', 'Upcoming appointments need 1 piece, only 0 on hand.'],
      ['Inventario insuficiente: Resin', 'Las próximas citas necesitan 1 pieza, solo hay 0.'],
    ],
    [
      'a known recall',
      scanned('recare_reminder', { patient: 'Ana López', recare_type: 'exam', due: '2026-03-01' }),
      ['Recall due: Ana López', 'Exam (due 03/01/2026)'],
      ['Revisión pendiente: Ana López', 'Examen (vencía 01/03/2026)'],
    ],
    [
      'a recall of a type of its own, without a due date',
      scanned('recare_reminder', { patient: 'Ana López', recare_type: 'whitening', due: '' }),
      ['Recall due: Ana López', 'whitening (due )'],
      ['Revisión pendiente: Ana López', 'whitening (vencía )'],
    ],
    [
      'a name that looks like a placeholder',
      scanned('low_stock', { name: '{unit}', unit: 'box', available: '3', threshold: '5' }),
      ['Low stock: {unit}', '3 boxes available (threshold 5).'],
      ['Inventario bajo: {unit}', 'Disponible: 3 cajas (umbral 5).'],
    ],
  ];
  it.each(cases)('words %s in both languages', (_name, n, english, spanish) => {
    expect(notificationText(n, en, 'en')).toEqual({ title: english[0], message: english[1] });
    expect(notificationText(n, es, 'es')).toEqual({ title: spanish[0], message: spanish[1] });
  });

  it.each([
    ['no kept values', { notification_type: 'low_stock', metadata: null }],
    ['metadata that is not JSON', { notification_type: 'low_stock', metadata: '{params' }],
    ['metadata without parameters', { notification_type: 'low_stock', metadata: '{"source":"import"}' }],
    ['a type made elsewhere', { notification_type: 'appointment_assignment', metadata: '{"params":{"name":"x"}}' }],
  ])('shows the stored texts for %s', (_name, over) => {
    const n = { title: 'Recall due: Ana', message: 'Exam (due 03/01/2026)', ...over };
    expect(notificationText(n, es, 'es')).toEqual({ title: 'Recall due: Ana', message: 'Exam (due 03/01/2026)' });
  });

  it('words the bell entries and keeps the stored notification for its actions', () => {
    const n = local({ id: 'a', ...scanned('overdue_invoice', { number: 'F-1', balance: '10.00', due: '2026-12-01' }) });
    const [entry] = mergeNotifications([n], [], (x) => notificationText(x, es, 'es'));
    expect([entry.title, entry.message]).toEqual(['Factura vencida F-1', 'Saldo 10.00 vencido (vencía 01/12/2026).']);
    expect(entry.source === 'local' && entry.local).toBe(n);
  });

  it.each([
    ['2026-12-31', '12/31/2026', '31/12/2026'],
    ['2026-03-05 10:30:00', '03/05/2026', '05/03/2026'],
    ['31/12/2026', '31/12/2026', '31/12/2026'],
    ['2026-02-30', '2026-02-30', '2026-02-30'],
    ['soon', 'soon', 'soon'],
    ['not a date at all', 'not a date', 'not a date'],
  ])('shows the date %s as %s or %s', (text, english, spanish) => {
    expect(displayDate(text, 'en')).toBe(english);
    expect(displayDate(text, 'es')).toBe(spanish);
  });
});
