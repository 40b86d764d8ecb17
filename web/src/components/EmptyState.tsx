import type { ReactNode } from 'react';
import { ClipboardList, SearchX, Users } from 'lucide-react';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';

export { ClipboardList as PlanIcon, SearchX as SearchIcon, Users as PatientsIcon } from 'lucide-react';

type Action = { label: string; onClick: () => void };

export function EmptyState({
  icon,
  title,
  description,
  action,
}: {
  icon?: ReactNode;
  title: string;
  description?: string;
  action?: Action;
}) {
  return (
    <div className="flex flex-col items-center justify-center px-6 py-12 text-center">
      {icon && <div className="mb-4 text-gray-400 dark:text-gray-500" aria-hidden="true">{icon}</div>}
      <h3 className="text-lg font-semibold text-gray-900 dark:text-gray-100">{title}</h3>
      {description && <p className="mt-2 max-w-md text-sm text-gray-600 dark:text-gray-400">{description}</p>}
      {action && (
        <button type="button" className="btn-primary mt-6" onClick={action.onClick}>
          {action.label}
        </button>
      )}
    </div>
  );
}

export function NoPatientsEmptyState({ onAdd }: { onAdd?: () => void }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={<Users className="h-12 w-12" />}
      title={t('empty.noPatientsTitle')}
      description={t('empty.noPatientsDesc')}
      action={onAdd ? { label: t('empty.addPatient'), onClick: onAdd } : undefined}
    />
  );
}

export function NoTreatmentPlansEmptyState({ onAdd }: { onAdd?: () => void }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={<ClipboardList className="h-12 w-12" />}
      title={t('empty.noTreatmentPlansTitle')}
      description={t('empty.noTreatmentPlansDesc')}
      action={onAdd ? { label: t('empty.addTreatmentPlan'), onClick: onAdd } : undefined}
    />
  );
}

export function NoResultsEmptyState({ query }: { query: string }) {
  const { t } = useLanguage();
  return (
    <EmptyState
      icon={<SearchX className="h-12 w-12" />}
      title={t('empty.noResultsTitle')}
      description={fillPlaceholders(t('empty.noResultsDesc'), { query })}
    />
  );
}
