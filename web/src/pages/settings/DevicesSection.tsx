// The Sync & Devices section of the Connections tab: the state of LAN sync on
// this computer and why devices may not be exchanging data, the devices this
// computer turned away and the revocations that were not accepted, and the
// actions: start sync, create an invite code on the computer hosting sync,
// join with a code on a new computer, revoke or restore a device, and replace
// the organization's network key. Every sync call goes through useSync.

import { useCallback, useId, useRef, useState, type ReactNode } from 'react';
import { Link } from 'react-router';
import { AlertTriangle } from 'lucide-react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { auditEntityLabel } from '../../lib/auditLabels';
import { appLog } from '../../lib/appLog';
import { invokeCommand, rawErrorText } from '../../lib/commands';
import { useCoreEvent } from '../../lib/events';
import { useRead } from '../../lib/useRead';
import { errorText } from '../../lib/errorText';
import { useSync, type AuthorizedDevice, type DeviceManagementRole, type PendingInvite } from '../../state/SyncProvider';
import {
  admissionReasonKey,
  keyHoldKey,
  removalReasonKey,
  showsRawError,
  syncTroubleKey,
  syncTroubleKind,
} from '../../state/syncTrouble';
import { useLatest } from '../../lib/useLatest';

const NO_HOLDS: DeviceKeyHold[] = [];
const NO_INVITES: PendingInvite[] = [];
const NO_DEVICES: AuthorizedDevice[] = [];

export type DeviceKeyHold = { deviceId: string; scope: string; label: string | null; reason: string };
type Busy = 'start' | 'create' | 'join' | 'devices' | 'stamped' | null;

/** A time in the local date-time format of the language; null when it cannot be read. */
function localTime(text: string | null | undefined, language: string): string | null {
  if (!text) return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleString(language === 'es' ? 'es-MX' : 'en-US', { dateStyle: 'medium', timeStyle: 'short' });
}

function Box({ tone, title, children }: { tone: 'red' | 'amber'; title: string; children: ReactNode }) {
  const id = useId();
  const colours =
    tone === 'red'
      ? 'border-red-300 bg-red-50 text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100'
      : 'border-amber-300 bg-amber-50 text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100';
  return (
    <section aria-labelledby={id} className={`mb-4 rounded-md border p-3 text-sm ${colours}`}>
      <h3 id={id} className="flex items-center gap-2 font-semibold">
        <AlertTriangle aria-hidden="true" className="h-4 w-4 shrink-0" />
        {title}
      </h3>
      <div className="mt-1">{children}</div>
    </section>
  );
}

function SubHeading({ children }: { children: ReactNode }) {
  return <h3 className="mb-1 text-sm font-semibold text-gray-900 dark:text-gray-100">{children}</h3>;
}

