// The Organizations page: the organization itself, everyone who works at the
// practice in one list (local staff rows, local logins and cloud members,
// merged per person), invitations, and the access roles.

import { useCallback, useEffect, useId, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { Building2, ExternalLink, Pencil, UserPlus, Users } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { orgRoleLabel } from '../../i18n/personLabels';
import { useToast } from '../../components/Toast';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { SearchInput } from '../../components/SearchInput';
import { Pager, paginate } from '../../components/pagination';
import { SkeletonRegion, SkeletonTable } from '../../components/Skeleton';
import { EmptyState, NoResultsEmptyState } from '../../components/EmptyState';
import { TableScroll } from '../../components/TableScroll';
import { invokeCommand, isMissingCommand } from '../../lib/commands';
import { describeCloudError } from '../../lib/cloud';
import { cancelInvitation, leaveOrganization, listMembers, removeMember, updateMemberRole } from '../../lib/cloudOrganizations';
import { listMemberSpecialties, setMemberSpecialty } from '../../lib/practiceProfile';
import { SPECIALTIES, parseSpecialtyList, primarySpecialty, specialtyListFor } from '../../lib/specialties';
import { openExternal } from '../../lib/bridge';
import { ACCOUNT_SITE_URL } from '../../config';
import { useAuth } from '../../state/AuthProvider';
import { useOrganization } from '../../state/OrganizationProvider';
import { useSpecialty } from '../../state/SpecialtyProvider';
import { useSyncedData } from '../../state/SyncedData';
import { AccessRoles } from './AccessRoles';
import { InviteDialog } from './InviteDialog';
import { PersonEditor } from './PersonEditor';
import { listInvitations, pendingInvitations, type Invitation } from './invitations';
import {
  ORG_NAME_MAX,
  assignableRoles,
  checkOrgName,
  matchesSearch,
  mergePeople,
  withSignedInPerson,
  ownersFirst,
  positionLabel,
  revocationFailure,
  type CloudMember,
  type Login,
  type Person,
  type StaffRow,
} from './roster';
import { roleDisplayName } from './roles';
import { errorText } from '../../lib/errorText';
import { useLatest } from '../../lib/useLatest';
import { useOnChange } from '../../lib/useOnChange';
import { useRead } from '../../lib/useRead';

const PAGE_SIZE = 25;
const REVOKE_COMMAND = 'local_sync_revoke_devices_for_user';
const SITE = ACCOUNT_SITE_URL.replace(/\/+$/, '');
const NO_SPECIALTIES: ReadonlyMap<string, string[]> = new Map();

function OrganizationCard() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { authFetch } = useAuth();
  const { selectedOrg, renameOrganization, revalidateOrganizations } = useOrganization();
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState('');
  const [problem, setProblem] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const inputRef = useRef<HTMLInputElement>(null);
  const inputId = useId();
  const problemId = useId();

  useEffect(() => {
    if (editing) inputRef.current?.focus();
  }, [editing]);

  if (!selectedOrg) {
    return (
      <section className="card p-5">
        <h2 className="flex items-center gap-2 text-lg font-semibold">
          <Building2 aria-hidden="true" className="h-5 w-5" />
          {t('organization.noOrgTitle')}
        </h2>
        <p className="mt-2 text-sm text-gray-600 dark:text-gray-400">{t('organization.noOrgDesc')}</p>
        <button type="button" className="btn-outline mt-4" onClick={() => void openExternal(SITE).catch((e: unknown) => toast.error(t('common.error'), errorText(e)))}>
          <ExternalLink aria-hidden="true" className="h-4 w-4" />
          {t('organization.openWebsite')}
        </button>
      </section>
    );
  }

  const role = selectedOrg.role;
  const manager = role === 'owner' || role === 'admin';

  const startEdit = () => {
    setName(selectedOrg.name);
    setProblem(null);
    setEditing(true);
  };

  const saveName = async () => {
    if (saving) return;
    const check = checkOrgName(name, selectedOrg.name);
    if (check === 'unchanged') {
      setEditing(false);
      return;
    }
    if (check) {
      setProblem(t(check));
      return;
    }
    setSaving(true);
    const next = name.trim();
    try {
      if (await renameOrganization(selectedOrg.id, next)) toast.success(t('organization.nameUpdated'), next);
    } finally {
      setSaving(false);
      setEditing(false);
    }
  };

  const leave = () => {
    const org = selectedOrg.name;
    confirm({
      title: t('organization.leaveTitle'),
      message: fillPlaceholders(t('organization.leaveConfirm'), { org }),
      variant: 'danger',
      confirmText: t('organization.leaveAction'),
      onConfirm: async () => {
        try {
          await leaveOrganization(authFetch, selectedOrg.id);
          toast.success(fillPlaceholders(t('organization.leftToast'), { org }));
          await revalidateOrganizations();
        } catch (error) {
          toast.error(t('common.error'), describeCloudError(error, t, language));
        }
      },
    });
  };

  return (
    <section className="card p-5" aria-labelledby={`${inputId}-title`}>
      <div className="flex flex-wrap items-center gap-3">
        <Building2 aria-hidden="true" className="h-6 w-6 text-primary-600" />
        {editing ? (
          <form
            className="flex flex-1 flex-wrap items-start gap-2"
            onSubmit={(e) => {
              e.preventDefault();
              void saveName();
            }}
          >
            <div className="min-w-[14rem] flex-1">
              <label htmlFor={inputId} className="sr-only" id={`${inputId}-title`}>
                {t('organization.nameLabel')}
              </label>
              <input
                ref={inputRef}
                id={inputId}
                className="input"
                value={name}
                maxLength={ORG_NAME_MAX}
                aria-invalid={problem ? true : undefined}
                aria-describedby={problem ? problemId : undefined}
                onChange={(e) => {
                  setName(e.target.value);
                  setProblem(null);
                }}
                onKeyDown={(e) => {
                  if (e.key === 'Escape') {
                    e.preventDefault();
                    setEditing(false);
                  }
                }}
              />
              {problem && (
                <p id={problemId} role="alert" className="mt-1 text-sm text-red-700 dark:text-red-400">
                  {problem}
                </p>
              )}
            </div>
            <button type="submit" className="btn-primary" disabled={saving}>
              {saving ? t('common.saving') : t('common.save')}
            </button>
            <button type="button" className="btn-secondary" onClick={() => setEditing(false)}>
              {t('common.cancel')}
            </button>
          </form>
        ) : (
          <>
            <h2 id={`${inputId}-title`} className="text-xl font-semibold text-gray-900 dark:text-gray-100">
              {selectedOrg.name}
            </h2>
            <span className="rounded-full bg-primary-600 px-2 py-0.5 text-xs font-semibold text-primary-fg">{orgRoleLabel(t, role)}</span>
            <div className="ml-auto flex flex-wrap gap-2">
              {manager && (
                <button type="button" className="btn-outline" aria-label={t('organization.editName')} onClick={startEdit}>
                  <Pencil aria-hidden="true" className="h-4 w-4" />
                  {t('common.edit')}
                </button>
              )}
              {role !== 'owner' && (
                <button type="button" className="btn-outline text-red-700 dark:text-red-400" onClick={leave}>
                  {t('organization.leaveAction')}
                </button>
              )}
              {role === 'owner' && (
                <button type="button" className="btn-outline" onClick={() => void openExternal(`${SITE}/organizations`).catch((e: unknown) => toast.error(t('common.error'), errorText(e)))}>
                  <ExternalLink aria-hidden="true" className="h-4 w-4" />
                  {t('organization.transferOrClose')}
                </button>
              )}
            </div>
          </>
        )}
      </div>
      <p className="mt-3 text-sm text-gray-600 dark:text-gray-400">{t('organization.nameSyncedHint')}</p>
    </section>
  );
}

