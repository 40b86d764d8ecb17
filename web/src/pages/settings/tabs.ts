// The Settings page's tabs and how a `tab` query value picks one.

export const SETTINGS_TAB_IDS = ['profile', 'preferences', 'branding', 'billing', 'backup', 'security', 'connections', 'dental', 'templates', 'logs'] as const;
export type SettingsTabId = (typeof SETTINGS_TAB_IDS)[number];

/** Older or friendlier names that links use for a tab. */
const TAB_ALIASES: Readonly<Record<string, SettingsTabId>> = {
  appearance: 'preferences',
  language: 'preferences',
  devices: 'connections',
  integrations: 'connections',
};

/** The tab a query value names: the id itself, the tab of an alias, or
 *  nothing for anything else (an empty value included). */
export function resolveTabId(value: string | null | undefined): SettingsTabId | undefined {
  if (!value) return undefined;
  if ((SETTINGS_TAB_IDS as readonly string[]).includes(value)) return value as SettingsTabId;
  return Object.prototype.hasOwnProperty.call(TAB_ALIASES, value) ? TAB_ALIASES[value] : undefined;
}

export const TAB_LABEL_KEYS: Readonly<Record<SettingsTabId, string>> = {
  profile: 'settings.profile',
  preferences: 'settings.preferences',
  branding: 'settings.branding',
  billing: 'settings.billing',
  backup: 'settings.backup',
  security: 'settings.security',
  connections: 'settings.connections',
  dental: 'settings.dental',
  templates: 'settings.templates',
  logs: 'settings.logs',
};
