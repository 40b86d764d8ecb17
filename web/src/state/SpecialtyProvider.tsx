import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeCommand } from '../lib/commands';
import { getMemberSpecialty, getPracticeProfile } from '../lib/practiceProfile';
import { useSessionView } from './session';
import { useOnChange } from '../lib/useOnChange';
import { useRead } from '../lib/useRead';

export const SETUP_POLL_INTERVAL_MS = 750;
export const SETUP_POLL_LIMIT = 40;

export type SpecialtyState = {
  specialties: string[];
  toothNumbering: string;
  hasMemberSpecialty: boolean;
  dentalImageTypes: unknown;
  documentCategories: unknown;
};

type SpecialtyContextValue = SpecialtyState & {
  hasSpecialty: (id: string) => boolean;
  refresh: () => Promise<void>;
};

const EMPTY: SpecialtyState = {
  specialties: [],
  toothNumbering: 'fdi',
  hasMemberSpecialty: false,
  dentalImageTypes: null,
  documentCategories: null,
};

/** Reads a JSON list of texts; unreadable JSON counts as an empty list. */
export function parseSpecialtyList(value: unknown): string[] {
  if (Array.isArray(value)) return value.filter((v): v is string => typeof v === 'string');
  if (typeof value !== 'string' || value.trim() === '') return [];
  try {
    const parsed: unknown = JSON.parse(value);
    return Array.isArray(parsed) ? parsed.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

function parseOptionalJson(value: unknown): unknown {
  if (typeof value !== 'string') return value ?? null;
  try {
    return JSON.parse(value);
  } catch {
    return null;
  }
}

/** The practice profile with the member's own specialties laid over it. */
export async function loadSpecialtyState(userId: string): Promise<SpecialtyState> {
  try {
    // Both are asked at once: neither needs the other's answer.
    const [profile, member] = await Promise.all([getPracticeProfile().catch(() => null), getMemberSpecialty(userId)]);
    const state: SpecialtyState = {
      specialties: parseSpecialtyList(profile?.specialties),
      toothNumbering: (typeof profile?.tooth_numbering === 'string' && profile.tooth_numbering) || 'fdi',
      hasMemberSpecialty: false,
      dentalImageTypes: parseOptionalJson(profile?.dental_image_types),
      documentCategories: parseOptionalJson(profile?.document_categories),
    };
    if (member) {
      state.specialties = parseSpecialtyList(member.specialties);
      state.hasMemberSpecialty = true;
    }
    return state;
  } catch {
    return EMPTY;
  }
}

const SpecialtyContext = createContext<SpecialtyContextValue | null>(null);

export function SpecialtyProvider({ children }: { children: ReactNode }) {
  const session = useSessionView();
  const userId = session?.user?.id ?? null;
  const organizationId = session?.organizationId ?? null;
  const generation = session?.databaseGeneration ?? 0;
  // The member's profile lives in the organization's database: it is read
  // once that database is open, not first from the one open before it.
  const databaseReady = (session?.databaseReady ?? true) && (session?.organizationSettled ?? true);
  const [state, setState] = useState<SpecialtyState>(EMPTY);
  // Null until the first answer of the set-up flag for this database.
  const [setupComplete, setSetupComplete] = useState<boolean | null>(null);
  const latest = useRef(0);

  // Poll the set-up flag until it is true, at most SETUP_POLL_LIMIT times,
  // once the selected organization's database is open.
  useOnChange([userId, organizationId, databaseReady], () => setSetupComplete(null));
  useEffect(() => {
    if (!userId || !databaseReady) return undefined;
    let cancelled = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let asked = 0;
    const ask = async () => {
      asked += 1;
      let done: boolean;
      try {
        done = (await invokeCommand<boolean>('is_setup_complete')) === true;
      } catch {
        done = false;
      }
      if (cancelled) return;
      setSetupComplete(done);
      if (!done && asked < SETUP_POLL_LIMIT) timer = setTimeout(ask, SETUP_POLL_INTERVAL_MS);
    };
    void ask();
    return () => {
      cancelled = true;
      if (timer !== null) clearTimeout(timer);
    };
  }, [userId, organizationId, databaseReady]);

  // Signed out: nothing of the last person's specialties.
  useOnChange([userId], () => {
    if (!userId) setState(EMPTY);
  });
  const refresh = useCallback(async () => {
    const mine = ++latest.current;
    if (!userId) return;
    const next = await loadSpecialtyState(userId);
    if (mine === latest.current) setState(next);
  }, [userId]);

  // Read once the set-up flag is known for the open database, and again when
  // the set-up completes or another database opens.
  const readable = !userId || (databaseReady && setupComplete !== null);
  const readWhenReady = useCallback(async () => {
    if (readable) await refresh();
  }, [refresh, readable]);
  useRead(readWhenReady, `${organizationId ?? ''}\u0000${setupComplete}\u0000${generation}`);

  const value = useMemo<SpecialtyContextValue>(
    () => ({ ...state, hasSpecialty: (id) => state.specialties.includes(id), refresh }),
    [state, refresh],
  );
  return <SpecialtyContext.Provider value={value}>{children}</SpecialtyContext.Provider>;
}

/** The specialty state, or null outside the provider (screens drawn before it). */
export function useOptionalSpecialty(): SpecialtyContextValue | null {
  return useContext(SpecialtyContext);
}

export function useSpecialty(): SpecialtyContextValue {
  const value = useContext(SpecialtyContext);
  if (!value) throw new Error('useSpecialty must be used within a SpecialtyProvider');
  return value;
}
