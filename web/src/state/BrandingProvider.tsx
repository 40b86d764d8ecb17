import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { invokeCommand } from '../lib/commands';
import {
  DEFAULT_BRANDING,
  applyBrandingToDocument,
  completeBranding,
  contrastTextColor,
  isLightColor,
  textColorOn,
  type Branding,
} from '../lib/branding';
import { setPracticeCurrency } from '../i18n/money';

type BrandingContextValue = {
  branding: Branding;
  brandingLoaded: boolean;
  /** False only until the first read answers or fails: till then the
   *  practice's own name is not known and no stand-in name is shown. */
  brandingSettled: boolean;
  savedBranding: Branding;
  primaryTextColor: string;
  secondaryTextColor: string;
  accentTextColor: string;
  loadBranding: () => Promise<void>;
  saveBranding: (branding: Branding) => Promise<void>;
  saveBrandingFields: (fields: Partial<Branding>) => Promise<void>;
  previewColors: (fields: Partial<Branding>) => void;
  resetPreview: () => void;
  getContrastColor: (color: string) => string;
  isLightColor: (color: string) => boolean;
};

const BrandingContext = createContext<BrandingContextValue | null>(null);

export function BrandingProvider({ children }: { children: ReactNode }) {
  const [branding, setBranding] = useState<Branding>(DEFAULT_BRANDING);
  const [savedBranding, setSavedBranding] = useState<Branding>(DEFAULT_BRANDING);
  const [brandingLoaded, setBrandingLoaded] = useState(false);
  const [brandingSettled, setBrandingSettled] = useState(false);

  useEffect(() => {
    applyBrandingToDocument(branding);
  }, [branding]);

  const loadBranding = useCallback(async () => {
    try {
      const record = await invokeCommand<Branding | null>('get_branding');
      const next = record ? completeBranding(record) : DEFAULT_BRANDING;
      setPracticeCurrency(next.default_currency);
      setBranding(next);
      setSavedBranding(next);
      setBrandingLoaded(true);
    } catch (error) {
      console.error('Failed to load branding:', error);
      // The flag tells whether the last read succeeded: a record read earlier
      // may no longer be this database's, so saving over it waits for a read.
      setBrandingLoaded(false);
      setBranding(DEFAULT_BRANDING);
    }
    setBrandingSettled(true);
  }, []);

  const saveBranding = useCallback(async (record: Branding) => {
    try {
      await invokeCommand('save_branding', { branding: record });
      setPracticeCurrency(record.default_currency);
      setBranding(record);
      setSavedBranding(record);
    } catch (error) {
      console.error('Failed to save branding:', error);
      throw error;
    }
  }, []);

  const saveBrandingFields = useCallback(
    async (fields: Partial<Branding>) => {
      await invokeCommand('save_branding', { branding: fields });
      await loadBranding();
    },
    [loadBranding],
  );

  const previewColors = useCallback((fields: Partial<Branding>) => {
    setBranding((current) => ({ ...current, ...fields }));
  }, []);

  const resetPreview = useCallback(() => setBranding(savedBranding), [savedBranding]);

  const value = useMemo<BrandingContextValue>(
    () => ({
      branding,
      brandingLoaded,
      brandingSettled,
      savedBranding,
      primaryTextColor: textColorOn(branding, branding.primary_color),
      secondaryTextColor: textColorOn(branding, branding.secondary_color),
      accentTextColor: textColorOn(branding, branding.accent_color),
      loadBranding,
      saveBranding,
      saveBrandingFields,
      previewColors,
      resetPreview,
      getContrastColor: contrastTextColor,
      isLightColor,
    }),
    [branding, brandingLoaded, brandingSettled, savedBranding, loadBranding, saveBranding, saveBrandingFields, previewColors, resetPreview],
  );
  return <BrandingContext.Provider value={value}>{children}</BrandingContext.Provider>;
}

export function useBranding(): BrandingContextValue {
  const value = useContext(BrandingContext);
  if (!value) throw new Error('useBranding must be used within a BrandingProvider');
  return value;
}

/** The branding where a provider is present, else null (parts of the
 *  interface that only read a default work without one). */
export function useOptionalBranding(): BrandingContextValue | null {
  return useContext(BrandingContext);
}
