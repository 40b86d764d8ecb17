// The sign-in screen at /login: e-mail and password, a new account, or the
// browser sign-in whose result returns through the talvenora:// link.

import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { AlertCircle, ExternalLink, Info, Stethoscope } from 'lucide-react';
import { Spinner } from '../components/Spinner';
import { useLanguage } from '../i18n/LanguageProvider';
import { translateCoreError } from '../i18n/coreErrors';
import { errorCode, invokeCommand } from '../lib/commands';
import { AuthErrorCode } from '../lib/cloud';
import { PRODUCT_NAME } from '../config';
import { useAuth } from '../state/AuthProvider';
import { rememberEnabled } from '../state/authModel';
import { useBranding } from '../state/BrandingProvider';
import {
  SIGN_IN_TIME_LIMIT_MS,
  formatCountdown,
  registerFailureKey,
  remainingWait,
  signInErrorText,
  signUpProblem,
} from './signInRules';
import { errorTextOr } from '../lib/errorText';
import { useOnChange } from '../lib/useOnChange';
import { useRead } from '../lib/useRead';

type Mode = 'login' | 'signup';

function Field({
  id,
  label,
  children,
  hint,
}: {
  id: string;
  label: string;
  children: ReactNode;
  hint?: string;
}) {
  return (
    <div>
      <label htmlFor={id} className="label">
        {label}
      </label>
      {children}
      {hint && (
        <p id={`${id}-hint`} className="mt-1 text-xs text-gray-500 dark:text-gray-400">
          {hint}
        </p>
      )}
    </div>
  );
}

function ErrorBox({ children }: { children: ReactNode }) {
  return (
    <div role="alert" className="flex items-start gap-2 rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800 dark:border-red-900 dark:bg-red-950 dark:text-red-200">
      <AlertCircle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
      <div className="min-w-0">{children}</div>
    </div>
  );
}

