// Choosing the organization to work in: the full-window selection screen of
// the start-up gates, and the switcher in the sidebar.

import { useEffect, useRef, useState } from 'react';
import { Building2, Check, ChevronDown, LogOut, Users } from 'lucide-react';
import { Spinner } from '../components/Spinner';
import { useToast } from '../components/Toast';
import { useEscapeKey } from '../components/useEscapeKey';
import { useLanguage } from '../i18n/LanguageProvider';
import { pluralize, type Translate } from '../i18n/lookup';
import type { Organization } from '../lib/cloudOrganizations';
import { OrgErrorCode } from '../lib/cloud';
import { useAuth } from '../state/AuthProvider';
import { useBranding } from '../state/BrandingProvider';
import { useOrganization } from '../state/OrganizationProvider';

export function organizationInitial(name: string): string {
  const trimmed = name.trim();
  return trimmed ? trimmed.charAt(0).toUpperCase() : '?';
}

const ROLES = new Set(['owner', 'admin', 'member', 'readonly']);

export function roleLabel(role: string, t: Translate): string {
  return ROLES.has(role) ? t(`organization.role.${role}`) : role;
}

/** The message of a failed selection. */
export function selectionFailureText(error: unknown, t: Translate): string {
  if (error instanceof Error) {
    if (error instanceof OrgErrorCode && error.code === 'ORG_NOT_FOUND') return t('organization.errorNotFound');
    return error.message;
  }
  return t('organization.errorSelectFailed');
}

function RoleBadge({ role }: { role: string }) {
  const { t } = useLanguage();
  return (
    <span className="rounded-full bg-gray-100 px-2 py-0.5 text-xs font-medium text-gray-700 dark:bg-gray-800 dark:text-gray-300">
      {roleLabel(role, t)}
    </span>
  );
}

export function OrganizationSelectScreen() {
  const { t } = useLanguage();
  const { branding } = useBranding();
  const { logout } = useAuth();
  const { organizations, selectOrganization, isLoading, error: providerError } = useOrganization();
  const [chosen, setChosen] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const logo = typeof branding.logo_path === 'string' && branding.logo_path ? branding.logo_path : null;

  const submit = async () => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    try {
      await selectOrganization(chosen);
      window.location.reload();
    } catch (failure) {
      setError(selectionFailureText(failure, t));
      setBusy(false);
    }
  };

  const shownError = error ?? providerError;
  const selecting = busy || isLoading;
  return (
    <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6 dark:bg-gray-950">
      <main className="card w-full max-w-lg overflow-hidden" aria-labelledby="org-select-title">
        <header className="flex items-center gap-3 bg-primary-600 p-6 text-primary-fg">
          {logo ? (
            <img src={logo} alt="" className="h-12 w-12 rounded bg-white/10 object-contain" />
          ) : (
            <Building2 aria-hidden="true" className="h-10 w-10" />
          )}
          <div>
            <h1 id="org-select-title" className="text-xl font-semibold">
              {t('organization.selectTitle')}
            </h1>
            <p className="text-sm opacity-90">{t('organization.selectSubtitle')}</p>
          </div>
        </header>
        <form
          className="space-y-4 p-6"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <fieldset>
            <legend className="mb-3 text-sm text-gray-700 dark:text-gray-300">{t('organization.selectDescription')}</legend>
            <div className="max-h-80 space-y-2 overflow-y-auto">
              {organizations.map((org) => (
                <label
                  key={org.id}
                  className={`flex cursor-pointer items-center gap-3 rounded-md border p-3 focus-within:ring-2 focus-within:ring-primary-500 ${
                    chosen === org.id ? 'border-primary-600 bg-primary-50 dark:bg-gray-800' : 'border-gray-200 dark:border-gray-700'
                  }`}
                >
                  <input
                    type="radio"
                    name="organization"
                    value={org.id}
                    checked={chosen === org.id}
                    onChange={() => setChosen(org.id)}
                    className="sr-only"
                  />
                  <span aria-hidden="true" className="flex h-10 w-10 shrink-0 items-center justify-center rounded-md bg-primary-600 font-semibold text-primary-fg">
                    {organizationInitial(org.name)}
                  </span>
                  <span className="min-w-0 flex-1">
                    <span className="flex items-center gap-2">
                      <span className="truncate font-medium text-gray-900 dark:text-gray-100">{org.name}</span>
                      <RoleBadge role={org.role} />
                    </span>
                    {org.businessName && <span className="block truncate text-sm text-gray-600 dark:text-gray-400">{org.businessName}</span>}
                    <span className="block truncate text-xs text-gray-500">{org.slug}</span>
                  </span>
                  {chosen === org.id && <Check aria-hidden="true" className="h-5 w-5 text-primary-600" />}
                </label>
              ))}
            </div>
          </fieldset>
          {shownError && (
            <p role="alert" className="rounded-md border border-red-200 bg-red-50 p-3 text-sm text-red-800 dark:border-red-900 dark:bg-red-950 dark:text-red-200">
              {shownError}
            </p>
          )}
          <div className="flex items-center justify-between gap-2">
            <button type="button" className="btn-secondary" onClick={logout}>
              <LogOut aria-hidden="true" className="h-4 w-4" />
              {t('organization.signOut')}
            </button>
            <button type="submit" className="btn-primary" disabled={!chosen || selecting}>
              {selecting && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
              {selecting ? t('organization.selecting') : t('organization.continue')}
            </button>
          </div>
        </form>
      </main>
    </div>
  );
}

