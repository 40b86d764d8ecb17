import { useId, useRef, type ReactNode, type Ref } from 'react';
import { AlertTriangle, Plus, X } from 'lucide-react';
import { DialogFrame } from '../../components/DialogFrame';
import { useFocusTrap } from '../../components/useFocusTrap';
import { toDateKey } from '../../i18n/dates';
import { DateField } from '../../components/DateField';
import { useLanguage } from '../../i18n/LanguageProvider';
import {
  groupedIdentifierTypes,
  identifierLabel,
  identifierType,
  MAX_IDENTIFIERS,
  type PatientIdentifier,
} from './patientIdentifierTypes';
import { BLOOD_TYPES, GENDERS, type FormField, type PatientFormValues, type TextField } from './patientForm';

export type PatientFormDialogProps = {
  mode: 'new' | 'edit';
  values: PatientFormValues;
  identifiers: PatientIdentifier[];
  errors: Partial<Record<FormField, string>>;
  saving: boolean;
  remoteUpdated: boolean;
  remoteConflict: boolean;
  onField: (field: FormField, value: string | number) => void;
  onBlurField: (field: FormField) => void;
  onIdentifiers: (rows: PatientIdentifier[]) => void;
  /** The practice's identifier type, preselected in an added row. */
  defaultIdType?: string;
  onSubmit: () => void;
  onClose: () => void;
};

