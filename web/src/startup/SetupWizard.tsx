// The first-run set-up: practice, colours, contact and invoice defaults, and
// the offer of sample data. Shown while the core says set-up is not complete.

import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { Building2, Check, Database, Palette, Phone, Stethoscope } from 'lucide-react';
import { Spinner } from '../components/Spinner';
import { useToast } from '../components/Toast';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { invokeCommand } from '../lib/commands';
import { contactErrors } from '../lib/contactRules';
import { errorText } from '../lib/errorText';
import { contrastTextColor, hexChannels, type Branding } from '../lib/branding';
import { setMemberSpecialty } from '../lib/practiceProfile';
import { specialtyListFor } from '../lib/specialties';
import { useBranding } from '../state/BrandingProvider';
import { useOptionalSpecialty } from '../state/SpecialtyProvider';
import { useOptionalAuth } from '../state/AuthProvider';
import { withTimeLimit } from './usePostLoginSetup';
import { LogoUploadField } from './LogoUploadField';
import { RestoreFromBackup } from './RestoreFromBackup';
import { SpecialtySelect } from './SpecialtySelect';
import {
  INITIAL_SETUP_FORM,
  PATIENT_ID_TYPE_SUGGESTIONS,
  SAMPLE_DATA_LIMIT_MS,
  SAMPLE_DATA_TIMEOUT_TEXT,
  brandingFromSetupForm,
  isMissingCommand,
  type SetupForm,
} from './setupForm';
import { useOnChange } from '../lib/useOnChange';

const STEPS = 4;
const WARNING_MS = 8000;

function TextField({
  label,
  value,
  onChange,
  type = 'text',
  autoFocus,
  required,
  list,
  placeholder,
  inputMode,
  autoComplete,
  extra,
  error,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  autoFocus?: boolean;
  required?: boolean;
  list?: string;
  placeholder?: string;
  inputMode?: 'decimal';
  autoComplete?: string;
  extra?: Record<string, string | number>;
  /** The field's refusal, shown under it and read with it. */
  error?: string;
}) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="label">
        {label}
      </label>
      <input
        id={id}
        type={type}
        className="input"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        autoFocus={autoFocus}
        required={required}
        aria-required={required || undefined}
        list={list}
        placeholder={placeholder}
        inputMode={inputMode}
        autoComplete={autoComplete}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? `${id}-error` : undefined}
        {...extra}
      />
      {error && (
        <p id={`${id}-error`} className="mt-1 text-sm text-red-600 dark:text-red-400">
          {error}
        </p>
      )}
    </div>
  );
}

function ColorInput({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  const { t } = useLanguage();
  const id = useId();
  const readable = hexChannels(value) !== null;
  const swatch = readable ? (value.startsWith('#') ? value : `#${value}`) : '#000000';
  return (
    <div>
      <label htmlFor={id} className="label">
        {label}
      </label>
      <div className="flex items-center gap-2">
        <input
          id={id}
          type="color"
          className="h-10 w-14 cursor-pointer rounded border border-gray-300 bg-white p-1 dark:border-gray-600 dark:bg-gray-900"
          value={swatch.toLowerCase()}
          onChange={(e) => onChange(e.target.value)}
        />
        <input
          type="text"
          className="input font-mono"
          aria-label={fillPlaceholders(t('setup.colorHex'), { name: label })}
          value={value}
          spellCheck={false}
          onChange={(e) => onChange(e.target.value)}
        />
      </div>
    </div>
  );
}

function StepHeading({ icon, children, focus = true }: { icon: ReactNode; children: ReactNode; focus?: boolean }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    // A step reached by Continue or Back announces itself: focus moves to its heading.
    if (focus) ref.current?.focus();
  }, [focus]);
  return (
    <h2 ref={ref} tabIndex={-1} className="flex items-center gap-2 text-lg font-semibold text-gray-900 focus:outline-none dark:text-gray-100">
      <span aria-hidden="true" className="text-primary-600">
        {icon}
      </span>
      {children}
    </h2>
  );
}