function memberCountText(org: Organization, t: Translate): string | null {
  if (org.memberCount === null) return null;
  return pluralize(t, 'organization.memberCount', org.memberCount);
}

/** The sidebar's organization switcher; shown only with several organizations. */
export function OrganizationSwitcher() {
  const { t } = useLanguage();
  const toast = useToast();
  const { organizations, selectedOrg, selectOrganization, isLoading } = useOrganization();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEscapeKey(() => {
    setOpen(false);
    button.current?.focus();
  }, open);
  useEffect(() => {
    if (!open) return undefined;
    const onDown = (e: MouseEvent) => {
      if (root.current && !root.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', onDown);
    return () => document.removeEventListener('mousedown', onDown);
  }, [open]);

  if (organizations.length <= 1) return null;

  const choose = async (org: Organization) => {
    setOpen(false);
    if (org.id === selectedOrg?.id) return;
    try {
      await selectOrganization(org.id);
      window.location.reload();
    } catch (failure) {
      toast.error(t('common.error'), selectionFailureText(failure, t));
    }
  };

  return (
    <div ref={root} className="relative border-b border-gray-200 p-3 dark:border-gray-800">
      <button
        ref={button}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={isLoading}
        onClick={() => setOpen((o) => !o)}
        className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm hover:bg-gray-100 disabled:opacity-60 dark:hover:bg-gray-800"
      >
        <span aria-hidden="true" className="flex h-7 w-7 shrink-0 items-center justify-center rounded bg-primary-600 text-xs font-semibold text-primary-fg">
          {selectedOrg ? organizationInitial(selectedOrg.name) : <Building2 className="h-4 w-4" />}
        </span>
        <span className="min-w-0 flex-1 truncate font-medium">{selectedOrg ? selectedOrg.name : t('organization.select')}</span>
        <ChevronDown aria-hidden="true" className="h-4 w-4 text-gray-500" />
      </button>
      {open && (
        <div role="menu" aria-label={t('organization.switchTo')} className="absolute left-3 right-3 z-40 mt-1 rounded-md border border-gray-200 bg-white py-1 shadow-lg dark:border-gray-700 dark:bg-gray-900">
          <p className="px-3 py-1 text-xs font-semibold uppercase tracking-wide text-gray-500">{t('organization.switchTo')}</p>
          {organizations.map((org) => {
            const current = org.id === selectedOrg?.id;
            const count = memberCountText(org, t);
            return (
              <button
                key={org.id}
                type="button"
                role="menuitemradio"
                aria-checked={current}
                onClick={() => void choose(org)}
                className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm hover:bg-gray-100 dark:hover:bg-gray-800"
              >
                <span
                  aria-hidden="true"
                  className={`flex h-7 w-7 shrink-0 items-center justify-center rounded text-xs font-semibold ${
                    current ? 'bg-primary-600 text-primary-fg' : 'bg-gray-200 text-gray-700 dark:bg-gray-700 dark:text-gray-200'
                  }`}
                >
                  {organizationInitial(org.name)}
                </span>
                <span className="min-w-0 flex-1">
                  <span className="block truncate font-medium">{org.name}</span>
                  <span className="flex items-center gap-2 text-xs text-gray-500">
                    <RoleBadge role={org.role} />
                    {count && (
                      <span className="flex items-center gap-1">
                        <Users aria-hidden="true" className="h-3 w-3" />
                        {count}
                      </span>
                    )}
                  </span>
                </span>
                {current && <Check aria-hidden="true" className="h-4 w-4 text-primary-600" />}
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}