/** The modal form that creates or edits a patient. */
export function PatientFormDialog(props: PatientFormDialogProps) {
  const { t, language } = useLanguage();
  const { mode, values, identifiers, errors, saving } = props;
  const titleId = useId();
  const baseId = useId();
  const formId = useId();
  const firstField = useRef<HTMLInputElement>(null);
  const container = useFocusTrap<HTMLDivElement>(true, props.onClose, { initialFocus: firstField });
  const groups = groupedIdentifierTypes();
  // A row added for a type the patient already carries starts unchosen.
  const firstType = props.defaultIdType && !identifiers.some((row) => row.type === props.defaultIdType) ? props.defaultIdType : '';

  const fieldId = (field: string) => `${baseId}-${field}`;

  const text = (
    field: TextField,
    label: string,
    options: { type?: string; placeholder?: string; required?: boolean; max?: string; inputRef?: Ref<HTMLInputElement> } = {},
  ) => (
    <Field id={fieldId(field)} label={label} required={options.required} error={errors[field]}>
      {options.type === 'date' ? (
        <DateField
          inputRef={options.inputRef}
          id={fieldId(field)}
          className={inputClass(errors[field])}
          value={values[field]}
          max={options.max}
          required={options.required}
          aria-invalid={errors[field] ? true : undefined}
          aria-describedby={errors[field] ? `${fieldId(field)}-error` : undefined}
          onChange={(iso) => props.onField(field, iso)}
          onBlur={() => props.onBlurField(field)}
        />
      ) : (
        <input
          ref={options.inputRef}
          id={fieldId(field)}
          type={options.type ?? 'text'}
          className={inputClass(errors[field])}
          value={values[field]}
          placeholder={options.placeholder}
          max={options.max}
          aria-required={options.required || undefined}
          aria-invalid={errors[field] ? true : undefined}
          aria-describedby={errors[field] ? `${fieldId(field)}-error` : undefined}
          onChange={(e) => props.onField(field, e.target.value)}
          onBlur={() => props.onBlurField(field)}
        />
      )}
    </Field>
  );

  const select = (field: TextField, label: string, options: readonly { value: string; label: string }[]) => (
    <Field id={fieldId(field)} label={label} error={errors[field]}>
      <select
        id={fieldId(field)}
        className={inputClass(errors[field])}
        value={values[field]}
        onChange={(e) => props.onField(field, e.target.value)}
        onBlur={() => props.onBlurField(field)}
      >
        <option value="">{t('patients.select')}</option>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
        {values[field] && !options.some((o) => o.value === values[field]) && (
          <option value={values[field]}>{values[field]}</option>
        )}
      </select>
    </Field>
  );

  const area = (field: TextField, label: string, placeholder?: string) => (
    <Field id={fieldId(field)} label={label} error={errors[field]}>
      <textarea
        id={fieldId(field)}
        rows={3}
        className={inputClass(errors[field])}
        value={values[field]}
        placeholder={placeholder}
        onChange={(e) => props.onField(field, e.target.value)}
        onBlur={() => props.onBlurField(field)}
      />
    </Field>
  );

  const setRow = (index: number, change: Partial<PatientIdentifier>) =>
    props.onIdentifiers(identifiers.map((row, i) => (i === index ? { ...row, ...change } : row)));

  return (
    <DialogFrame
      frameRef={container}
      titleId={titleId}
      title={mode === 'new' ? t('patients.newPatient') : t('patients.editPatient')}
      headerEnd={
        <button type="button" className="rounded p-1 text-gray-500 hover:bg-gray-100 dark:hover:bg-gray-800" aria-label={t('common.close')} onClick={props.onClose}>
          <X aria-hidden="true" className="h-5 w-5" />
        </button>
      }
      footer={
        <div className="flex justify-end gap-3">
          <button type="button" className="btn-secondary" onClick={props.onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" form={formId} className="btn-primary" disabled={saving}>
            {saving ? t('common.loading') : mode === 'new' ? t('patients.create') : t('patients.update')}
          </button>
        </div>
      }
      widthClass="max-w-3xl"
      bodyClass=""
    >
        <form
          id={formId}
          className="space-y-4"
          onSubmit={(e) => {
            e.preventDefault();
            props.onSubmit();
          }}
        >
          {props.remoteUpdated && (
            <div role="status" className="space-y-1 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
              <p className="flex gap-2">
                <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
                {t('patients.remoteUpdatedWhileEditing')}
              </p>
              {props.remoteConflict && <p className="pl-6 font-medium">{t('patients.remoteConflictWhileEditing')}</p>}
            </div>
          )}
          <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
            {text('first_name', t('patients.firstName'), { required: true, inputRef: firstField })}
            {text('last_name', t('patients.lastName'), { required: true })}
            {text('email', t('patients.email'), { type: 'email' })}
            {text('phone', t('patients.phone'), { type: 'tel', placeholder: t('patients.phonePlaceholder') })}
            {text('date_of_birth', t('patients.dateOfBirth'), { type: 'date', max: toDateKey() })}
            {select(
              'gender',
              t('patients.gender'),
              GENDERS.map((g) => ({ value: g, label: t(`patients.${g.toLowerCase()}`, g) })),
            )}
            {text('address', t('patients.address'), { placeholder: t('patients.addressPlaceholder') })}
            {text('city', t('patients.city'))}
            {text('postal_code', t('patients.postalCode'))}
            {text('country', t('patients.country'))}
            {select('blood_type', t('patients.bloodType'), BLOOD_TYPES.map((b) => ({ value: b, label: b })))}
          </div>
          {area('allergies', t('patients.allergies'), t('patients.allergiesPlaceholder'))}
          <div className="grid grid-cols-1 gap-4 sm:grid-cols-2">
            {text('emergency_contact_name', t('patients.emergencyContact'), { placeholder: t('patients.emergencyContactPlaceholder') })}
            {text('emergency_contact_phone', t('patients.emergencyPhone'), { type: 'tel' })}
            {text('insurance_provider', t('patients.insuranceProvider'))}
            {text('insurance_number', t('patients.insuranceNumber'))}
          </div>

          <fieldset className="rounded-md border border-gray-200 p-4 dark:border-gray-700">
            <legend className="px-1 text-sm font-semibold">
              {t('patients.identification')}{' '}
              <span className="font-normal text-gray-500">
                ({identifiers.length}/{MAX_IDENTIFIERS})
              </span>
            </legend>
            <p className="mb-3 text-xs text-gray-600 dark:text-gray-400">{t('patients.identificationHelp')}</p>
            {identifiers.length === 0 && <p className="mb-3 text-sm text-gray-500">{t('patients.noIdentifiers')}</p>}
            <ul className="space-y-2">
              {identifiers.map((row, index) => (
                <li key={index} className="flex flex-wrap items-center gap-2">
                  <select
                    aria-label={`${t('patients.idType')} ${index + 1}`}
                    className="input min-w-[12rem] flex-1"
                    value={row.type}
                    onChange={(e) => setRow(index, { type: e.target.value })}
                  >
                    <option value="">{t('patients.selectIdType')}</option>
                    {groups.map((group) => (
                      <optgroup key={group.category} label={t(`patients.idCategory.${group.category}`)}>
                        {group.types.map((type) => (
                          <option key={type.code} value={type.code}>
                            {identifierLabel(type.code, language)}
                          </option>
                        ))}
                      </optgroup>
                    ))}
                    {row.type && !identifierType(row.type) && <option value={row.type}>{row.type}</option>}
                  </select>
                  <input
                    type="text"
                    aria-label={`${t('patients.idNumber')} ${index + 1}`}
                    placeholder={t('patients.idNumber')}
                    className="input flex-1 font-mono"
                    value={row.value}
                    onChange={(e) => setRow(index, { value: e.target.value })}
                  />
                  <button
                    type="button"
                    className="rounded p-2 text-gray-500 hover:bg-gray-100 hover:text-red-600 dark:hover:bg-gray-800"
                    aria-label={`${t('patients.removeIdentifier')} ${index + 1}`}
                    title={t('patients.removeIdentifier')}
                    onClick={() => props.onIdentifiers(identifiers.filter((_, i) => i !== index))}
                  >
                    <X aria-hidden="true" className="h-4 w-4" />
                  </button>
                </li>
              ))}
            </ul>
            {identifiers.length < MAX_IDENTIFIERS && (
              <button
                type="button"
                className="mt-3 inline-flex items-center gap-1 text-sm font-medium text-primary-600 hover:underline"
                onClick={() => props.onIdentifiers([...identifiers, { type: firstType, value: '' }])}
              >
                <Plus aria-hidden="true" className="h-4 w-4" />
                {t('patients.addIdentifier')}
              </button>
            )}
          </fieldset>

          <details className="rounded-md border border-gray-200 p-4 dark:border-gray-700">
            <summary className="cursor-pointer text-sm font-semibold">{t('patients.fiscalSection')}</summary>
            <p className="mt-2 text-xs text-gray-600 dark:text-gray-400">{t('patients.fiscalSectionHint')}</p>
            <div className="mt-3 grid grid-cols-1 gap-4 sm:grid-cols-2">
              {text('fiscal_rfc', t('patients.fiscalRfc'))}
              {text('fiscal_name', t('patients.fiscalName'))}
              {text('fiscal_postal_code', t('patients.fiscalPostalCode'))}
              {text('fiscal_regimen', t('patients.fiscalRegimen'))}
              {text('fiscal_uso_cfdi', t('patients.fiscalUsoCfdi'))}
            </div>
          </details>

          {area('notes', t('patients.notes'), t('patients.notesPlaceholder'))}

          {mode === 'edit' && (
            <label className="flex items-center gap-2 text-sm">
              <input
                type="checkbox"
                className="h-4 w-4 rounded border-gray-300"
                checked={values.is_active !== 0}
                onChange={(e) => props.onField('is_active', e.target.checked ? 1 : 0)}
              />
              {t('patients.activePatient')}
            </label>
          )}

        </form>
    </DialogFrame>
  );
}

function inputClass(error: string | undefined): string {
  return error ? 'input border-red-500 focus:border-red-500 focus:ring-red-500' : 'input';
}

function Field({ id, label, required, error, children }: { id: string; label: string; required?: boolean; error?: string; children: ReactNode }) {
  return (
    <div>
      <label htmlFor={id} className="label">
        {label}
        {required && <span aria-hidden="true"> *</span>}
      </label>
      {children}
      {error && (
        <p id={`${id}-error`} className="mt-1 text-xs text-red-600 dark:text-red-400">
          {error}
        </p>
      )}
    </div>
  );
}
