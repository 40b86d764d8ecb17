// What the layout mounts of the first run and the session: the welcome
// dialog, the specialty prompt, and the organization alerts as toasts.

import { useEffect, useId, useState } from 'react';
import { DialogFrame } from '../components/DialogFrame';
import { Spinner } from '../components/Spinner';
import { useToast } from '../components/Toast';
import { useFocusTrap } from '../components/useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { errorText } from '../lib/errorText';
import { getMemberSpecialty, setMemberLicenseNumber, setMemberSpecialty } from '../lib/practiceProfile';
import { primarySpecialty, specialtyListFor } from '../lib/specialties';
import { useAuth } from '../state/AuthProvider';
import { useOrganization } from '../state/OrganizationProvider';
import { personalWorkText } from '../state/personalWork';
import { useSpecialty } from '../state/SpecialtyProvider';
import { SpecialtySelect } from './SpecialtySelect';
import { WelcomeDialog, markWelcomeShown, welcomeAlreadyShown } from './GettingStarted';
import { useOnChange } from '../lib/useOnChange';

/** Asks a member without a specialty row for theirs; it cannot be dismissed. */
export function SpecialtyPrompt({ userId, initial, onDone }: { userId: string; initial: string; onDone: () => void }) {
  const { t } = useLanguage();
  const toast = useToast();
  const { refresh } = useSpecialty();
  const [specialty, setSpecialty] = useState(initial);
  const [license, setLicense] = useState('');
  const [busy, setBusy] = useState(false);
  const container = useFocusTrap<HTMLDivElement>(true, undefined, { closeOnEscape: false });
  const selectId = useId();
  const licenseId = useId();
  const formId = useId();

  const submit = async () => {
    setBusy(true);
    try {
      const specialties = specialtyListFor(specialty);
      await setMemberSpecialty(userId, specialties);
      const licenseNumber = license.trim();
      if (licenseNumber) {
        await setMemberLicenseNumber(userId, licenseNumber);
      }
      await refresh();
      onDone();
    } catch (error) {
      toast.error(t('common.error'), errorText(error));
      setBusy(false);
    }
  };

  return (
    <DialogFrame
      frameRef={container}
      titleId={`${selectId}-title`}
      title={<span className="text-gray-900 dark:text-gray-100">{t('specialtyPrompt.title')}</span>}
      footer={
        <div className="flex justify-end">
          <button type="submit" form={formId} className="btn-primary" disabled={busy}>
            {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
            {t('setup.continue')}
          </button>
        </div>
      }
      widthClass="max-w-md"
    >
      <form
        id={formId}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        className="space-y-4"
      >
        <p className="text-sm text-gray-600 dark:text-gray-400">{t('specialtyPrompt.hint')}</p>
        <SpecialtySelect id={selectId} value={specialty} onChange={setSpecialty} aria-label={t('specialtyPrompt.title')} />
        <div>
          <label htmlFor={licenseId} className="label">
            {t('specialtyPrompt.licenseLabel')}
          </label>
          <input
            id={licenseId}
            className="input"
            value={license}
            onChange={(e) => setLicense(e.target.value)}
            aria-describedby={`${licenseId}-hint`}
          />
          <p id={`${licenseId}-hint`} className="mt-1 text-xs text-gray-500 dark:text-gray-400">
            {t('specialtyPrompt.licenseHint')}
          </p>
        </div>
      </form>
    </DialogFrame>
  );
}

/** Whether the member still has to be asked for a specialty: only when the
 *  core answers that no row exists (a failure counts as asked). */
export async function needsSpecialtyPrompt(userId: string): Promise<boolean> {
  try {
    return (await getMemberSpecialty(userId)) === null;
  } catch {
    return false;
  }
}

function useOrganizationAlertToasts() {
  const { t } = useLanguage();
  const toast = useToast();
  const { accessEndedOrgName, clearAccessEnded, organizationAlert, clearOrganizationAlert, selectOrganization } = useOrganization();
  useEffect(() => {
    if (!accessEndedOrgName) return;
    toast.warning(t('organization.accessEndedTitle'), fillPlaceholders(t('organization.accessEnded'), { name: accessEndedOrgName }));
    clearAccessEnded();
  }, [accessEndedOrgName, clearAccessEnded, t, toast]);
  useEffect(() => {
    if (!organizationAlert) return;
    const name = { name: organizationAlert.orgName };
    if (organizationAlert.kind === 'db-open-failed') {
      toast.error(t('organization.dbOpenFailedTitle'), fillPlaceholders(t('organization.dbOpenFailed'), name));
    } else if (organizationAlert.kind === 'personal-work-stays') {
      // Stays until dismissed: it says where the person's earlier work went.
      toast.info(
        t('organization.personalWorkStaysTitle'),
        fillPlaceholders(t('organization.personalWorkStays'), { ...name, work: personalWorkText(t, organizationAlert.work) }),
        0,
        {
          label: t('organization.openPersonalWorkspace'),
          onClick: () => {
            selectOrganization(null).catch((failure) => toast.error(t('common.error'), errorText(failure)));
          },
        },
      );
    } else {
      toast.warning(t('organization.identityStaleTitle'), fillPlaceholders(t('organization.identityStale'), name));
    }
    clearOrganizationAlert();
  }, [organizationAlert, clearOrganizationAlert, selectOrganization, t, toast]);
}

export function LayoutOverlays() {
  const { t } = useLanguage();
  const { user } = useAuth();
  const { selectedOrg } = useOrganization();
  const { specialties } = useSpecialty();
  const [welcomeOpen, setWelcomeOpen] = useState(() => !welcomeAlreadyShown());
  const [promptNeeded, setPromptNeeded] = useState(false);
  const userId = user?.id ?? null;
  useOrganizationAlertToasts();

  useOnChange([userId, selectedOrg?.id], () => setPromptNeeded(false));
  useEffect(() => {
    if (!userId) return undefined;
    let live = true;
    void needsSpecialtyPrompt(userId).then((needed) => live && setPromptNeeded(needed));
    return () => {
      live = false;
    };
  }, [userId, selectedOrg?.id]);

  const closeWelcome = () => {
    markWelcomeShown();
    setWelcomeOpen(false);
  };
  const name = user?.firstName || user?.email || t('welcome.defaultName');

  return (
    <>
      <WelcomeDialog open={welcomeOpen} onClose={closeWelcome} name={name} organizationName={selectedOrg?.name ?? null} />
      {!welcomeOpen && promptNeeded && userId && (
        <SpecialtyPrompt userId={userId} initial={primarySpecialty(specialties)} onDone={() => setPromptNeeded(false)} />
      )}
    </>
  );
}
