// The controls both attached-template lists of the appointment form share: a
// row's Detach button and the picker that attaches another template.
import { Trash2 } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { inputClass } from '../inventory/Modal';

export function DetachButton({ name, busy, onDetach }: { name: string; busy: boolean; onDetach: () => void }) {
  const { t } = useLanguage();
  return (
    <button type="button" className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-300" disabled={busy} aria-label={`${t('appointments.detach')}: ${name}`} onClick={onDetach}>
      <Trash2 aria-hidden="true" className="h-4 w-4" />
      {t('appointments.detach')}
    </button>
  );
}

export function AttachTemplatePicker({
  placeholder,
  templates,
  choice,
  onChoose,
  busy,
  onAttach,
}: {
  placeholder: string;
  templates: { id: string; name: string }[];
  choice: string;
  onChoose: (id: string) => void;
  busy: boolean;
  onAttach: () => void;
}) {
  const { t } = useLanguage();
  return (
    <div className="flex gap-2">
      <select aria-label={placeholder} className={inputClass()} value={choice} onChange={(e) => onChoose(e.target.value)}>
        <option value="">{placeholder}</option>
        {templates.map((tpl) => (
          <option key={tpl.id} value={tpl.id}>
            {tpl.name}
          </option>
        ))}
      </select>
      <button type="button" className="btn-outline" disabled={busy || !choice} onClick={onAttach}>
        {t('appointments.attach')}
      </button>
    </div>
  );
}
