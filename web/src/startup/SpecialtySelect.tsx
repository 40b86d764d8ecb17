import { useLanguage } from '../i18n/LanguageProvider';
import { SPECIALTIES } from '../lib/specialties';

type Props = {
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
  id?: string;
  className?: string;
  'aria-label'?: string;
};

/** A select of the specialties by their labels; a current value that is not
 *  one of them is offered first, as itself. */
export function SpecialtySelect({ value, onChange, disabled, id, className, 'aria-label': ariaLabel }: Props) {
  const { t } = useLanguage();
  const known = (SPECIALTIES as readonly string[]).includes(value);
  return (
    <select
      id={id}
      className={className ?? 'input'}
      value={value}
      disabled={disabled}
      aria-label={ariaLabel}
      onChange={(e) => onChange(e.target.value)}
    >
      {!known && value && <option value={value}>{value}</option>}
      {SPECIALTIES.map((s) => (
        <option key={s} value={s}>
          {t(`specialty.${s}`)}
        </option>
      ))}
    </select>
  );
}
