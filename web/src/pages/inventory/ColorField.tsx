// A colour chosen with the picker or typed as text; the picker shows the
// fallback while the text is not a "#rrggbb" colour.
import { FieldLabel, inputClass } from '../../components/Modal';

export function ColorField({
  id,
  label,
  value,
  fallback,
  onChange,
}: {
  id: string;
  label: string;
  value: string;
  fallback: string;
  onChange: (value: string) => void;
}) {
  return (
    <div>
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      <div className="flex items-center gap-2">
        <input
          type="color"
          aria-label={label}
          className="h-9 w-12 rounded border border-gray-300 dark:border-gray-700"
          value={/^#[0-9a-fA-F]{6}$/.test(value) ? value : fallback}
          onChange={(e) => onChange(e.target.value)}
        />
        <input id={id} className={inputClass()} value={value} onChange={(e) => onChange(e.target.value)} />
      </div>
    </div>
  );
}
