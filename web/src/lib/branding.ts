// The practice branding as the interface holds it, and how colours reach the page.

export type CardColors = {
  patients: string;
  today: string;
  week: string;
  completed: string;
  revenue: string;
  profit: string;
};

export const CARD_COLOR_KEYS = ['patients', 'today', 'week', 'completed', 'revenue', 'profit'] as const;

/** The branding record as the core sends it; fields the interface does not
 *  read are carried through unchanged. */
export type Branding = {
  practice_name: string;
  tagline?: string | null;
  logo_path?: string | null;
  primary_color: string;
  secondary_color?: string | null;
  accent_color?: string | null;
  card_colors?: CardColors | null;
  text_color_mode?: string | null;
  text_color?: string | null;
  default_currency?: string | null;
  regimen_fiscal?: string | null;
  fiscal_name?: string | null;
  [field: string]: unknown;
};

export const DEFAULT_CARD_COLORS: CardColors = {
  patients: '#3b82f6',
  today: '#22c55e',
  week: '#a855f7',
  completed: '#6b7280',
  revenue: '#10b981',
  profit: '#10b981',
};

export const DEFAULT_BRANDING: Branding = {
  practice_name: 'My Practice',
  primary_color: '#2563eb',
  secondary_color: '#1d4ed8',
  accent_color: '#06b6d4',
  card_colors: DEFAULT_CARD_COLORS,
  text_color_mode: 'auto',
  regimen_fiscal: null,
  fiscal_name: null,
};

export type BrandingPreset = { id: string; name: string; primary: string; secondary: string; cards: CardColors };

const cards = (...c: [string, string, string, string, string, string]): CardColors => ({
  patients: c[0],
  today: c[1],
  week: c[2],
  completed: c[3],
  revenue: c[4],
  profit: c[5],
});

export const BRANDING_PRESETS: readonly BrandingPreset[] = [
  { id: 'default', name: 'Default Blue', primary: '#2563eb', secondary: '#1d4ed8', cards: DEFAULT_CARD_COLORS },
  {
    id: 'medical',
    name: 'Medical Teal',
    primary: '#0d9488',
    secondary: '#0f766e',
    cards: cards('#0d9488', '#22c55e', '#06b6d4', '#64748b', '#059669', '#059669'),
  },
  {
    id: 'professional',
    name: 'Professional Slate',
    primary: '#475569',
    secondary: '#334155',
    cards: cards('#475569', '#16a34a', '#7c3aed', '#64748b', '#059669', '#059669'),
  },
  {
    id: 'warm',
    name: 'Warm Rose',
    primary: '#e11d48',
    secondary: '#be123c',
    cards: cards('#e11d48', '#f97316', '#db2777', '#78716c', '#059669', '#059669'),
  },
];

/** [r, g, b] of a six-digit hex colour with an optional "#", else null. */
export function hexChannels(color: unknown): [number, number, number] | null {
  if (typeof color !== 'string') return null;
  const m = /^#?([0-9a-fA-F]{6})$/.exec(color.trim());
  if (!m) return null;
  const n = Number.parseInt(m[1], 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** "37 99 235" for #2563eb; null for an unreadable colour. */
export function channelText(color: unknown): string | null {
  const c = hexChannels(color);
  return c ? c.join(' ') : null;
}

function relativeLuminance(color: unknown): number {
  const c = hexChannels(color);
  if (!c) return 0;
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function isLightColor(color: unknown): boolean {
  return relativeLuminance(color) > 0.179;
}

/** Black text on light colours, white on dark ones. */
export function contrastTextColor(color: unknown): '#000000' | '#FFFFFF' {
  return isLightColor(color) ? '#000000' : '#FFFFFF';
}

/** The text colour on a branding colour: the manual colour when chosen, else contrast. */
export function textColorOn(branding: Branding, color: unknown): string {
  if (branding.text_color_mode === 'manual' && branding.text_color) return branding.text_color;
  return contrastTextColor(color);
}

/** A colour mixed a quarter toward black and nearly half toward white, as "r g b" texts. */
function shadeChannels(color: unknown): { darker: string; lighter: string } | null {
  const c = hexChannels(color);
  if (!c) return null;
  return {
    darker: c.map((v) => Math.round(v * 0.75)).join(' '),
    lighter: c.map((v) => Math.round(v + (255 - v) * 0.45)).join(' '),
  };
}

/** The custom properties that a branding sets on the root element. Colours
 *  that are not six hex digits are left out. */
export function brandingProperties(branding: Branding): Record<string, string> {
  const props: Record<string, string> = {};
  const put = (name: string, color: unknown) => {
    const text = channelText(color);
    if (text !== null) props[name] = text;
  };
  const primary = branding.primary_color;
  if (hexChannels(primary)) {
    put('--color-primary-500', primary);
    put('--color-primary-600', primary);
    put('--color-primary-fg', textColorOn(branding, primary));
    // Links and hovers use the darker shade on light pages and the lighter
    // one on dark pages; both follow the practice's colour.
    const shade = shadeChannels(primary);
    if (shade) {
      props['--color-primary-700'] = shade.darker;
      props['--color-primary-300'] = shade.lighter;
    }
  }
  if (branding.secondary_color && hexChannels(branding.secondary_color)) {
    put('--color-secondary-fg', textColorOn(branding, branding.secondary_color));
  }
  if (branding.accent_color && hexChannels(branding.accent_color)) {
    put('--color-accent-fg', textColorOn(branding, branding.accent_color));
  }
  const cardColors = branding.card_colors ?? DEFAULT_CARD_COLORS;
  for (const key of CARD_COLOR_KEYS) {
    const color = cardColors[key];
    if (!hexChannels(color)) continue;
    put(`--color-card-${key}`, color);
    props[`--color-card-${key}-hex`] = color;
    put(`--color-card-${key}-fg`, textColorOn(branding, color));
  }
  return props;
}

/** Fills what an older record lacks. */
export function completeBranding(record: Branding): Branding {
  return {
    ...record,
    card_colors: record.card_colors ?? DEFAULT_CARD_COLORS,
    text_color_mode: record.text_color_mode ?? 'auto',
  };
}

export function applyBrandingToDocument(branding: Branding, root: HTMLElement = document.documentElement): void {
  for (const [name, value] of Object.entries(brandingProperties(branding))) root.style.setProperty(name, value);
}
