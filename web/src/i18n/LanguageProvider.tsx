import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { readStored, writeStored } from '../lib/storage';
import {
  LANGUAGE_KEY,
  LANGUAGE_PUSH_PENDING_KEY,
  currentLanguage,
  isLanguage,
  setActiveLanguage,
  type Language,
} from './language';
import { dictionaryLoaded, loadDictionary, translate, type Translate } from './lookup';

type LanguageContextValue = {
  language: Language;
  /** The user's explicit choice: stored, and queued for the cloud account. */
  setLanguage: (language: Language) => void;
  /** The account's preference; applies only while nothing is stored here. */
  seedFromPreference: (language: string | null | undefined) => void;
  t: Translate;
};

const LanguageContext = createContext<LanguageContextValue | null>(null);

export function LanguageProvider({ children }: { children: ReactNode }) {
  const [language, setLanguageState] = useState<Language>(() => currentLanguage());

  useEffect(() => {
    setActiveLanguage(language);
  }, [language]);

  // A language whose dictionary is still loading is shown once it is there;
  // meanwhile the window keeps speaking the one it speaks, and of two changes
  // asked in a row the later one wins.
  const latestAsked = useRef(0);
  const show = useCallback((next: Language) => {
    const asked = ++latestAsked.current;
    const apply = () => {
      if (asked !== latestAsked.current) return;
      setActiveLanguage(next);
      setLanguageState(next);
    };
    if (dictionaryLoaded(next)) {
      apply();
      return;
    }
    loadDictionary(next).then(apply, (failure: unknown) => {
      console.error(`[i18n] the ${next} texts could not be loaded:`, failure);
    });
  }, []);

  const setLanguage = useCallback(
    (next: Language) => {
      if (!isLanguage(next)) return;
      writeStored(LANGUAGE_KEY, next);
      writeStored(LANGUAGE_PUSH_PENDING_KEY, next);
      show(next);
    },
    [show],
  );

  const seedFromPreference = useCallback(
    (preferred: string | null | undefined) => {
      if (!isLanguage(preferred)) return;
      if (readStored(LANGUAGE_KEY) !== null) return; // a choice made on this computer wins
      writeStored(LANGUAGE_KEY, preferred);
      show(preferred);
    },
    [show],
  );

  const t = useCallback<Translate>((key, fallback) => translate(language, key, fallback), [language]);

  const value = useMemo(() => ({ language, setLanguage, seedFromPreference, t }), [language, setLanguage, seedFromPreference, t]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

export function useLanguage(): LanguageContextValue {
  const value = useContext(LanguageContext);
  if (!value) throw new Error('useLanguage must be used within a LanguageProvider');
  return value;
}
