import { useCallback, useEffect, useId, useRef, useState } from 'react';
import { AlertTriangle } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useToast } from '../../components/Toast';
import { useAuth } from '../../state/AuthProvider';
import { useOrganization } from '../../state/OrganizationProvider';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { getMemberSpecialty, savePracticeProfile, setMemberSpecialty } from '../../lib/practiceProfile';
import { SpecialtySelect } from '../../startup/SpecialtySelect';
import { parseSpecialtyList, primarySpecialty, specialtyListFor } from '../../lib/specialties';
import { orgRoleLabel } from '../../i18n/personLabels';
import { Section } from './BrandingTabs';
import { errorText } from '../../lib/errorText';
import { useRead } from '../../lib/useRead';

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="grid grid-cols-3 gap-4 py-2">
      <dt className="text-sm font-medium text-gray-600 dark:text-gray-400">{label}</dt>
      <dd className="col-span-2 text-sm text-gray-900 dark:text-gray-100">{value}</dd>
    </div>
  );
}

function OwnSpecialty() {
  const { t } = useLanguage();
  const toast = useToast();
  const { user } = useAuth();
  const { selectedOrg } = useOrganization();
  const { refresh } = useSpecialty();
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const id = useId();
  const userId = user?.id ?? null;
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // The member's stored specialty, read again for another member; the
  // choice waits for it: a read answering after a choice would put the old
  // specialty back on show over the one just saved.
  const readOwn = useCallback(
    async () =>
      userId ? primarySpecialty(parseSpecialtyList((await getMemberSpecialty(userId))?.specialties).filter(Boolean)) : null,
    [userId],
  );
  const stored = useRead(readOwn);
  const value = stored.data ?? 'general';
  const setValue = (next: string) => stored.setData(() => next);
  const loadFailed = stored.error !== null;
  const loaded = !!userId && !stored.loading;

  const choose = async (next: string) => {
    if (!userId || saving) return;
    const previous = value;
    setValue(next);
    setSaved(false);
    setSaving(true);
    const list = specialtyListFor(next);
    try {
      await setMemberSpecialty(userId, list);
      if (!selectedOrg) {
        await savePracticeProfile(list);
      }
      await refresh();
      if (live.current) setSaved(true);
    } catch (error) {
      if (live.current) setValue(previous);
      toast.error(t('common.error'), errorText(error));
    } finally {
      if (live.current) setSaving(false);
    }
  };

  return (
    <Section title={t('settings.specialtyTitle')} description={t('settings.specialtyHint')}>
      {loadFailed && (
        <p role="alert" className="mb-3 flex items-start gap-2 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
          <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
          {t('settings.specialtyLoadFailed')}
        </p>
      )}
      <div className="max-w-sm">
        <SpecialtySelect
          id={id}
          value={value}
          onChange={(v) => void choose(v)}
          disabled={saving || !userId || !loaded}
          aria-label={t('settings.specialtyTitle')}
        />
        <p className="mt-2 h-5 text-sm text-green-700 dark:text-green-400" aria-live="polite">
          {saved ? t('common.saved') : ''}
        </p>
      </div>
    </Section>
  );
}

export function ProfileTab() {
  const { t } = useLanguage();
  const { user } = useAuth();
  const { selectedOrg } = useOrganization();
  const name = [user?.firstName, user?.lastName].filter((p) => p && p.trim()).join(' ');
  return (
    <div className="space-y-6">
      <Section title={t('settings.profileAccount')} description={t('settings.profileAccountDesc')}>
        <dl className="divide-y divide-gray-100 dark:divide-gray-800">
          <Row label={t('settings.profileName')} value={name || t('settings.profileNotSet')} />
          <Row label={t('settings.profileEmail')} value={user?.email || t('settings.profileNotSet')} />
          <Row label={t('settings.profileOrganization')} value={selectedOrg?.name ?? t('settings.profileNoOrganization')} />
          {selectedOrg && <Row label={t('settings.profileOrgRole')} value={orgRoleLabel(t, selectedOrg.role)} />}
        </dl>
      </Section>
      <OwnSpecialty />
    </div>
  );
}