export function DevicesSection() {
  const { t, language } = useLanguage();
  const { confirm } = useConfirmDialog();
  const api = useSync();
  const { sync } = api;
  const headingId = useId();
  const joinId = useId();
  const deviceId = sync.deviceId;
  const organizationId = sync.organizationId;

  const [created, setCreated] = useState<PendingInvite | null>(null);
  const [copied, setCopied] = useState(false);
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState<Busy>(null);
  const busyRef = useRef<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const statusRef = useLatest(sync.localStatus);
  const apiRef = useLatest(api);

  // A computer that joins with an invitation uses it up and becomes one of
  // the practice's devices: the lists follow the computers found and the
  // admitted ones connected, so the used code leaves "Active invite codes"
  // without a reload. A computer is found before it is admitted, so the
  // found ones alone would not change when its invitation is used.
  const peerKey = [
    ...sync.localPeers.map((p) => `found:${p.device_id}`),
    ...sync.syncDevices.filter((d) => d.connected).map((d) => `admitted:${d.device_id}`),
  ]
    .sort()
    .join(',');

  // The lists are read for the open organization, when the section opens,
  // when the computers above change, and after an action that changes them.
  const invitesRead = useRead(
    useCallback(async (): Promise<PendingInvite[]> => {
      if (!organizationId || !deviceId) return NO_INVITES;
      try {
        const list = await apiRef.current.getPendingInvites();
        return Array.isArray(list) ? list : NO_INVITES;
      } catch {
        return NO_INVITES;
      }
    }, [apiRef, deviceId, organizationId]),
    peerKey,
  );
  const invites = invitesRead.data ?? NO_INVITES;
  const readInvites = invitesRead.reload;
  // The host claims a code only once the joining computer's copy of the
  // practice is ready to send, seconds after that computer connected on a
  // busy machine: the codes are read again when it does.
  useCoreEvent('sync://invitation-used', () => void readInvites());

  const devicesRead = useRead(
    useCallback(async (): Promise<{ list: AuthorizedDevice[]; failed: boolean }> => {
      if (!organizationId) return { list: NO_DEVICES, failed: false };
      try {
        const list = await apiRef.current.listAuthorizedDevices();
        return { list: Array.isArray(list) ? list : NO_DEVICES, failed: false };
      } catch {
        return { list: NO_DEVICES, failed: true };
      }
    }, [apiRef, organizationId]),
    peerKey,
  );
  const devices = devicesRead.data?.list ?? NO_DEVICES;
  const devicesFailed = devicesRead.data?.failed ?? false;
  const readDevices = devicesRead.reload;

  // Unread, the role is unknown and the controls stay offered.
  const roleRead = useRead(
    useCallback(
      async (): Promise<DeviceManagementRole> => (organizationId ? apiRef.current.getDeviceManagementRole() : 'unknown'),
      [apiRef, organizationId],
    ),
  );
  const role: DeviceManagementRole = roleRead.error != null ? 'unknown' : (roleRead.data ?? 'unknown');

  // The devices held back until they confirm the network key, read for the
  // open organization; unread, none is listed and the failure is logged.
  const readHolds = useCallback(async (): Promise<DeviceKeyHold[]> => {
    if (!organizationId) return NO_HOLDS;
    try {
      const list = await invokeCommand<DeviceKeyHold[]>('device_key_holds');
      return Array.isArray(list) ? list : NO_HOLDS;
    } catch (failure) {
      appLog.warn('[Sync] could not read devices held for an unconfirmed key', rawErrorText(failure));
      return NO_HOLDS;
    }
  }, [organizationId]);
  const holdsRead = useRead(readHolds);
  const holds = holdsRead.data ?? NO_HOLDS;
  // The held devices and the active codes are drawn above the authorized
  // devices and read apart from them. The devices are listed only once both
  // have first answered, so that a box or a list arriving late never pushes a
  // row's Revoke button from under a pointer that is pressing it.
  const listed = invitesRead.loading || holdsRead.loading ? NO_DEVICES : devices;

  const run = async (id: Exclude<Busy, null>, action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = id;
    setBusy(id);
    setError(null);
    setNotice(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      busyRef.current = null;
      setBusy(null);
    }
  };

  const startIfStopped = async () => {
    if (statusRef.current !== 'Stopped' || !organizationId) return;
    await api.startLocalSync(deviceId, organizationId);
  };

  const onStart = () =>
    run('start', async () => {
      if (statusRef.current !== 'Stopped' || !organizationId) return;
      await api.startLocalSync(deviceId, organizationId);
      setNotice(t('settings.devices.startedNotice'));
    });

  const onCreate = () =>
    run('create', async () => {
      await startIfStopped();
      const invite = await api.createInvite();
      setCreated(invite);
      setCopied(false);
      setNotice(t('settings.devices.add.createdNotice'));
      await readInvites();
    });

  const onCopy = async () => {
    if (!created) return;
    try {
      await navigator.clipboard.writeText(created.code);
      setCopied(true);
    } catch {
      // Nothing to report: the code stays on screen to be typed.
    }
  };

  const onJoin = () =>
    run('join', async () => {
      const trimmed = code.trim();
      if (!trimmed) throw new Error(t('settings.devices.join.empty'));
      await api.joinWithInvite(trimmed);
      await startIfStopped();
      setCode('');
      setNotice(t('settings.devices.joinedNotice'));
    });

  // The admitted computers connected now, as the header's indicator and the
  // status bar count them: one only heard on the network is not online here.
  const online = sync.localStatus === 'Stopped' || sync.localStatus === 'Error' ? 0 : sync.syncDevices.filter((d) => d.connected).length;
  const peerName = (id: string) => sync.localPeers.find((p) => p.device_id === id)?.device_name || null;
  const revokedIds = new Set(devices.filter((d) => d.revoked_at).map((d) => d.device_id));

  const onRevoke = (device: AuthorizedDevice) => {
    const name = peerName(device.device_id) ?? device.device_id;
    confirm({
      title: t('settings.devices.authorized.revoke.title'),
      message: fillPlaceholders(t('settings.devices.authorized.revoke.confirm'), { name }),
      variant: 'danger',
      confirmText: t('settings.devices.authorized.revoke.button'),
      onConfirm: () =>
        run('devices', async () => {
          await api.revokeDevice(device.device_id);
          await readDevices();
        }),
    });
  };

  const onRestore = (device: AuthorizedDevice) =>
    run('devices', async () => {
      await api.unrevokeDevice(device.device_id);
      await readDevices();
    });

  const onRotate = () =>
    confirm({
      title: t('settings.devices.rotate.title'),
      message: t('settings.devices.rotate.confirm'),
      variant: 'danger',
      confirmText: t('settings.devices.rotate.confirmButton'),
      onConfirm: () =>
        run('devices', async () => {
          await api.rotateOrgKey();
          setNotice(t('settings.devices.rotate.notice'));
        }),
    });

  const heading = (
    <>
      <h2 id={headingId} className="text-base font-semibold text-gray-900 dark:text-gray-100">
        {t('settings.devices.title')}
      </h2>
      <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.intro')}</p>
    </>
  );

  if (!organizationId) {
    return (
      <section aria-labelledby={headingId} className="card mb-6 p-5">
        {heading}
        <div className="mt-4 rounded-md border border-gray-200 p-4 dark:border-gray-700">
          <h3 className="font-semibold text-gray-900 dark:text-gray-100">{t('settings.devices.noOrg.title')}</h3>
          <p className="mt-1 text-sm text-gray-700 dark:text-gray-300">{t('settings.devices.noOrg.desc')}</p>
          <p className="mt-1 text-sm text-gray-700 dark:text-gray-300">{t('settings.devices.noOrg.how')}</p>
          <Link to="/organizations" className="btn-primary mt-3 inline-block">
            {t('settings.devices.noOrg.link')}
          </Link>
        </div>
      </section>
    );
  }

  const anyBusy = busy !== null;
  const hostElsewhere = !!sync.leaderDeviceId && sync.leaderDeviceId !== deviceId;
  const kind = sync.localStatus === 'Error' ? null : syncTroubleKind(sync.lastLocalError);
  const troubleText =
    sync.localStatus === 'Error' ? t('settings.devices.trouble.pollFailed') : kind ? t(syncTroubleKey(kind)) : null;
  const stateKey = `settings.devices.state.${sync.localStatus}`;
  const stateLabel = t(stateKey) === stateKey ? sync.localStatus : t(stateKey);
  const selfOnline = ['Discovering', 'Connected', 'Leader'].includes(sync.localStatus);
  const adminControls = role !== 'not_admin';

  return (
    <section aria-labelledby={headingId} className="card mb-6 p-5">
      {heading}
      <div className="mt-4">
        {error && (
          <p role="alert" className="mb-3 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
            {error}
          </p>
        )}
        {notice && (
          <p role="status" className="mb-3 rounded-md border border-green-300 bg-green-50 p-3 text-sm text-green-900 dark:border-green-800 dark:bg-green-950 dark:text-green-100">
            {notice}
          </p>
        )}

        <dl className="mb-4 grid grid-cols-1 gap-1 text-sm sm:grid-cols-3">
          <div>
            <dt className="text-gray-600 dark:text-gray-400">{t('settings.devices.state')}</dt>
            <dd className="font-medium text-gray-900 dark:text-gray-100">{stateLabel}</dd>
          </div>
          <div>
            <dt className="text-gray-600 dark:text-gray-400">{t('settings.devices.thisDevice')}</dt>
            <dd className="font-medium text-gray-900 dark:text-gray-100">
              {sync.isLeader ? t('settings.devices.role.leader') : t('settings.devices.role.member')}
            </dd>
          </div>
          <div>
            <dt className="text-gray-600 dark:text-gray-400">{t('settings.devices.online')}</dt>
            <dd className="font-medium text-gray-900 dark:text-gray-100">{online}</dd>
          </div>
        </dl>

        {troubleText && (
          <div title={kind && showsRawError(kind) ? (sync.lastLocalError ?? undefined) : undefined}>
            <Box tone="red" title={t('settings.devices.trouble.title')}>
              <p>{troubleText}</p>
            </Box>
          </div>
        )}

        {holds.length > 0 && (
          <Box tone="amber" title={t('settings.devices.keyHolds.title')}>
            <p>{t('settings.devices.keyHolds.desc')}</p>
            <ul className="mt-2 space-y-2">
              {holds.map((hold) => (
                <li key={`${hold.scope}:${hold.deviceId}`}>
                  <span className="font-medium" title={hold.deviceId}>
                    {hold.label || t('settings.devices.keyHolds.unnamed')}
                  </span>
                  {' · '}
                  {t(hold.scope === 'lan' ? 'settings.devices.keyHolds.scope.lan' : 'settings.devices.keyHolds.scope.platform')}
                  <p>{t(keyHoldKey(hold))}</p>
                </li>
              ))}
            </ul>
          </Box>
        )}

        {sync.admissionRefusals.length > 0 && (
          <Box tone="amber" title={t('settings.devices.refused.title')}>
            <p>{t('settings.devices.refused.desc')}</p>
            <ul className="mt-2 space-y-2">
              {sync.admissionRefusals.map((r) => {
                const at = localTime(r.refusedAt, language);
                return (
                  <li key={`${r.claimed ? 'claimed' : 'device'}:${r.deviceId}`}>
                    {r.claimed ? (
                      <span>
                        {t('settings.devices.refused.claiming')} <span className="font-mono">{r.deviceId}</span>
                      </span>
                    ) : (
                      <span className="font-mono">{r.deviceId}</span>
                    )}
                    {at && (
                      <span>
                        {' · '}
                        {t('settings.devices.lastAttempt')}: {at}
                      </span>
                    )}
                    <p>{t(admissionReasonKey(r.reason))}</p>
                  </li>
                );
              })}
            </ul>
          </Box>
        )}

        {sync.stuckChanges.stampedAhead.length > 0 && (
          <Box tone="amber" title={t('settings.devices.stampedAhead.title')}>
            <p>{t('settings.devices.stampedAhead.desc')}</p>
            <ul className="mt-2 space-y-3">
              {sync.stuckChanges.stampedAhead.map((entry) => (
                <li key={`${entry.entityType}:${entry.entityId}`}>
                  <p className="font-medium">
                    {auditEntityLabel(t, entry.entityType)} <span className="font-mono text-xs">{entry.entityId}</span>
                  </p>
                  {entry.fields.length > 0 && <p>{fillPlaceholders(t('settings.devices.stampedAhead.fields'), { fields: entry.fields.join(', ') })}</p>}
                  <p>{fillPlaceholders(t('settings.devices.stampedAhead.stampedAt'), { at: localTime(entry.stampedAt, language) ?? entry.stampedAt })}</p>
                  {entry.awaitingPracticeCopy && <p>{t('settings.devices.stampedAhead.awaiting')}</p>}
                  <div className="mt-1 flex flex-wrap gap-2">
                    {!entry.awaitingPracticeCopy && (
                      <button
                        type="button"
                        className="btn-secondary"
                        disabled={anyBusy}
                        onClick={() =>
                          void run('stamped', async () => {
                            await api.resolveStampedAhead(entry.entityType, entry.entityId, 'send_now');
                            setNotice(t('settings.devices.stampedAhead.sent'));
                          })
                        }
                      >
                        {t('settings.devices.stampedAhead.sendNow')}
                      </button>
                    )}
                    <button
                      type="button"
                      className="btn-secondary"
                      disabled={anyBusy}
                      onClick={() =>
                        void run('stamped', async () => {
                          await api.resolveStampedAhead(entry.entityType, entry.entityId, 'take_practice_copy');
                          setNotice(t('settings.devices.stampedAhead.taken'));
                        })
                      }
                    >
                      {t('settings.devices.stampedAhead.takePractice')}
                    </button>
                  </div>
                </li>
              ))}
            </ul>
          </Box>
        )}

        {sync.removalRefusals.length > 0 && (
          <Box tone="amber" title={t('settings.devices.removalRefused.title')}>
            <p>{t('settings.devices.removalRefused.desc')}</p>
            <ul className="mt-2 space-y-2">
              {sync.removalRefusals.map((r) => {
                const at = localTime(r.refusedAt, language);
                const text =
                  r.byDeviceId === deviceId
                    ? fillPlaceholders(t('settings.devices.removalRefused.mine'), { device: r.deviceId })
                    : fillPlaceholders(t('settings.devices.removalRefused.theirs'), { by: r.byDeviceId, device: r.deviceId });
                return (
                  <li key={`${r.byDeviceId}:${r.deviceId}`}>
                    <p>{text}</p>
                    {at && (
                      <p>
                        {t('settings.devices.lastAttempt')}: {at}
                      </p>
                    )}
                    <p>{t(removalReasonKey(r.reason))}</p>
                  </li>
                );
              })}
            </ul>
          </Box>
        )}

        {sync.localStatus === 'Stopped' && (
          <button type="button" className="btn-primary mb-4" disabled={anyBusy || !deviceId || !organizationId} onClick={() => void onStart()}>
            {t('settings.devices.start')}
          </button>
        )}

        {sync.localPeers.length > 0 && (
          <div className="mb-4">
            <SubHeading>{t('settings.devices.peers')}</SubHeading>
            <ul className="space-y-1 text-sm">
              {sync.localPeers.map((peer) => (
                <li key={peer.device_id} className="flex flex-wrap items-center gap-2">
                  <span className="font-medium">{peer.device_name || peer.device_id}</span>
                  {peer.is_leader && (
                    <span className="rounded bg-primary-100 px-1.5 text-xs text-primary-800 dark:bg-primary-900 dark:text-primary-100">
                      {t('settings.devices.peer.leader')}
                    </span>
                  )}
                  {revokedIds.has(peer.device_id) && (
                    <span className="rounded bg-red-100 px-1.5 text-xs text-red-800 dark:bg-red-900 dark:text-red-100">
                      {t('settings.devices.peer.revoked')}
                    </span>
                  )}
                  <span className="text-gray-600 dark:text-gray-400">{peer.ip_address}</span>
                </li>
              ))}
            </ul>
          </div>
        )}

        <div className="mb-4 border-t border-gray-200 pt-4 dark:border-gray-700">
          <SubHeading>{t('settings.devices.add.title')}</SubHeading>
          <p className="mb-2 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.add.desc')}</p>
          {hostElsewhere ? (
            <p className="text-sm text-gray-700 dark:text-gray-300">{t('settings.devices.add.elsewhere')}</p>
          ) : (
            <>
              <button type="button" className="btn-primary" disabled={anyBusy} onClick={() => void onCreate()}>
                {busy === 'create' ? t('settings.devices.add.creating') : t('settings.devices.add.create')}
              </button>
              {created && (
                <div className="mt-3 rounded-md border border-gray-200 p-3 dark:border-gray-700">
                  <div className="flex flex-wrap items-center gap-3">
                    <span data-testid="invite-code" className="font-mono text-2xl font-bold tracking-widest">
                      {created.code}
                    </span>
                    <button type="button" className="btn-outline px-2 py-1 text-xs" onClick={() => void onCopy()}>
                      {copied ? t('settings.devices.add.copied') : t('settings.devices.add.copy')}
                    </button>
                  </div>
                  {localTime(created.expires_at, language) && (
                    <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">
                      {t('settings.devices.add.validUntil')}: {localTime(created.expires_at, language)}
                    </p>
                  )}
                </div>
              )}
            </>
          )}
          {invites.length > 0 && (
            <div className="mt-3">
              <SubHeading>{t('settings.devices.add.pending')}</SubHeading>
              <ul aria-label={t('settings.devices.add.pending')} className="space-y-1 text-sm">
                {invites.map((invite) => (
                  <li key={invite.code}>
                    <span className="font-mono">{invite.code}</span>
                    {localTime(invite.expires_at, language) && (
                      <span className="text-gray-600 dark:text-gray-400">
                        {' · '}
                        {t('settings.devices.add.validUntil')}: {localTime(invite.expires_at, language)}
                      </span>
                    )}
                  </li>
                ))}
              </ul>
            </div>
          )}
        </div>

        <div className="mb-4 border-t border-gray-200 pt-4 dark:border-gray-700">
          <SubHeading>{t('settings.devices.join.title')}</SubHeading>
          <p className="mb-2 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.join.desc')}</p>
          <div className="flex flex-wrap items-center gap-2">
            <label htmlFor={joinId} className="sr-only">
              {t('settings.devices.join.label')}
            </label>
            <input
              id={joinId}
              className="input w-48 font-mono uppercase"
              placeholder="XXXX-XXXX"
              autoComplete="off"
              spellCheck={false}
              value={code}
              onChange={(e) => setCode(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter' && code && !busyRef.current) void onJoin();
              }}
            />
            <button
              type="button"
              className="btn-primary"
              disabled={anyBusy || !code || !deviceId || !organizationId}
              onClick={() => void onJoin()}
            >
              {busy === 'join' ? t('settings.devices.join.joining') : t('settings.devices.join.button')}
            </button>
          </div>
        </div>

        <div className="mb-4 border-t border-gray-200 pt-4 dark:border-gray-700">
          <SubHeading>{t('settings.devices.authorized.title')}</SubHeading>
          {devicesFailed && (
            <div className="mb-2">
              <LoadFailedNotice message={t('settings.devices.authorized.loadFailed')} onRetry={() => void readDevices()} />
            </div>
          )}
          <p className="mb-2 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.authorized.desc')}</p>
          <ul aria-label={t('settings.devices.authorized.title')} className="divide-y divide-gray-200 text-sm dark:divide-gray-700">
            {listed.map((device) => {
              const self = device.device_id === deviceId;
              const name = peerName(device.device_id);
              const online = self ? selfOnline : sync.localPeers.some((p) => p.device_id === device.device_id);
              const added = localTime(device.used_at, language);
              return (
                <li key={device.device_id} className="flex flex-wrap items-center gap-x-3 gap-y-1 py-2">
                  <span className={name ? 'font-medium' : 'font-mono'}>{name ?? device.device_id}</span>
                  {self && <span>{t('settings.devices.authorized.thisDevice')}</span>}
                  <span className="text-gray-600 dark:text-gray-400">
                    {online ? t('settings.devices.authorized.online') : t('settings.devices.authorized.offline')}
                  </span>
                  {added && (
                    <span className="text-gray-600 dark:text-gray-400">
                      {t('settings.devices.authorized.added')}: {added}
                    </span>
                  )}
                  {device.revoked_at && <span className="font-medium text-red-700 dark:text-red-400">{t('settings.devices.authorized.revoked')}</span>}
                  {!self && adminControls && (
                    <span className="ml-auto">
                      {device.revoked_at ? (
                        <button type="button" className="btn-outline px-2 py-1 text-xs" disabled={anyBusy} onClick={() => void onRestore(device)}>
                          {t('settings.devices.authorized.restore')}
                        </button>
                      ) : (
                        <button type="button" className="rounded-md bg-red-600 px-2 py-1 text-xs font-medium text-white hover:bg-red-700 disabled:opacity-60" disabled={anyBusy} onClick={() => onRevoke(device)}>
                          {t('settings.devices.authorized.revoke')}
                        </button>
                      )}
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
          <p className="mt-2 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.authorized.note')}</p>
          {role === 'not_admin' && <p className="mt-1 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.authorized.notAdmin')}</p>}
        </div>

        <div className="border-t border-gray-200 pt-4 dark:border-gray-700">
          <SubHeading>{t('settings.devices.rotate.title')}</SubHeading>
          <p className="mb-2 text-sm text-gray-600 dark:text-gray-400">{t('settings.devices.rotate.desc')}</p>
          {hostElsewhere ? (
            <p className="text-sm text-gray-700 dark:text-gray-300">{t('settings.devices.rotate.elsewhere')}</p>
          ) : (
            <button type="button" className="rounded-md bg-red-600 px-4 py-2 text-sm font-medium text-white hover:bg-red-700 disabled:opacity-60" disabled={anyBusy} onClick={onRotate}>
              {t('settings.devices.rotate.button')}
            </button>
          )}
        </div>
      </div>
    </section>
  );
}
