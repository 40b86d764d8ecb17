import { useCallback, useId, useRef, useState, type ReactNode } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useToast } from '../../components/Toast';
import { changedFields } from '../../components/changedFields';
import { invokeCommand } from '../../lib/commands';
import { getMemberSpecialty, setMemberLicenseNumber, setMemberSpecialty } from '../../lib/practiceProfile';
import { SPECIALTIES, parseSpecialtyList, primarySpecialty, specialtyListFor } from '../../lib/specialties';
import { POSITIONS, positionLabel, staffFormFor, staffRowValues, staffValues, type Person, type StaffFormValues, type StaffRow } from './roster';
import { Dialog } from '../../components/dialogs/Dialog';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';
import { DateField } from '../../components/DateField';

const OTHER = '__other__';

function Field({ label, children, id, required = false }: { label: string; children: ReactNode; id: string; required?: boolean }) {
  return (
    <div>
      <label htmlFor={id} className="label">
        {label}
        {required && ' *'}
      </label>
      {children}
    </div>
  );
}

/** A select of fixed choices with "Other (custom)..." that switches to a free text input. */
function ChoiceOrCustom({
  id,
  value,
  options,
  custom,
  onCustom,
  onChange,
  placeholder,
  resetTo,
}: {
  id: string;
  value: string;
  options: { value: string; label: string }[];
  custom: boolean;
  onCustom: (custom: boolean) => void;
  onChange: (value: string) => void;
  placeholder: string;
  resetTo: string;
}) {
  const { t } = useLanguage();
  const input = useRef<HTMLInputElement>(null);
  if (custom) {
    return (
      <div className="flex gap-2">
        <input ref={input} id={id} className="input" value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
        <button
          type="button"
          className="btn-secondary"
          onClick={() => {
            onCustom(false);
            onChange(resetTo);
          }}
        >
          {t('common.cancel')}
        </button>
      </div>
    );
  }
  return (
    <select
      id={id}
      className="input"
      value={value}
      onChange={(e) => {
        if (e.target.value === OTHER) {
          onCustom(true);
          onChange('');
          setTimeout(() => input.current?.focus(), 0);
        } else onChange(e.target.value);
      }}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
      <option value={OTHER}>{t('staff.otherCustom')}</option>
    </select>
  );
}