export function LoginPage() {
  const { t, language, setLanguage } = useLanguage();
  const { branding, brandingLoaded } = useBranding();
  const auth = useAuth();
  const { login, register, loginWithQuillfen, logout, authError, clearAuthError, rememberSession } = auth;
  const ids = useId();

  const [mode, setMode] = useState<Mode>('login');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [firstName, setFirstName] = useState('');
  const [lastName, setLastName] = useState('');
  const [confirm, setConfirm] = useState('');
  const [remember, setRemember] = useState(() => rememberEnabled());
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [signUpError, setSignUpError] = useState<{ key: string } | null>(null);
  const [waitingSince, setWaitingSince] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  // Unknown (the core did not say), the browser sign-in is offered.
  const readHandoff = useCallback(() => invokeCommand<boolean>('sso_handoff_available').then((available) => available !== false, () => true), []);
  const handoffAvailable = useRead(readHandoff).data ?? null;
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  // The countdown of the browser sign-in.
  useEffect(() => {
    if (waitingSince === null) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [waitingSince]);

  // A failed hand-off ends the wait; its error then shows.
  useOnChange([authError], () => {
    if (authError) setWaitingSince(null);
  });

  const clearErrors = () => {
    setError(null);
    setSignUpError(null);
    clearAuthError();
  };

  const submitLogin = async (event: FormEvent) => {
    event.preventDefault();
    clearErrors();
    rememberSession(remember);
    setBusy(true);
    let timedOut = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const attempt = login(email, password);
    attempt.then(
      () => {
        if (!timedOut) return;
        console.warn('[LoginPage] login resolved after timeout - forcing logout to clear stale auth');
        logout();
      },
      () => {},
    );
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        timedOut = true;
        reject(new AuthErrorCode('AUTH_TIMEOUT'));
      }, SIGN_IN_TIME_LIMIT_MS);
    });
    try {
      await Promise.race([attempt, limit]);
    } catch (failure) {
      if (mounted.current) setError(errorTextOr(failure, t('login.error')));
    } finally {
      clearTimeout(timer);
      if (mounted.current) setBusy(false);
    }
  };

  const submitSignUp = async (event: FormEvent) => {
    event.preventDefault();
    clearErrors();
    const problem = signUpProblem({ firstName, lastName, email, password, confirm });
    if (problem) {
      setSignUpError({ key: problem });
      return;
    }
    rememberSession(remember);
    setBusy(true);
    try {
      await register({
        email: email.trim(),
        password,
        firstName: firstName.trim(),
        lastName: lastName.trim(),
        preferredLanguage: language,
      });
    } catch (failure) {
      if (mounted.current) setSignUpError({ key: registerFailureKey(errorCode(failure)) });
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const startBrowserSignIn = () => {
    clearErrors();
    rememberSession(remember);
    const started = Date.now();
    setWaitingSince(started);
    setNow(started);
    loginWithQuillfen().catch((failure) => {
      console.warn('[LoginPage] could not open the browser sign-in:', failure);
    });
  };

  const switchMode = (next: Mode) => {
    clearErrors();
    setMode(next);
  };

  const loginErrorText = error ?? authError;
  const practiceName = (typeof branding.practice_name === 'string' && branding.practice_name.trim()) || '';
  const hasStoredBranding = brandingLoaded && !!practiceName;
  const displayName = hasStoredBranding ? practiceName : PRODUCT_NAME;
  const tagline = hasStoredBranding && typeof branding.tagline === 'string' ? branding.tagline.trim() : '';
  const logo = typeof branding.logo_path === 'string' && branding.logo_path ? branding.logo_path : null;
  const remaining = waitingSince === null ? 0 : remainingWait(waitingSince, now);
  const expired = waitingSince !== null && remaining === 0;

  const logoMark = (size: string) =>
    logo ? (
      <img src={logo} alt={displayName} className={`${size} object-contain`} />
    ) : (
      <span aria-hidden="true" className={`flex ${size} items-center justify-center rounded-xl bg-white/20`}>
        <Stethoscope className="h-1/2 w-1/2" />
      </span>
    );

  return (
    <div className="flex min-h-screen bg-gray-50 dark:bg-gray-950">
      <aside className="hidden w-2/5 flex-col justify-between bg-primary-600 p-10 text-primary-fg lg:flex">
        <div className="flex items-center gap-3">
          {logoMark('h-14 w-14')}
          <span className="text-2xl font-semibold">{displayName}</span>
        </div>
        <div className="space-y-3">
          {tagline && <p className="text-lg font-medium">{tagline}</p>}
          <p className="max-w-md text-sm opacity-90">{t('login.tagline')}</p>
        </div>
        <p className="text-xs opacity-75">{PRODUCT_NAME}</p>
      </aside>

      <main className="relative flex flex-1 items-center justify-center p-6">
        <button
          type="button"
          lang={language === 'en' ? 'es' : 'en'}
          onClick={() => setLanguage(language === 'en' ? 'es' : 'en')}
          className="btn-outline absolute right-4 top-4"
        >
          {t('login.switchLanguage')}
        </button>

        <div className="w-full max-w-md">
          <div className="mb-6 flex flex-col items-center gap-2 text-center lg:hidden">
            <span className="flex h-14 w-14 items-center justify-center rounded-xl bg-primary-600 text-primary-fg">
              {logo ? <img src={logo} alt={displayName} className="h-12 w-12 object-contain" /> : <Stethoscope aria-hidden="true" className="h-7 w-7" />}
            </span>
            <span className="text-xl font-semibold text-gray-900 dark:text-gray-100">{displayName}</span>
          </div>

          <div className="card p-8">
            <h1 className="text-2xl font-semibold text-gray-900 dark:text-gray-100">
              {mode === 'login' ? t('login.welcome') : t('signup.title')}
            </h1>
            <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">
              {mode === 'login' ? t('login.subtitle') : t('signup.subtitle')}
            </p>

            <div className="mt-6 space-y-4">
              {mode === 'login' && loginErrorText && <ErrorBox>{signInErrorText(loginErrorText, t, translateCoreError)}</ErrorBox>}
              {mode === 'signup' && signUpError && (
                <ErrorBox>
                  {t(signUpError.key)}
                  {signUpError.key === 'signup.errEmailExists' && (
                    <>
                      {' '}
                      <button type="button" className="font-medium underline" onClick={() => switchMode('login')}>
                        {t('signup.switchToLogin')}
                      </button>
                    </>
                  )}
                </ErrorBox>
              )}

              {mode === 'login' ? (
                <form className="space-y-4" onSubmit={submitLogin} noValidate>
                  <Field id={`${ids}-email`} label={t('login.email')}>
                    <input
                      id={`${ids}-email`}
                      type="email"
                      className="input"
                      autoComplete="username"
                      placeholder={t('login.emailPlaceholder')}
                      value={email}
                      onChange={(e) => setEmail(e.target.value)}
                      autoFocus
                      required
                    />
                  </Field>
                  <Field id={`${ids}-password`} label={t('login.password')}>
                    <input
                      id={`${ids}-password`}
                      type="password"
                      className="input"
                      autoComplete="current-password"
                      placeholder={t('login.passwordPlaceholder')}
                      value={password}
                      onChange={(e) => setPassword(e.target.value)}
                      required
                    />
                  </Field>
                  <RememberMe id={`${ids}-remember`} checked={remember} onChange={setRemember} label={t('login.rememberMe')} />
                  <button type="submit" className="btn-primary w-full" disabled={busy}>
                    {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                    {busy ? t('login.signingIn') : t('login.signIn')}
                  </button>
                </form>
              ) : (
                <form className="space-y-4" onSubmit={submitSignUp} noValidate>
                  <div className="grid grid-cols-2 gap-3">
                    <Field id={`${ids}-first`} label={t('signup.firstName')}>
                      <input
                        id={`${ids}-first`}
                        className="input"
                        autoComplete="given-name"
                        value={firstName}
                        onChange={(e) => setFirstName(e.target.value)}
                        autoFocus
                      />
                    </Field>
                    <Field id={`${ids}-last`} label={t('signup.lastName')}>
                      <input
                        id={`${ids}-last`}
                        className="input"
                        autoComplete="family-name"
                        value={lastName}
                        onChange={(e) => setLastName(e.target.value)}
                      />
                    </Field>
                  </div>
                  <Field id={`${ids}-su-email`} label={t('login.email')}>
                    <input
                      id={`${ids}-su-email`}
                      type="email"
                      className="input"
                      autoComplete="email"
                      placeholder={t('login.emailPlaceholder')}
                      value={email}
                      onChange={(e) => setEmail(e.target.value)}
                    />
                  </Field>
                  <Field id={`${ids}-su-password`} label={t('login.password')} hint={t('signup.passwordRule')}>
                    <input
                      id={`${ids}-su-password`}
                      type="password"
                      className="input"
                      autoComplete="new-password"
                      aria-describedby={`${ids}-su-password-hint`}
                      placeholder={t('login.passwordPlaceholder')}
                      value={password}
                      onChange={(e) => setPassword(e.target.value)}
                    />
                  </Field>
                  <Field id={`${ids}-confirm`} label={t('signup.confirmPassword')}>
                    <input
                      id={`${ids}-confirm`}
                      type="password"
                      className="input"
                      autoComplete="new-password"
                      placeholder={t('signup.confirmPlaceholder')}
                      value={confirm}
                      onChange={(e) => setConfirm(e.target.value)}
                    />
                  </Field>
                  <RememberMe id={`${ids}-su-remember`} checked={remember} onChange={setRemember} label={t('login.rememberMe')} />
                  <button type="submit" className="btn-primary w-full" disabled={busy}>
                    {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                    {busy ? t('signup.creating') : t('signup.create')}
                  </button>
                  <p className="text-xs text-gray-500 dark:text-gray-400">{t('signup.dataStaysLocal')}</p>
                </form>
              )}

              <div className="flex items-center gap-3 text-xs uppercase text-gray-400" aria-hidden="true">
                <span className="h-px flex-1 bg-gray-200 dark:bg-gray-800" />
                {t('login.or')}
                <span className="h-px flex-1 bg-gray-200 dark:bg-gray-800" />
              </div>

              {waitingSince === null ? (
                <div className="space-y-2">
                  <button type="button" className="btn-outline w-full" onClick={startBrowserSignIn}>
                    <ExternalLink aria-hidden="true" className="h-4 w-4" />
                    {t('login.continueWithQuillfen')}
                  </button>
                  <p className="text-center text-xs text-gray-500 dark:text-gray-400">{t('login.googleUsersHint')}</p>
                  {handoffAvailable === false && (
                    <p className="flex items-start gap-2 rounded-md border border-amber-200 bg-amber-50 p-3 text-xs text-amber-900 dark:border-amber-900 dark:bg-amber-950 dark:text-amber-200">
                      <Info aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
                      {t('login.ssoHandoffUnavailable')}
                    </p>
                  )}
                </div>
              ) : (
                <section
                  aria-live="polite"
                  aria-label={expired ? t('login.expiredTitle') : t('login.waitingTitle')}
                  className="space-y-3 rounded-md border border-primary-200 bg-primary-50 p-4 text-sm dark:border-gray-700 dark:bg-gray-800"
                >
                  <div className="flex items-center gap-3">
                    {!expired && <Spinner size="sm" />}
                    <p className="font-semibold text-gray-900 dark:text-gray-100">
                      {expired ? t('login.expiredTitle') : t('login.waitingTitle')}
                    </p>
                  </div>
                  <p className="text-gray-700 dark:text-gray-300">{expired ? t('login.expiredBody') : t('login.waitingBody')}</p>
                  {!expired && (
                    <p className="tabular-nums text-gray-600 dark:text-gray-400">
                      {t('login.expiresIn')} {formatCountdown(remaining)}
                    </p>
                  )}
                  <div className="flex flex-wrap gap-2">
                    <button type="button" className="btn-primary" onClick={startBrowserSignIn}>
                      {expired ? t('login.tryAgain') : t('login.retryBrowser')}
                    </button>
                    <button type="button" className="btn-secondary" onClick={() => setWaitingSince(null)}>
                      {t('login.cancelWaiting')}
                    </button>
                  </div>
                </section>
              )}

              <p className="text-center text-sm text-gray-600 dark:text-gray-400">
                {mode === 'login' ? t('login.noAccount') : t('signup.haveAccount')}{' '}
                <button
                  type="button"
                  className="font-medium text-primary-600 underline-offset-2 hover:underline"
                  onClick={() => switchMode(mode === 'login' ? 'signup' : 'login')}
                >
                  {mode === 'login' ? t('login.createOne') : t('signup.logIn')}
                </button>
              </p>
            </div>
          </div>
        </div>
      </main>
    </div>
  );
}

function RememberMe({ id, checked, onChange, label }: { id: string; checked: boolean; onChange: (value: boolean) => void; label: string }) {
  return (
    <div className="flex items-center gap-2">
      <input
        id={id}
        type="checkbox"
        className="h-4 w-4 rounded border-gray-300 text-primary-600 focus:ring-primary-500"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <label htmlFor={id} className="text-sm text-gray-700 dark:text-gray-300">
        {label}
      </label>
    </div>
  );
}
