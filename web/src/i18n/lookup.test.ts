import { describe, expect, it } from 'vitest';
import { en } from './en';
import { es } from './es';
import { fillDoubleBraced, fillPlaceholders, pluralize, pluralizeOfTotal, translate, type Translate } from './lookup';

const placeholders = (text: string) => [...text.matchAll(/\{\{?(\w+)\}?\}/g)].map((m) => m[0]).sort();

describe('dictionaries', () => {
  it('carry the same key set in both languages, with no empty text', () => {
    expect(Object.keys(es).sort()).toEqual(Object.keys(en).sort());
    for (const [key, text] of [...Object.entries(en), ...Object.entries(es)]) {
      expect(text.trim(), key).not.toBe('');
    }
  });

  it('use the same placeholders in both languages', () => {
    for (const key of Object.keys(en)) {
      expect(placeholders(es[key]), key).toEqual(placeholders(en[key]));
    }
  });
});

describe('translate', () => {
  it.each([
    ['a known key', 'en', 'common.loading', undefined, 'Loading...'],
    ['a known key in Spanish', 'es', 'time.pm', undefined, 'p.m.'],
    ['an unknown key with a fallback', 'es', 'patients.brandNew', 'New text', 'New text'],
    ['an unknown key with an empty fallback', 'en', 'patients.brandNew', '', 'patients.brandNew'],
    ['an unknown key without fallback', 'en', 'patients.brandNew', undefined, 'patients.brandNew'],
  ] as const)('%s', (_name, language, key, fallback, expected) => {
    expect(translate(language, key, fallback)).toBe(expected);
  });
});

describe('pluralize', () => {
  const dict: Record<string, string> = {
    'reminders.daysN': '{n} days',
    'reminders.daysNOne': '{n} day',
    'items.count': '{count} items, {count} shown',
    'items.remaining': '{days} days left',
    'list.showing': 'Showing {n} of {total}',
    'list.showingOne': 'Showing {n} of {total} entry',
  };
  const t: Translate = (key, fallback) => dict[key] || fallback || key;

  it.each([
    ['the singular variant for exactly 1', 'reminders.daysN', 1, undefined, undefined, '1 day'],
    ['the plural text for 0', 'reminders.daysN', 0, undefined, undefined, '0 days'],
    ['the plural text for 2', 'reminders.daysN', 2, undefined, undefined, '2 days'],
    ['the plural text for 1 without a One key or singular fallback', 'items.count', 1, undefined, undefined, '1 items, {count} shown'],
    ['the singular fallback when no One key exists', 'items.count', 1, undefined, 'one item', 'one item'],
    ['the fallback for an unknown key', 'nothing.here', 3, '{n} things', undefined, '3 things'],
    ['a {days} placeholder', 'items.remaining', 4, undefined, undefined, '4 days left'],
  ])('uses %s', (_name, key, count, fallback, singular, expected) => {
    expect(pluralize(t, key, count, fallback, singular)).toBe(expected);
  });

  it('of a total chooses the form by the total', () => {
    expect(pluralizeOfTotal(t, 'list.showing', 1, 1)).toBe('Showing 1 of 1 entry');
    expect(pluralizeOfTotal(t, 'list.showing', 1, 5)).toBe('Showing 1 of 5');
  });
});

describe('placeholders', () => {
  it('fill single and double braces by name and leave unknown names', () => {
    expect(fillPlaceholders('Showing {shown} of {total} ({other})', { shown: 3, total: 10 })).toBe('Showing 3 of 10 ({other})');
    expect(fillDoubleBraced('Minimum length is {{n}}', { n: 8 })).toBe('Minimum length is 8');
    expect(fillPlaceholders('Pay $1 for {name}', { name: '$& me' })).toBe('Pay $1 for $& me');
  });
});