export function PersonEditor({
  person,
  signedInUserId,
  onClose,
  onSaved,
  refreshSpecialty,
}: {
  person: Person | null;
  signedInUserId: string | null;
  onClose: () => void;
  onSaved: () => void;
  refreshSpecialty: () => Promise<void>;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const [form, setForm] = useState<StaffFormValues>(() => staffFormFor(person));
  const [customRole, setCustomRole] = useState(() => !(POSITIONS as readonly string[]).includes(form.role));
  const [customSpecialty, setCustomSpecialty] = useState(() => !(SPECIALTIES as readonly string[]).includes(form.specialty));
  const [saving, setSaving] = useState(false);
  const firstRef = useRef<HTMLInputElement>(null);
  const base = useId();
  const id = (name: string) => `${base}-${name}`;
  const member = person?.member;

  // Unread, the specialty fields would stand empty and a save would clear
  // what the person has: the failure is said.
  const showFailure = useLatest((e: unknown) => toast.error(t('common.error'), errorText(e)));
  const stored = useRead(
    useCallback(
      () =>
        member
          ? getMemberSpecialty(member.userId).catch((e: unknown) => {
              showFailure.current(e);
              return null;
            })
          : Promise.resolve(null),
      [member, showFailure],
    ),
  ).data;
  // The stored specialty and licence fill the form once they are read.
  useOnChange([stored], () => {
    if (!stored) return;
    const shown = primarySpecialty(parseSpecialtyList(stored.specialties));
    setForm((f) => ({ ...f, specialty: shown, license_number: typeof stored.license_number === 'string' ? stored.license_number : f.license_number }));
    setCustomSpecialty(!(SPECIALTIES as readonly string[]).includes(shown));
  });

  const set = (key: keyof StaffFormValues) => (value: string) => setForm((f) => ({ ...f, [key]: value }));

  const save = async () => {
    if (saving) return;
    if (!form.first_name.trim() || !form.last_name.trim()) {
      toast.error(t('common.error'), t('staff.nameRequired'));
      return;
    }
    setSaving(true);
    try {
      const values = staffValues(form);
      if (person?.staff) {
        const changes = changedFields(staffRowValues(person.staff), values);
        await invokeCommand<StaffRow>('update_staff_member', { id: person.staff.id, input: changes });
      } else {
        await invokeCommand<StaffRow>('create_staff_member', { input: values });
      }
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
      setSaving(false);
      return;
    }
    if (member) {
      try {
        const list = specialtyListFor(form.specialty.trim());
        const licence = form.license_number.trim() || null;
        await setMemberSpecialty(member.userId, list);
        await setMemberLicenseNumber(member.userId, licence);
        if (member.userId === signedInUserId) await refreshSpecialty();
      } catch (error) {
        toast.error(t('organization.specialtyUpdateFailed'), errorText(error));
      }
    }
    toast.success(t('common.saved'));
    onSaved();
  };

  const positionOptions = POSITIONS.map((p) => ({ value: p, label: positionLabel(t, p) }));
  const specialtyOptions = SPECIALTIES.map((s) => ({ value: s, label: t(`specialty.${s}`) }));

  return (
    <Dialog
      title={t('organization.editPerson')}
      onClose={onClose}
      wide
      initialFocus={firstRef}
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={saving} onClick={() => void save()}>
            {saving ? t('common.saving') : t('common.save')}
          </button>
        </>
      }
    >
      <p className="mb-4 text-sm text-gray-600 dark:text-gray-400">{t('organization.clinicalRecordHint')}</p>
      <form
        className="grid gap-4 sm:grid-cols-2"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <Field label={t('staff.firstName')} id={id('first')} required>
          <input ref={firstRef} id={id('first')} className="input" required value={form.first_name} onChange={(e) => set('first_name')(e.target.value)} />
        </Field>
        <Field label={t('staff.lastName')} id={id('last')} required>
          <input id={id('last')} className="input" required value={form.last_name} onChange={(e) => set('last_name')(e.target.value)} />
        </Field>
        <Field label={t('staff.email')} id={id('email')}>
          <input id={id('email')} type="email" className="input" value={form.email} onChange={(e) => set('email')(e.target.value)} />
        </Field>
        <Field label={t('staff.phone')} id={id('phone')}>
          <input id={id('phone')} type="tel" className="input" value={form.phone} onChange={(e) => set('phone')(e.target.value)} />
        </Field>
        <Field label={t('staff.position')} id={id('position')}>
          <ChoiceOrCustom
            id={id('position')}
            value={form.role}
            options={positionOptions}
            custom={customRole}
            onCustom={setCustomRole}
            onChange={set('role')}
            placeholder={t('staff.customRole')}
            resetTo="assistant"
          />
        </Field>
        <Field label={t('staff.specialty')} id={id('specialty')}>
          <ChoiceOrCustom
            id={id('specialty')}
            value={form.specialty}
            options={specialtyOptions}
            custom={customSpecialty}
            onCustom={setCustomSpecialty}
            onChange={set('specialty')}
            placeholder={t('staff.customSpecialty')}
            resetTo="general"
          />
        </Field>
        <Field label={t('staff.licenseNumber')} id={id('licence')}>
          <input id={id('licence')} className="input" value={form.license_number} onChange={(e) => set('license_number')(e.target.value)} />
        </Field>
        <Field label={t('staff.hireDate')} id={id('hired')}>
          <DateField id={id('hired')} value={form.hire_date} onChange={set('hire_date')} />
        </Field>
        <Field label={t('staff.hourlyRate')} id={id('rate')}>
          <input
            id={id('rate')}
            type="number"
            min={0}
            step={0.01}
            className="input"
            value={form.hourly_rate}
            onChange={(e) => set('hourly_rate')(e.target.value)}
          />
        </Field>
        <div className="sm:col-span-2">
          <Field label={t('staff.notes')} id={id('notes')}>
            <textarea id={id('notes')} rows={3} className="input" value={form.notes} onChange={(e) => set('notes')(e.target.value)} />
          </Field>
        </div>
        <button type="submit" hidden aria-hidden="true" tabIndex={-1} />
      </form>
    </Dialog>
  );
}
