import { useId, type ReactNode } from 'react';
import { Check, Eye, FolderOpen, RotateCcw } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { useToast } from '../../components/Toast';
import { contactErrors } from '../../lib/contactRules';
import { BRANDING_PRESETS, CARD_COLOR_KEYS } from '../../lib/branding';
import { pickFolder } from '../../lib/dialogs';
import { LogoUploadField } from '../../startup/LogoUploadField';
import { ColorField } from './ColorField';
import { CURRENCIES, PATIENT_ID_TYPE_SUGGESTIONS, currencyLabel, highlightedPreset, unlistedCurrency, type BrandingForm } from './brandingForm';
import type { BrandingSettings } from './useBrandingSettings';
import { errorText } from '../../lib/errorText';

export function Section({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className="card p-5">
      <h2 id={id} className="text-base font-semibold text-gray-900 dark:text-gray-100">
        {title}
      </h2>
      {description && <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{description}</p>}
      <div className="mt-4">{children}</div>
    </section>
  );
}

function TextField({
  label,
  value,
  onChange,
  type = 'text',
  hint,
  list,
  placeholder,
  maxLength,
  error,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  hint?: string;
  list?: string;
  placeholder?: string;
  maxLength?: number;
  /** The field's refusal, shown under it and read with it. */
  error?: string;
}) {
  const id = useId();
  const described = [hint ? `${id}-hint` : '', error ? `${id}-error` : ''].filter(Boolean).join(' ');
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
        list={list}
        placeholder={placeholder}
        maxLength={maxLength}
        aria-describedby={described || undefined}
        aria-invalid={error ? true : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {error && (
        <p id={`${id}-error`} className="mt-1 text-sm text-red-600 dark:text-red-400">
          {error}
        </p>
      )}
      {hint && (
        <p id={`${id}-hint`} className="mt-1 text-xs text-gray-500 dark:text-gray-400">
          {hint}
        </p>
      )}
    </div>
  );
}

