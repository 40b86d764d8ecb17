// The asterisk beside a row that is attached to the visit more than once;
// hovering it says why that matters.
import { useLanguage } from '../../i18n/LanguageProvider';

export function RepeatedMark() {
  const { t } = useLanguage();
  const why = t('appointments.duplicateAttachmentRow');
  return (
    <span role="img" aria-label={why} title={why} className="ml-1 cursor-help font-semibold text-amber-600 dark:text-amber-400">
      *
    </span>
  );
}
