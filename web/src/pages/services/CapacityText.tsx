// A service's capacity in its colour: how many patients the free stock covers.
import { useLanguage } from '../../i18n/LanguageProvider';
import { capacityTone } from './servicesLogic';

const TONE = {
  none: 'text-gray-500 dark:text-gray-400',
  red: 'text-red-600 dark:text-red-400',
  orange: 'text-orange-600 dark:text-orange-400',
  yellow: 'text-yellow-600 dark:text-yellow-400',
  green: 'text-green-600 dark:text-green-400',
} as const;

export function CapacityText({ capacity, limitingFactor }: { capacity: number | null; limitingFactor: string | null }) {
  const { t } = useLanguage();
  return (
    <span className={`font-medium ${TONE[capacityTone(capacity)]}`} data-testid="capacity">
      {capacity === null ? t('services.capacityUnlimited') : `${capacity} ${t('services.patients')}`}
      {limitingFactor && ` (${t('services.limitedBy')} ${limitingFactor})`}
    </span>
  );
}