type Roster = { people: Person[]; partial: boolean; error: string | null };

export function OrganizationsPage() {
  const { t, language } = useLanguage();
  const toast = useToast();
  const { confirm } = useConfirmDialog();
  const { token, authFetch, user } = useAuth();
  const { selectedOrg } = useOrganization();
  const { refresh: refreshSpecialty } = useSpecialty();
  const [params, setParams] = useSearchParams();
  const orgId = selectedOrg?.id ?? null;
  const viewerRole = selectedOrg?.role ?? null;
  const viewerId = user?.id ?? null;
  const self = useMemo(
    () => (user ? { id: user.id, email: user.email, firstName: user.firstName, lastName: user.lastName } : null),
    [user],
  );

  const [roster, setRoster] = useState<Roster | null>(null);
  const showFailure = useLatest((e: unknown) => toast.error(t('common.error'), errorText(e)));
  const [invitations, setInvitations] = useState<Invitation[] | null>(null);
  const [invitationsFailed, setInvitationsFailed] = useState(false);
  const [pendingRoles, setPendingRoles] = useState<Map<string, string>>(() => new Map());
  const [busy, setBusy] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [page, setPage] = useState(0);
  const [editing, setEditing] = useState<{ person: Person | null } | null>(null);
  const [inviting, setInviting] = useState(false);
  const generation = useRef(0);


  const loadRoster = useCallback(async () => {
    const mine = ++generation.current;
    try {
      let partial = false;
      const local = <T,>(command: string) =>
        invokeCommand<T[]>(command).then(
          (list) => (Array.isArray(list) ? list : []),
          () => {
            partial = true;
            return [] as T[];
          },
        );
      const cloud =
        orgId && token
          ? listMembers(authFetch, orgId).then(
              (r) => r.data.members as unknown as CloudMember[],
              () => [] as CloudMember[],
            )
          : Promise.resolve([] as CloudMember[]);
      const [staff, logins, , members] = await Promise.all([
        local<StaffRow>('get_staff_members'),
        local<Login>('get_users'),
        local<unknown>('get_roles'),
        cloud,
      ]);
      if (mine !== generation.current) return;
      const people = mergePeople(staff, logins, withSignedInPerson(members, orgId ? null : self));
      setRoster({ people, partial, error: null });
      setPendingRoles((pending) => {
        if (pending.size === 0) return pending;
        const next = new Map(pending);
        for (const p of people) {
          if (p.member && next.get(p.member.userId) === p.member.role) next.delete(p.member.userId);
        }
        return next;
      });
    } catch (error) {
      if (mine === generation.current) setRoster({ people: [], partial: false, error: errorText(error) });
    }
  }, [orgId, token, authFetch, self]);

  // Invitations live in the cloud: none without an organization and a sign-in.
  useOnChange([orgId, token], () => {
    if (orgId && token) return;
    setInvitations(null);
    setInvitationsFailed(false);
  });
  const loadInvitations = useCallback(async () => {
    if (!orgId || !token) return;
    try {
      setInvitations(await listInvitations(authFetch, orgId));
      setInvitationsFailed(false);
    } catch {
      setInvitations(null);
      setInvitationsFailed(true);
    }
  }, [orgId, token, authFetch]);

  const reload = useCallback(async () => {
    await Promise.all([loadRoster(), loadInvitations()]);
  }, [loadRoster, loadInvitations]);
  const reloadRef = useLatest(reload);
  useSyncedData('staff', undefined, () => void reloadRef.current());
  useSyncedData('user', undefined, () => void reloadRef.current());

  const firstRead = useRead(reload);
  const loading = firstRead.loading || firstRead.reloading;

  // Read again for each organization opened; unread, no member shows a
  // specialty and the failure is said.
  const specialtiesRead = useRead(
    useCallback(async () => {
      const map = new Map<string, string[]>();
      try {
        const rows = await listMemberSpecialties();
        if (Array.isArray(rows)) for (const row of rows) if (typeof row.user_id === 'string') map.set(row.user_id, parseSpecialtyList(row.specialties));
      } catch (e) {
        showFailure.current(e);
      }
      return map;
      // eslint-disable-next-line react-hooks/exhaustive-deps -- each organization opened is read again
    }, [orgId, showFailure]),
  );
  const specialties = specialtiesRead.data ?? NO_SPECIALTIES;

  // "?action=invite" opens the invitation dialog once and leaves the address.
  const asksInvite = params.get('action') === 'invite';
  useOnChange(
    [asksInvite],
    () => {
      if (asksInvite) setInviting(true);
    },
    true,
  );
  useEffect(() => {
    if (!asksInvite) return;
    const next = new URLSearchParams(params);
    next.delete('action');
    setParams(next, { replace: true });
  }, [asksInvite, params, setParams]);

  const people = useMemo(() => ownersFirst(roster?.people ?? []), [roster]);
  const matching = useMemo(() => people.filter((p) => matchesSearch(p, search)), [people, search]);
  const paged = paginate(matching, PAGE_SIZE, page);

  const runRow = async (key: string, action: () => Promise<void>) => {
    if (busy === key) return;
    setBusy(key);
    try {
      await action();
    } finally {
      setBusy((b) => (b === key ? null : b));
    }
  };

  const toggleActive = (person: Person) =>
    runRow(person.key, async () => {
      const name = person.name || person.email;
      // Both records take the new state, so a person whose staff row and login
      // disagree ends up wholly active or wholly inactive.
      const active = !person.active;
      try {
        if (person.staff) {
          await invokeCommand<StaffRow>('update_staff_member', {
            id: person.staff.id,
            input: { is_active: active ? 1 : 0 },
          });
        }
        if (person.login) {
          await invokeCommand('update_user', { id: person.login.id, input: { is_active: active } });
        }
        await loadRoster();
        toast.success(fillPlaceholders(t(active ? 'organization.reactivated' : 'organization.deactivated'), { name }));
      } catch (error) {
        toast.error(t('common.error'), describeCloudError(error, t, language));
      }
    });

  const deletePerson = (person: Person) => {
    const name = person.name || person.email;
    confirm({
      title: t('organization.removePersonTitle'),
      message: fillPlaceholders(t('organization.removePersonConfirm'), { name }),
      variant: 'danger',
      confirmText: t('common.delete'),
      onConfirm: () =>
        runRow(person.key, async () => {
          try {
            if (person.login) {
              await invokeCommand('delete_user', { id: person.login.id });
            }
            if (person.staff) {
              await invokeCommand('delete_staff_member', { id: person.staff.id });
            }
            await loadRoster();
            toast.success(fillPlaceholders(t('organization.personRemoved'), { name }));
          } catch (error) {
            toast.error(t('common.error'), describeCloudError(error, t, language));
          }
        }),
    });
  };

  const changeRole = (person: Person, member: CloudMember, role: string) =>
    runRow(person.key, async () => {
      if (!orgId) return;
      const name = person.name || person.email;
      setPendingRoles((m) => new Map(m).set(member.userId, role));
      try {
        await updateMemberRole(authFetch, orgId, member.userId, role);
        await loadRoster();
        toast.success(fillPlaceholders(t('organization.roleChanged'), { name, role: orgRoleLabel(t, role) }));
      } catch (error) {
        setPendingRoles((m) => {
          const next = new Map(m);
          next.delete(member.userId);
          return next;
        });
        toast.error(t('common.error'), describeCloudError(error, t, language));
      }
    });

  const removeFromOrganization = (person: Person, member: CloudMember) => {
    const name = person.name || person.email;
    confirm({
      title: t('organization.removeMemberTitle'),
      message: `${fillPlaceholders(t('organization.removeMemberConfirm'), { name })}\n\n${t('organization.removeMemberDeviceWarning')}`,
      variant: 'danger',
      confirmText: t('common.remove'),
      onConfirm: () =>
        runRow(person.key, async () => {
          if (!orgId) return;
          try {
            await removeMember(authFetch, orgId, member.userId);
          } catch (error) {
            toast.error(t('common.error'), describeCloudError(error, t, language));
            return;
          }
          await loadRoster();
          toast.success(fillPlaceholders(t('organization.memberRemoved'), { name }));
          try {
            const revoked = await invokeCommand<number>(REVOKE_COMMAND, { userId: member.userId });
            if (typeof revoked === 'number' && revoked > 0) {
              toast.success(fillPlaceholders(t('organization.devicesRevoked'), { name }));
            }
          } catch (error) {
            // A build without LAN sync has no devices to revoke.
            if (isMissingCommand(error)) return;
            const { key, reason } = revocationFailure(error);
            toast.warning(
              fillPlaceholders(t('organization.devicesNotRevokedTitle'), { name }),
              fillPlaceholders(t(key), { reason: reason ?? '' }),
              15_000,
            );
          }
        }),
    });
  };

  const chooseSpecialty = async (member: CloudMember, id: string) => {
    const list = specialtyListFor(id);
    try {
      await setMemberSpecialty(member.userId, list);
      specialtiesRead.setData((m) => new Map(m).set(member.userId, list));
      if (member.userId === viewerId) await refreshSpecialty();
    } catch (error) {
      toast.error(t('organization.specialtyUpdateFailed'), errorText(error));
    }
  };

  const cancelInvite = (invitation: Invitation) =>
    confirm({
      title: t('organization.cancelInvitationTitle'),
      message: `${t('organization.cancelInvitationConfirm')} ${invitation.email}?`,
      variant: 'danger',
      confirmText: t('organization.yes'),
      onConfirm: async () => {
        if (!orgId) return;
        try {
          await cancelInvitation(authFetch, orgId, invitation.id);
          await reload();
          toast.success(fillPlaceholders(t('organization.invitationCancelled'), { email: invitation.email }));
        } catch (error) {
          toast.error(t('common.error'), describeCloudError(error, t, language));
        }
      },
    });

  const pending = invitations ? pendingInvitations(invitations) : [];
  const locale = language === 'es' ? 'es-MX' : 'en-US';
  const loaded = roster !== null;

  return (
    <div className="mx-auto max-w-6xl space-y-6">
      <header className="flex flex-wrap items-start justify-between gap-4">
        <div>
          <h1 className="text-2xl font-bold text-gray-900 dark:text-gray-100">{t('organization.title')}</h1>
          <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('organization.peopleSubtitle')}</p>
        </div>
        {/* Invitations go out through the linked organization: without one
            there is nothing to send them from, and the card below says so. */}
        {orgId && (
          <button type="button" className="btn-primary" onClick={() => setInviting(true)}>
            <UserPlus aria-hidden="true" className="h-4 w-4" />
            {t('organization.inviteTeamMember')}
          </button>
        )}
      </header>

      <OrganizationCard />

      <section className="card p-5" aria-labelledby="people-title">
        <h2 id="people-title" className="mb-4 text-lg font-semibold">
          {t('organization.people')}
        </h2>
        {roster?.partial && (
          <div className="mb-4">
            <LoadFailedNotice message={t('organization.loadPartial')} onRetry={() => void reload()} />
          </div>
        )}
        {roster?.error && (
          <div className="mb-4">
            <LoadFailedNotice message={roster.error} onRetry={() => void reload()} />
          </div>
        )}
        {loaded && (
          <div className="mb-4 max-w-md">
            <SearchInput
              value={search}
              onChange={(value) => {
                setSearch(value);
                setPage(0);
              }}
              label={t('organization.searchLabel')}
              resultCount={matching.length}
              totalCount={people.length}
            />
          </div>
        )}
        {loading && !loaded ? (
          <SkeletonRegion label={t('common.loading')}>
            <SkeletonTable rows={5} columns={6} />
          </SkeletonRegion>
        ) : people.length === 0 && !roster?.error ? (
          <EmptyState
            icon={<Users className="h-10 w-10" />}
            title={t('organization.noPeopleTitle')}
            description={t('organization.noPeopleDesc')}
            action={orgId ? { label: t('organization.inviteTeamMember'), onClick: () => setInviting(true) } : undefined}
          />
        ) : matching.length === 0 && !roster?.error ? (
          <NoResultsEmptyState query={search} />
        ) : (
          <>
            <TableScroll label={t('organization.peopleTable')}>
              <table className="min-w-full text-left text-sm">
                <thead className="border-b border-gray-200 text-xs uppercase text-gray-500 dark:border-gray-800">
                  <tr>
                    <th scope="col" className="px-3 py-2">{t('organization.colPerson')}</th>
                    <th scope="col" className="px-3 py-2">{t('organization.colPosition')}</th>
                    <th scope="col" className="px-3 py-2">{t('organization.colAccess')}</th>
                    <th scope="col" className="px-3 py-2">{t('organization.seat')}</th>
                    <th scope="col" className="px-3 py-2">{t('organization.colSpecialty')}</th>
                    <th scope="col" className="px-3 py-2">{t('common.actions')}</th>
                  </tr>
                </thead>
                <tbody className="divide-y divide-gray-100 dark:divide-gray-800">
                  {paged.items.map((person) => {
                    const member = person.member;
                    const roles = member ? assignableRoles(viewerRole, viewerId, member) : null;
                    const shownRole = member ? (pendingRoles.get(member.userId) ?? member.role) : null;
                    const rowBusy = busy === person.key;
                    const name = person.name || '-';
                    const specialty = member ? primarySpecialty(specialties.get(member.userId) ?? []) : null;
                    return (
                      <tr key={person.key} className={person.active ? '' : 'opacity-60'}>
                        <td className="px-3 py-2">
                          <p className="font-medium text-gray-900 dark:text-gray-100">{name}</p>
                          {person.email && <p className="text-xs text-gray-500">{person.email}</p>}
                          {!person.active && <p className="text-xs text-gray-500">{t('organization.inactive')}</p>}
                        </td>
                        <td className="px-3 py-2">{person.staff?.role ? positionLabel(t, person.staff.role) : '-'}</td>
                        <td className="px-3 py-2">
                          {person.login
                            ? `${t('organization.login')}${person.login.role ? ` · ${roleDisplayName(t, person.login.role)}` : ''}`
                            : member
                              ? t('organization.login')
                              : t('organization.noLogin')}
                        </td>
                        <td className="px-3 py-2">
                          {!member || !shownRole ? (
                            '-'
                          ) : roles ? (
                            <select
                              className="input py-1"
                              aria-label={fillPlaceholders(t('organization.changeRole'), { name })}
                              value={shownRole}
                              disabled={rowBusy}
                              onChange={(e) => void changeRole(person, member, e.target.value)}
                            >
                              {!roles.includes(shownRole as never) && <option value={shownRole}>{orgRoleLabel(t, shownRole)}</option>}
                              {roles.map((r) => (
                                <option key={r} value={r}>
                                  {orgRoleLabel(t, r)}
                                </option>
                              ))}
                            </select>
                          ) : (
                            orgRoleLabel(t, shownRole)
                          )}
                        </td>
                        <td className="px-3 py-2">
                          {member && specialty ? (
                            <select
                              className="input py-1"
                              aria-label={fillPlaceholders(t('organization.specialtyOf'), { name })}
                              value={specialty}
                              disabled={rowBusy}
                              onChange={(e) => void chooseSpecialty(member, e.target.value)}
                            >
                              {!(SPECIALTIES as readonly string[]).includes(specialty) && <option value={specialty}>{specialty}</option>}
                              {SPECIALTIES.map((s) => (
                                <option key={s} value={s}>
                                  {t(`specialty.${s}`)}
                                </option>
                              ))}
                            </select>
                          ) : (
                            '-'
                          )}
                        </td>
                        <td className="px-3 py-2">
                          <div className="flex flex-wrap gap-1">
                            <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={rowBusy} onClick={() => setEditing({ person })}>
                              {t('common.edit')}
                            </button>
                            {(person.staff || person.login) && (
                              <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={rowBusy} onClick={() => void toggleActive(person)}>
                                {person.active ? t('organization.deactivate') : t('organization.activate')}
                              </button>
                            )}
                            {member && roles && (
                              <button
                                type="button"
                                className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-400"
                                disabled={rowBusy}
                                onClick={() => removeFromOrganization(person, member)}
                              >
                                {t('common.remove')}
                              </button>
                            )}
                            {(person.staff || person.login) && (
                              <button
                                type="button"
                                className="btn-outline px-2 py-1 text-xs text-red-700 dark:text-red-400"
                                disabled={rowBusy}
                                onClick={() => deletePerson(person)}
                              >
                                {t('common.delete')}
                              </button>
                            )}
                          </div>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </TableScroll>
            <Pager page={paged.page} pageCount={paged.pageCount} onPageChange={setPage} label={t('organization.peoplePagination')} />
          </>
        )}
      </section>

      {orgId && token && (invitationsFailed || pending.length > 0) && (
        <section className="card p-5" aria-labelledby="invitations-title">
          <h2 id="invitations-title" className="mb-3 text-lg font-semibold">
            {t('organization.pendingInvitations')}
          </h2>
          {invitationsFailed ? (
            <LoadFailedNotice message={t('organization.extrasUnavailable')} onRetry={() => void reload()} />
          ) : (
            <ul className="divide-y divide-gray-100 dark:divide-gray-800">
              {pending.map((inv) => (
                <li key={inv.id} className="flex flex-wrap items-center justify-between gap-2 py-2 text-sm">
                  <span>
                    {inv.email} · {orgRoleLabel(t, inv.role)}
                    {inv.expiresAt && ` · ${t('organization.expires')} ${new Date(inv.expiresAt).toLocaleDateString(locale)}`}
                  </span>
                  <button
                    type="button"
                    className="btn-outline px-2 py-1 text-xs"
                    aria-label={`${t('organization.cancelInvitationLabel')}: ${inv.email}`}
                    onClick={() => cancelInvite(inv)}
                  >
                    {t('common.cancel')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}

      <AccessRoles />

      {editing && (
        <PersonEditor
          person={editing.person}
          signedInUserId={viewerId}
          refreshSpecialty={refreshSpecialty}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void loadRoster();
          }}
        />
      )}
      {inviting && orgId && (
        <InviteDialog
          orgId={orgId}
          ownEmail={user?.email ?? null}
          authFetch={authFetch}
          onClose={() => setInviting(false)}
          onSent={() => {
            setInviting(false);
            void reload();
          }}
        />
      )}
    </div>
  );
}

export default OrganizationsPage;
