// The set-up that runs once after each sign-in while the shell shows
// "Setting up your workspace...": the language from the account, then the
// organization list.

import { useEffect, useRef, useState } from 'react';
import { useToast } from '../components/Toast';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillDoubleBraced } from '../i18n/lookup';
import { readStored, removeStored } from '../lib/storage';
import { useAuth } from '../state/AuthProvider';
import { FRESH_LOGIN_KEY } from '../state/authModel';
import { useOrganization } from '../state/OrganizationProvider';
import { useLatest } from '../lib/useLatest';
import { useOnChange } from '../lib/useOnChange';

export const POST_LOGIN_DELAY_MS = 100;
export const ORGANIZATION_FETCH_LIMIT_MS = 10_000;

/** Rejects with `message` when the operation has not settled within `ms`. */
export function withTimeLimit<T>(operation: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms);
  });
  return Promise.race([operation, limit]).finally(() => clearTimeout(timer));
}

type Phase = 'waiting' | 'running' | 'done' | 'failed';

/** Runs the post-sign-in set-up; answers whether it is still to finish for
 *  the current sign-in (so the shell never shows a gate behind it early). */
export function usePostLoginSetup(): boolean {
  const { isAuthenticated, token, user } = useAuth();
  const { fetchOrganizations } = useOrganization();
  const { seedFromPreference, t } = useLanguage();
  const toast = useToast();
  const [phase, setPhase] = useState<Phase>('waiting');
  const started = useRef(false);
  const signIn = useRef(0);
  const latest = useLatest({ user, fetchOrganizations, seedFromPreference, t, toast });

  // Signing out resets it, so the next sign-in runs it again.
  useOnChange([isAuthenticated], () => {
    if (!isAuthenticated) setPhase('waiting');
  });
  useEffect(() => {
    if (isAuthenticated) return;
    started.current = false;
    signIn.current += 1;
  }, [isAuthenticated]);

  useEffect(() => {
    if (!isAuthenticated || !token || started.current) return;
    started.current = true;
    const mine = signIn.current;
    setPhase('running');
    void (async () => {
      await new Promise((resolve) => setTimeout(resolve, POST_LOGIN_DELAY_MS));
      const fresh = readStored(FRESH_LOGIN_KEY, 'session') === '1';
      removeStored(FRESH_LOGIN_KEY, 'session');
      const { user: account, seedFromPreference: seed } = latest.current;
      seed(account?.preferredLanguage ?? null);
      try {
        await withTimeLimit(latest.current.fetchOrganizations(), ORGANIZATION_FETCH_LIMIT_MS, 'Organization fetch timed out');
        if (mine === signIn.current) setPhase('done');
      } catch (error) {
        if (mine !== signIn.current) return;
        const { t: tr, toast: toasts } = latest.current;
        if (fresh) {
          const reason = error instanceof Error && error.message ? error.message : tr('postLogin.unknownError');
          toasts.error(tr('postLogin.setupErrorTitle'), fillDoubleBraced(tr('postLogin.setupError'), { error: reason }));
        }
        started.current = false;
        setPhase('failed');
      }
    })();
  }, [isAuthenticated, latest, token]);

  return isAuthenticated && (phase === 'waiting' || phase === 'running');
}
