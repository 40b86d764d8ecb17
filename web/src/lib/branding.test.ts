import { describe, expect, it } from 'vitest';
import { DEFAULT_BRANDING, brandingProperties, channelText, contrastTextColor, isLightColor, type Branding } from './branding';

describe('colours', () => {
  it.each([
    ['#2563eb', '37 99 235'],
    ['2563EB', '37 99 235'],
    ['#fff', null],
    ['#12345g', null],
    [null, null],
  ])('channels of %j', (color, expected) => {
    expect(channelText(color)).toBe(expected);
  });

  it('picks black on light colours and white on dark or unreadable ones', () => {
    expect(contrastTextColor('#ffffff')).toBe('#000000');
    expect(contrastTextColor('#facc15')).toBe('#000000');
    expect(contrastTextColor('#2563eb')).toBe('#FFFFFF');
    expect(contrastTextColor('nonsense')).toBe('#FFFFFF');
    expect(isLightColor('#808080')).toBe(true);
    expect(isLightColor('#707070')).toBe(false);
  });
});

describe('brandingProperties', () => {
  it('gives black text on a white primary in automatic mode', () => {
    const props = brandingProperties({ ...DEFAULT_BRANDING, primary_color: '#ffffff' });
    expect(props['--color-primary-500']).toBe('255 255 255');
    expect(props['--color-primary-600']).toBe('255 255 255');
    expect(props['--color-primary-fg']).toBe('0 0 0');
  });

  it.each([
    ['#ff0000', '191 0 0', '255 115 115'],
    ['#0f766e', '11 89 83', '123 180 175'],
  ])('gives links a darker and a lighter shade of the primary %s', (primary, darker, lighter) => {
    const props = brandingProperties({ ...DEFAULT_BRANDING, primary_color: primary });
    expect(props['--color-primary-700']).toBe(darker);
    expect(props['--color-primary-300']).toBe(lighter);
  });

  it('uses the manual text colour when chosen', () => {
    const props = brandingProperties({ ...DEFAULT_BRANDING, primary_color: '#ffffff', text_color_mode: 'manual', text_color: '#ff0000' });
    expect(props['--color-primary-fg']).toBe('255 0 0');
    expect(props['--color-card-today-fg']).toBe('255 0 0');
  });

  it('sets card colours with their hex text and skips unreadable colours', () => {
    const branding: Branding = {
      ...DEFAULT_BRANDING,
      primary_color: 'blue',
      accent_color: null,
      card_colors: { ...DEFAULT_BRANDING.card_colors!, week: 'purple', today: '22C55E' },
    };
    const props = brandingProperties(branding);
    expect(props['--color-primary-500']).toBeUndefined();
    expect(props['--color-primary-700']).toBeUndefined();
    expect(props['--color-accent-fg']).toBeUndefined();
    expect(props['--color-secondary-fg']).toBe('255 255 255');
    expect(props['--color-card-today']).toBe('34 197 94');
    expect(props['--color-card-today-hex']).toBe('22C55E');
    expect(props['--color-card-week']).toBeUndefined();
    expect(props['--color-card-week-hex']).toBeUndefined();
  });
});