export function SetupWizard({ onComplete }: { onComplete: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { saveBranding } = useBranding();
  const auth = useOptionalAuth();
  const user = auth?.user ?? null;
  const [step, setStep] = useState(1);
  const [form, setForm] = useState<SetupForm>(INITIAL_SETUP_FORM);
  const [practiceType, setPracticeType] = useState('general');
  const [emailTouched, setEmailTouched] = useState(false);
  // Shown once Continue was pressed, then kept current as the fields change.
  const [contactChecked, setContactChecked] = useState(false);
  const [busy, setBusy] = useState(false);
  // Enter pressed twice submits twice before `busy` disables anything: one
  // save at a time, whatever the page has drawn.
  const inFlight = useRef(false);
  const once = (work: () => Promise<void>) => async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    try {
      await work();
    } finally {
      inFlight.current = false;
    }
  };
  const [moved, setMoved] = useState(false);
  const suggestionsId = useId();
  const goTo = (next: number) => {
    setMoved(true);
    setStep(next);
  };

  // The e-mail starts as the account's until the person types their own.
  useOnChange(
    [emailTouched, user?.email],
    () => {
      if (!emailTouched && user?.email) setForm((f) => ({ ...f, email: user.email }));
    },
    true,
  );

  const set = <K extends keyof SetupForm>(field: K) => (value: SetupForm[K]) => setForm((f) => ({ ...f, [field]: value }));

  const specialty = useOptionalSpecialty();
  const savePracticeType = async () => {
    const specialties = specialtyListFor(practiceType);
    try {
      await invokeCommand('save_practice_profile', { specialties, toothNumbering: 'fdi' });
      if (user) {
        await setMemberSpecialty(user.id, specialties);
      }
      // The sidebar's pages follow the specialty chosen here, without a reload.
      await specialty?.refresh();
    } catch (error) {
      console.error('Failed to save practice specialty:', error);
      toast.warning(t('setup.specialtySaveFailedTitle'), t('setup.specialtySaveFailedBody'), WARNING_MS);
    }
  };

  const continueFromPractice = once(async () => {
    if (!form.practice_name.trim()) return;
    setBusy(true);
    await savePracticeType();
    setBusy(false);
    goTo(2);
  });

  const contactProblems = contactErrors(form, t);
  const shownProblems = contactChecked ? contactProblems : {};
  const continueFromContact = once(async () => {
    setContactChecked(true);
    if (Object.keys(contactErrors(form, t)).length > 0) {
      toast.warning(t('validation.fixMarked'));
      return;
    }
    setBusy(true);
    try {
      await saveBranding(brandingFromSetupForm(form) as Branding);
      goTo(4);
    } catch (error) {
      console.error('Failed to save branding:', error);
      toast.error(t('setup.brandingSaveFailedTitle'), errorText(error));
    } finally {
      setBusy(false);
    }
  });

  const loadSampleData = once(async () => {
    setBusy(true);
    try {
      await withTimeLimit(invokeCommand('create_sample_data'), SAMPLE_DATA_LIMIT_MS, SAMPLE_DATA_TIMEOUT_TEXT);
    } catch (error) {
      console.error('Failed to load sample data:', error);
      toast.warning(
        t('setup.sampleDataFailedTitle'),
        isMissingCommand(error) ? t('setup.sampleDataUnavailable') : t('setup.sampleDataFailedBody'),
        WARNING_MS,
      );
    } finally {
      setBusy(false);
    }
    onComplete();
  });

  const previewName = form.practice_name.trim() || t('setup.yourPractice');
  const previewFg = contrastTextColor(form.primary_color);
  const previewBg = hexChannels(form.primary_color) ? form.primary_color : '#2563eb';

  return (
    <div className="flex min-h-screen flex-col items-center bg-gray-50 px-4 py-10 dark:bg-gray-950">
      <main className="w-full max-w-2xl" aria-labelledby="setup-title">
        <header className="mb-6 text-center">
          <span aria-hidden="true" className="mx-auto mb-3 flex h-14 w-14 items-center justify-center rounded-xl bg-primary-600 text-primary-fg">
            <Stethoscope className="h-7 w-7" />
          </span>
          <h1 id="setup-title" className="text-2xl font-semibold text-gray-900 dark:text-gray-100">
            {t('setup.welcome')}
          </h1>
          <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('setup.subtitle')}</p>
          {step === 1 && <RestoreFromBackup />}
        </header>

        <div className="mb-6 flex gap-2" aria-hidden="true">
          {Array.from({ length: STEPS }, (_, i) => (
            <span key={i} className={`h-1.5 flex-1 rounded-full ${i < step ? 'bg-primary-600' : 'bg-gray-200 dark:bg-gray-800'}`} />
          ))}
        </div>
        <p className="sr-only" aria-live="polite">
          {fillPlaceholders(t('setup.progress'), { current: step, total: STEPS })}
        </p>

        <div className="card p-6">
          {step === 1 && (
            <form
              className="space-y-5"
              onSubmit={(e) => {
                e.preventDefault();
                void continueFromPractice();
              }}
            >
              <StepHeading focus={moved} icon={<Building2 className="h-5 w-5" />}>{t('setup.practiceInfo')}</StepHeading>
              <TextField label={t('setup.practiceName')} value={form.practice_name} onChange={set('practice_name')} required autoComplete="organization" autoFocus={!moved} />
              <TextField label={t('setup.tagline')} value={form.tagline} onChange={set('tagline')} />
              <div>
                <label htmlFor="setup-practice-type" className="label">
                  {t('setup.practiceType')}
                </label>
                <SpecialtySelect id="setup-practice-type" value={practiceType} onChange={setPracticeType} />
              </div>
              <LogoUploadField value={form.logo_path} onChange={set('logo_path')} />
              <div className="flex justify-end">
                <button type="submit" className="btn-primary" disabled={!form.practice_name.trim() || busy}>
                  {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                  {t('setup.continue')}
                </button>
              </div>
            </form>
          )}

          {step === 2 && (
            <form
              className="space-y-5"
              onSubmit={(e) => {
                e.preventDefault();
                goTo(3);
              }}
            >
              <StepHeading icon={<Palette className="h-5 w-5" />}>{t('setup.brandColors')}</StepHeading>
              <div className="grid gap-4 sm:grid-cols-2">
                <ColorInput label={t('setup.primaryColor')} value={form.primary_color} onChange={set('primary_color')} />
                <ColorInput label={t('setup.accentColor')} value={form.accent_color} onChange={set('accent_color')} />
              </div>
              <div>
                <p className="label">{t('setup.preview')}</p>
                <div className="rounded-md px-4 py-3 font-semibold" style={{ backgroundColor: previewBg, color: previewFg }}>
                  {previewName}
                </div>
              </div>
              <div className="flex justify-between">
                <button type="button" className="btn-secondary" onClick={() => goTo(1)}>
                  {t('setup.back')}
                </button>
                <button type="submit" className="btn-primary">
                  {t('setup.continue')}
                </button>
              </div>
            </form>
          )}

          {step === 3 && (
            <form
              className="space-y-5"
              // A tax rate out of range is left unset rather than blocking the step.
              noValidate
              onSubmit={(e) => {
                e.preventDefault();
                void continueFromContact();
              }}
            >
              <StepHeading icon={<Phone className="h-5 w-5" />}>{t('setup.contactInfo')}</StepHeading>
              <div className="grid gap-4 sm:grid-cols-2">
                <TextField
                  label={t('setup.email')}
                  type="email"
                  autoComplete="email"
                  value={form.email}
                  onChange={(value) => {
                    setEmailTouched(true);
                    set('email')(value);
                  }}
                  error={shownProblems.email}
                />
                <TextField label={t('setup.phone')} type="tel" autoComplete="tel" value={form.phone} onChange={set('phone')} error={shownProblems.phone} />
              </div>
              <TextField label={t('setup.address')} autoComplete="street-address" value={form.address} onChange={set('address')} />
              <div className="grid gap-4 sm:grid-cols-2">
                <TextField label={t('setup.city')} value={form.city} onChange={set('city')} />
                <TextField label={t('setup.state')} value={form.state} onChange={set('state')} />
                <TextField label={t('setup.postalCode')} autoComplete="postal-code" value={form.postal_code} onChange={set('postal_code')} />
                <TextField label={t('setup.country')} autoComplete="country-name" value={form.country} onChange={set('country')} />
                <TextField label={t('setup.website')} type="url" value={form.website} onChange={set('website')} placeholder="https://" error={shownProblems.website} />
                <TextField label={t('setup.taxId')} value={form.tax_id} onChange={set('tax_id')} />
              </div>
              <fieldset className="space-y-4 rounded-md border border-gray-200 p-4 dark:border-gray-800">
                <legend className="px-1 text-sm font-semibold text-gray-900 dark:text-gray-100">{t('setup.invoiceDefaultsTitle')}</legend>
                <p className="text-xs text-gray-500 dark:text-gray-400">{t('setup.invoiceDefaultsHint')}</p>
                <div className="grid gap-4 sm:grid-cols-3">
                  <TextField label={t('setup.taxName')} value={form.default_tax_name} onChange={set('default_tax_name')} />
                  <TextField
                    label={t('setup.taxRate')}
                    type="number"
                    inputMode="decimal"
                    placeholder="16"
                    value={form.default_tax_rate}
                    onChange={set('default_tax_rate')}
                    extra={{ min: 0, max: 100, step: 0.01 }}
                  />
                  <TextField
                    label={t('setup.patientIdType')}
                    list={suggestionsId}
                    placeholder="RFC"
                    value={form.default_patient_id_type}
                    onChange={set('default_patient_id_type')}
                  />
                  <datalist id={suggestionsId}>
                    {PATIENT_ID_TYPE_SUGGESTIONS.map((s) => (
                      <option key={s} value={s} />
                    ))}
                  </datalist>
                </div>
                <p className="text-xs text-gray-500 dark:text-gray-400">{t('setup.invoiceFieldsHint')}</p>
              </fieldset>
              <div className="flex justify-between">
                <button type="button" className="btn-secondary" onClick={() => goTo(2)} disabled={busy}>
                  {t('setup.back')}
                </button>
                <button type="submit" className="btn-primary" disabled={busy}>
                  {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                  {busy ? t('setup.settingUp') : t('setup.continue')}
                </button>
              </div>
            </form>
          )}

          {step === 4 && (
            <div className="space-y-5">
              <StepHeading icon={<Database className="h-5 w-5" />}>{t('setup.sampleData.title')}</StepHeading>
              <p className="text-sm text-gray-600 dark:text-gray-400">{t('setup.sampleData.description')}</p>
              <ul className="space-y-2 text-sm text-gray-800 dark:text-gray-200">
                {['patients', 'appointments', 'services', 'inventory', 'treatmentPlans'].map((key) => (
                  <li key={key} className="flex items-center gap-2">
                    <Check aria-hidden="true" className="h-4 w-4 text-primary-600" />
                    {t(`setup.sampleData.${key}`)}
                  </li>
                ))}
              </ul>
              <div className="flex justify-between">
                <button type="button" className="btn-secondary" onClick={onComplete} disabled={busy}>
                  {t('setup.skip')}
                </button>
                <button type="button" className="btn-primary" onClick={() => void loadSampleData()} disabled={busy}>
                  {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
                  {busy ? t('setup.loadingData') : t('setup.loadSampleData')}
                </button>
              </div>
            </div>
          )}
        </div>

        <p className="mt-6 text-center text-xs text-gray-500">{t('setup.poweredBy')}</p>
      </main>
    </div>
  );
}