function TextArea({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  const id = useId();
  return (
    <div>
      <label htmlFor={id} className="label">
        {label}
      </label>
      <textarea id={id} rows={3} className="input" value={value} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

/** The tab's sections, closed to typing until the page's read of the stored
 *  record has answered (its values would replace what was typed). */
function FormBody({ settings, children }: { settings: BrandingSettings; children: ReactNode }) {
  const { t } = useLanguage();
  return (
    <fieldset disabled={!settings.loaded} aria-busy={!settings.loaded} className="min-w-0 space-y-6">
      {!settings.loaded && (
        <p role="status" className="text-sm text-gray-600 dark:text-gray-400">
          {t('common.loading')}
        </p>
      )}
      {children}
    </fieldset>
  );
}

function SaveBar({ settings, invoicing = false }: { settings: BrandingSettings; invoicing?: boolean }) {
  const { t } = useLanguage();
  const needsName = !settings.hasOrganization && settings.form.practice_name.trim() === '';
  return (
    <div className="flex flex-col items-end gap-2">
      <div className="flex gap-2">
        {settings.dirty && (
          <button type="button" className="btn-secondary" onClick={settings.cancelPreview}>
            {t('common.cancel')}
          </button>
        )}
        <button type="button" className="btn-primary" disabled={settings.saveDisabled} onClick={() => void settings.save()}>
          {settings.saving ? t('common.saving') : t('branding.saveChanges')}
        </button>
      </div>
      {invoicing && needsName && <p className="text-sm text-amber-700 dark:text-amber-400">{t('settings.billingNeedsPracticeName')}</p>}
    </div>
  );
}

export function BrandingTab({ settings }: { settings: BrandingSettings }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { form, setField, preview } = settings;
  const contact = contactErrors(form, t);
  const highlighted = highlightedPreset(form);
  const modeName = useId();
  const text = (key: keyof BrandingForm) => (value: string) => setField(key, value as never);

  const chooseFolder = async () => {
    try {
      const path = await pickFolder();
      if (path) setField('acquisition_folder', path);
    } catch (error) {
      toast.error(`${t('branding.acquisitionFolderPickFailed')}: ${errorText(error)}`);
    }
  };

  return (
    <FormBody settings={settings}>
      {settings.dirty && (
        <div role="status" className="flex flex-wrap items-center gap-3 rounded-md border border-primary-500 bg-primary-50 p-3 text-sm text-gray-900 dark:bg-gray-900 dark:text-gray-100">
          <Eye aria-hidden="true" className="h-4 w-4 text-primary-600" />
          <div className="flex-1">
            <p className="font-semibold">{t('branding.livePreview')}</p>
            <p>{t('branding.previewDesc')}</p>
          </div>
          <button type="button" className="btn-outline py-1" onClick={settings.cancelPreview}>
            {t('common.cancel')}
          </button>
        </div>
      )}

      <Section title={t('branding.identity')}>
        <div className="grid gap-4 md:grid-cols-2">
          <TextField
            label={t('branding.practiceName')}
            value={form.practice_name}
            onChange={text('practice_name')}
            maxLength={255}
            hint={settings.hasOrganization ? t('branding.practiceNameOrgHint') : undefined}
          />
          <TextField label={t('branding.tagline')} value={form.tagline} onChange={text('tagline')} />
        </div>
        <div className="mt-4">
          <LogoUploadField value={form.logo_path || null} onChange={(value) => setField('logo_path', value ?? '')} />
        </div>
      </Section>

      <Section title={t('branding.colors')} description={t('branding.colorsDesc')}>
        <fieldset>
          <legend className="label">{t('branding.presets')}</legend>
          <div className="flex flex-wrap gap-2">
            {BRANDING_PRESETS.map((preset) => {
              const on = highlighted?.id === preset.id;
              return (
                <button
                  key={preset.id}
                  type="button"
                  aria-pressed={on}
                  onClick={() => settings.applyPreset(preset.id)}
                  className={`flex items-center gap-2 rounded-md border px-3 py-2 text-sm ${
                    on ? 'border-primary-600 ring-2 ring-primary-500' : 'border-gray-300 dark:border-gray-600'
                  }`}
                >
                  <span aria-hidden="true" className="flex">
                    <span className="h-4 w-4 rounded-l" style={{ backgroundColor: preset.primary }} />
                    <span className="h-4 w-4 rounded-r" style={{ backgroundColor: preset.secondary }} />
                  </span>
                  {t(`branding.preset.${preset.id}`, preset.name)}
                  {on && <Check aria-hidden="true" className="h-4 w-4" />}
                </button>
              );
            })}
            <button type="button" className="btn-outline" onClick={settings.restoreDefaults}>
              <RotateCcw aria-hidden="true" className="h-4 w-4" />
              {t('branding.restoreDefaults')}
            </button>
          </div>
        </fieldset>

        <div className="mt-4 grid gap-4 md:grid-cols-2">
          <ColorField label={t('branding.primaryColor')} value={form.primary_color} onChange={(v) => preview({ primary_color: v })} />
          <ColorField label={t('branding.secondaryColor')} value={form.secondary_color} onChange={(v) => preview({ secondary_color: v })} />
        </div>

        <fieldset className="mt-4">
          <legend className="label">{t('branding.textColor')}</legend>
          <div className="flex flex-wrap gap-4 text-sm">
            {(['auto', 'manual'] as const).map((mode) => (
              <label key={mode} className="flex items-center gap-2">
                <input
                  type="radio"
                  name={modeName}
                  value={mode}
                  checked={form.text_color_mode === mode}
                  onChange={() => preview({ text_color_mode: mode })}
                />
                {mode === 'auto' ? t('branding.textColorAuto') : t('branding.textColorManual')}
              </label>
            ))}
          </div>
          {form.text_color_mode === 'manual' && (
            <div className="mt-3 max-w-xs">
              <ColorField label={t('branding.customTextColor')} value={form.text_color} onChange={(v) => preview({ text_color: v })} />
            </div>
          )}
        </fieldset>

        <fieldset className="mt-4">
          <legend className="label">{t('branding.cardColors')}</legend>
          <div className="grid grid-cols-2 gap-3 md:grid-cols-3">
            {CARD_COLOR_KEYS.map((key) => (
              <ColorField
                key={key}
                compact
                label={t(`branding.card.${key}`)}
                value={form.card_colors[key]}
                onChange={(v) => preview({ card_colors: { ...form.card_colors, [key]: v } })}
              />
            ))}
          </div>
        </fieldset>
      </Section>

      <Section title={t('branding.contact')}>
        <div className="grid gap-4 md:grid-cols-2">
          <div className="md:col-span-2">
            <TextField label={t('branding.address')} value={form.address} onChange={text('address')} />
          </div>
          <TextField label={t('branding.city')} value={form.city} onChange={text('city')} />
          <TextField label={t('branding.state')} value={form.state} onChange={text('state')} />
          <TextField label={t('branding.postalCode')} value={form.postal_code} onChange={text('postal_code')} />
          <TextField label={t('branding.country')} value={form.country} onChange={text('country')} />
          <TextField label={t('branding.phone')} type="tel" value={form.phone} onChange={text('phone')} error={contact.phone} />
          <TextField label={t('branding.email')} type="email" value={form.email} onChange={text('email')} error={contact.email} />
          <TextField label={t('branding.website')} type="url" value={form.website} onChange={text('website')} error={contact.website} />
          <TextField label={t('branding.taxId')} value={form.tax_id} onChange={text('tax_id')} />
        </div>
      </Section>

      <Section title={t('branding.imaging')}>
        <div className="flex flex-wrap items-end gap-2">
          <div className="min-w-[16rem] flex-1">
            <TextField
              label={t('branding.acquisitionFolder')}
              value={form.acquisition_folder}
              onChange={text('acquisition_folder')}
              hint={t('branding.acquisitionFolderHint')}
            />
          </div>
          <button type="button" className="btn-outline mb-6" onClick={() => void chooseFolder()}>
            <FolderOpen aria-hidden="true" className="h-4 w-4" />
            {t('branding.acquisitionFolderChoose')}
          </button>
        </div>
      </Section>

      <SaveBar settings={settings} />
    </FormBody>
  );
}

export function InvoicingTab({ settings }: { settings: BrandingSettings }) {
  const { t, language } = useLanguage();
  const { form, setField, preview } = settings;
  const listId = useId();
  const currencyId = useId();
  const baseId = useId();
  const roundingId = useId();
  const locale = language === 'es' ? 'es-MX' : 'en-US';
  const unlisted = unlistedCurrency(form.default_currency);
  const text = (key: keyof BrandingForm) => (value: string) => setField(key, value as never);

  return (
    <FormBody settings={settings}>
      <Section title={t('branding.invoiceDefaults')} description={t('branding.invoiceDefaultsDesc')}>
        <div className="grid gap-4 md:grid-cols-2">
          <TextField label={t('branding.defaultTaxName')} value={form.default_tax_name} onChange={text('default_tax_name')} placeholder="IVA" />
          <TextField label={t('branding.defaultTaxRate')} value={form.default_tax_rate} onChange={text('default_tax_rate')} placeholder="16" />
          <div>
            <label htmlFor={baseId} className="label">
              {t('branding.taxBase')}
            </label>
            <select
              id={baseId}
              className="input"
              value={form.tax_base}
              onChange={(e) => setField('tax_base', e.target.value === 'post_discount' ? 'post_discount' : 'pre_discount')}
            >
              <option value="pre_discount">{t('branding.taxBasePre')}</option>
              <option value="post_discount">{t('branding.taxBasePost')}</option>
            </select>
          </div>
          <div>
            <label htmlFor={roundingId} className="label">
              {t('branding.taxRounding')}
            </label>
            <select
              id={roundingId}
              className="input"
              value={form.tax_rounding}
              onChange={(e) => setField('tax_rounding', e.target.value as BrandingForm['tax_rounding'])}
            >
              <option value="nearest">{t('branding.taxRoundingNearest')}</option>
              <option value="up">{t('branding.taxRoundingUp')}</option>
              <option value="down">{t('branding.taxRoundingDown')}</option>
            </select>
          </div>
          <div>
            <TextField
              label={t('branding.defaultPatientIdType')}
              value={form.default_patient_id_type}
              onChange={text('default_patient_id_type')}
              list={listId}
              placeholder="RFC"
            />
            <datalist id={listId}>
              {PATIENT_ID_TYPE_SUGGESTIONS.map((s) => (
                <option key={s} value={s} />
              ))}
            </datalist>
          </div>
          <div>
            <label htmlFor={currencyId} className="label">
              {t('branding.defaultCurrency')}
            </label>
            <select
              id={currencyId}
              className="input"
              value={form.default_currency}
              aria-describedby={unlisted ? `${currencyId}-unlisted` : undefined}
              onChange={(e) => preview({ default_currency: e.target.value })}
            >
              {unlisted && <option value={unlisted}>{unlisted}</option>}
              <option value="">{t('branding.defaultCurrencyPlaceholder')}</option>
              {CURRENCIES.map((code) => (
                <option key={code} value={code}>
                  {currencyLabel(code, locale)}
                </option>
              ))}
            </select>
            {unlisted && (
              <p id={`${currencyId}-unlisted`} className="mt-1 text-xs text-amber-700 dark:text-amber-400">
                {fillPlaceholders(t('branding.defaultCurrencyUnlisted'), { code: unlisted })}
              </p>
            )}
          </div>
        </div>
      </Section>

      <Section title={t('branding.invoiceTexts')}>
        <div className="grid gap-4">
          <TextArea label={t('branding.invoiceFooter')} value={form.invoice_footer} onChange={text('invoice_footer')} />
          <TextField label={t('branding.invoiceThankYou')} value={form.invoice_thank_you} onChange={text('invoice_thank_you')} />
        </div>
      </Section>

      <Section title={t('branding.fiscal')}>
        <div className="grid gap-4 md:grid-cols-2">
          <TextField label={t('branding.fiscalName')} value={form.fiscal_name} onChange={text('fiscal_name')} />
          <TextField label={t('branding.regimenFiscal')} value={form.regimen_fiscal} onChange={text('regimen_fiscal')} placeholder="601" />
        </div>
      </Section>

      <SaveBar settings={settings} invoicing />
    </FormBody>
  );
}
