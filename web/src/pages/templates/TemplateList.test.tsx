// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { LanguageProvider } from '../../i18n/LanguageProvider';
import { setActiveLanguage } from '../../i18n/language';
import { translatorFor } from '../../i18n/lookup';
import { CapacityBadge } from './TemplateList';

afterEach(() => {
  cleanup();
  localStorage.clear();
});

describe('CapacityBadge', () => {
  it.each([
    ['es', 'treatmentPlans', 1, '1disponible'],
    ['es', 'treatmentPlans', 19, '19disponibles'],
    ['es', 'prescriptions', 1, '1dispensación restante'],
    ['en', 'prescriptions', 1, '1fill left'],
    ['en', 'prescriptions', 0, '0fills left'],
    ['en', 'treatmentPlans', 1500, '1,500available'],
  ] as const)('in %s, %s with a capacity of %d reads %j', (language, page, capacity, expected) => {
    localStorage.setItem('language', language);
    setActiveLanguage(language);
    const t = translatorFor(language);
    render(
      <LanguageProvider>
        <CapacityBadge
          capacity={capacity}
          unlimitedText="-"
          unitText={t(`${page}.capacityUnit`)}
          unitTextOne={t(`${page}.capacityUnitOne`)}
          zeroText={t(`${page}.capacityZero`)}
        />
      </LanguageProvider>,
    );
    expect(screen.getByTestId('capacity-badge').textContent).toBe(expected);
  });
});
