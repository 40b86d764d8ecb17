// The Calendar Sync section of the Connections tab: connects one Google
// Calendar or Microsoft 365 account, chooses the target calendar, the detail
// level and the time zone of the events, shows the queue, and lets the
// practice enter the client id of its own OAuth application per provider.

import { useCallback, useId, useRef, useState, type ReactNode } from 'react';
import { AlertTriangle, ChevronDown, ChevronRight, ExternalLink } from 'lucide-react';
import { LoadFailedNotice } from '../../components/LoadFailedNotice';
import { useConfirmDialog } from '../../components/ConfirmDialog';
import { useLanguage } from '../../i18n/LanguageProvider';
import { openExternal } from '../../lib/bridge';
import {
  SETUP_GUIDE_URL,
  calendarApi,
  classifyCalendarError,
  connectProvider,
  isValidTimeZone,
  lastLinkFailure,
  orderedProviders,
  type CalendarConfigInput,
  type CalendarListEntry,
  type CalendarProviderName,
  type CalendarStatus,
} from '../../lib/calendarSync';
import { errorText } from '../../lib/errorText';
import { Section } from './BrandingTabs';
import { useRead } from '../../lib/useRead';

const PROVIDER_LABEL: Record<CalendarProviderName, string> = {
  google: 'calendarSync.providerGoogle',
  microsoft: 'calendarSync.providerMicrosoft',
};

function ErrorBox({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <div role="alert" className="mb-3 flex items-start gap-2 rounded-md border border-red-300 bg-red-50 p-3 text-sm text-red-900 dark:border-red-800 dark:bg-red-950 dark:text-red-100">
      <AlertTriangle aria-hidden="true" className="mt-0.5 h-4 w-4 shrink-0" />
      <p className="flex-1">{text}</p>
    </div>
  );
}

function Notice({ text }: { text: string }) {
  return (
    <p role="status" className="mb-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-sm text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
      {text}
    </p>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex flex-wrap items-baseline gap-x-4 gap-y-1 py-1.5 text-sm">
      <dt className="w-44 shrink-0 text-gray-600 dark:text-gray-400">{label}</dt>
      <dd className="min-w-0 flex-1 break-words text-gray-900 dark:text-gray-100">{children}</dd>
    </div>
  );
}

export function CalendarSyncSection() {
  const { t, language } = useLanguage();
  const { confirm } = useConfirmDialog();
  const ids = useId();
  const [status, setStatus] = useState<CalendarStatus | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [notSetUp, setNotSetUp] = useState(false);
  const [calendars, setCalendars] = useState<CalendarListEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const [picked, setPicked] = useState<CalendarProviderName | null>(null);
  const [clientIds, setClientIds] = useState<Partial<Record<CalendarProviderName, string>>>({});
  const [savedFor, setSavedFor] = useState<CalendarProviderName | null>(null);
  const [tzEdit, setTzEdit] = useState<string | null>(null);
  const [tzInvalid, setTzInvalid] = useState(false);
  const [ownAppOpen, setOwnAppOpen] = useState<boolean | null>(null);

  const load = useCallback(async () => {
    try {
      const next = await calendarApi.status();
      setStatus(next);
      setLoadFailed(false);
      if (next.available_providers.length > 0) setNotSetUp(false);
      if (next.connected) {
        try {
          setCalendars(await calendarApi.listCalendars());
        } catch {
          setCalendars([]);
        }
      }
    } catch {
      setLoadFailed(true);
    }
  }, []);

  useRead(load);

  /** Sends a failure through the table of recognised refusals. */
  const handleError = useCallback(
    (failure: unknown) => {
      switch (classifyCalendarError(failure)) {
        case 'setupRequired':
          setNotSetUp(true);
          return;
        case 'reconnectRequired':
          void load();
          return;
        case 'rateLimited':
          setError(t('calendarSync.rateLimited'));
          return;
        case 'alreadyConnected':
          setError(t('calendarSync.alreadyConnected'));
          return;
        case 'clientIdLocked':
          setError(t('calendarSync.clientIdLocked'));
          return;
        case 'keychainUnavailable':
          setError(t('calendarSync.keychainUnavailable'));
          return;
        default:
          setError(errorText(failure));
      }
    },
    [load, t],
  );

  /** Connect, disconnect, save client id and sync now run one at a time. */
  const runAction = useCallback(
    async (action: () => Promise<void>) => {
      if (busyRef.current) return;
      busyRef.current = true;
      setBusy(true);
      setError(null);
      try {
        await action();
      } catch (failure) {
        handleError(failure);
      } finally {
        busyRef.current = false;
        setBusy(false);
      }
    },
    [handleError],
  );

  const connect = () =>
    runAction(async () => {
      if (!status) return;
      await calendarApi.connect(connectProvider(status, picked));
      setPicked(null);
      await load();
    });

  const disconnect = () =>
    confirm({
      title: t('calendarSync.disconnectTitle'),
      message: t('calendarSync.disconnectWarning'),
      objectName: status?.calendar_name ?? undefined,
      variant: 'danger',
      awaitConfirm: true,
      confirmText: t('calendarSync.disconnect'),
      cancelText: t('common.cancel'),
      onConfirm: () =>
        runAction(async () => {
          await calendarApi.disconnect();
          setCalendars([]);
          await load();
        }),
    });

  const syncNow = () =>
    runAction(async () => {
      await calendarApi.syncNow();
      await load();
    });

  const saveClientId = (provider: CalendarProviderName, stored: string) =>
    runAction(async () => {
      await calendarApi.setClientId(provider, clientIds[provider] ?? stored);
      setClientIds((edits) => {
        const next = { ...edits };
        delete next[provider];
        return next;
      });
      setSavedFor(provider);
      // The block stays open where the person is working, whatever the new status says.
      setOwnAppOpen(true);
      await load();
    });

  /** Settings changes: shown at once on success, nothing changes on failure. */
  const saveConfig = async (input: CalendarConfigInput) => {
    setError(null);
    try {
      await calendarApi.setConfig(input);
      setStatus((s) => (s ? { ...s, ...input } : s));
      return true;
    } catch (failure) {
      handleError(failure);
      return false;
    }
  };

  const commitTimeZone = async () => {
    if (tzEdit === null || !status) return;
    const zone = tzEdit.trim();
    if (!zone || zone === status.tz) {
      setTzEdit(null);
      setTzInvalid(false);
      return;
    }
    if (!isValidTimeZone(zone)) {
      setTzInvalid(true);
      return;
    }
    if (await saveConfig({ tz: zone })) {
      setTzEdit(null);
      setTzInvalid(false);
    }
  };

  const title = t('calendarSync.title');
  const providerLabel = (p: CalendarProviderName) => t(PROVIDER_LABEL[p]);
  const unconnectedSetups = status?.provider_setup.filter((s) => !s.connected) ?? [];
  const noneAvailable = !!status && status.available_providers.length === 0;

  const ownApplication = () => {
    if (!status || unconnectedSetups.length === 0) return null;
    const open = ownAppOpen ?? noneAvailable;
    const guide = language === 'es' ? SETUP_GUIDE_URL.es : SETUP_GUIDE_URL.en;
    return (
      <div className="mt-5 rounded-md border border-gray-200 dark:border-gray-700">
        <button
          type="button"
          aria-expanded={open}
          className="flex w-full items-center gap-2 px-3 py-2 text-left text-sm font-medium text-gray-900 dark:text-gray-100"
          onClick={() => setOwnAppOpen(!open)}
        >
          {open ? <ChevronDown aria-hidden="true" className="h-4 w-4" /> : <ChevronRight aria-hidden="true" className="h-4 w-4" />}
          {t('calendarSync.ownApp')}
        </button>
        {open && (
          <div className="space-y-3 border-t border-gray-200 px-3 py-3 text-sm dark:border-gray-700">
            <p className="text-gray-700 dark:text-gray-300">{t('calendarSync.setupIntro')}</p>
            <p className="text-gray-700 dark:text-gray-300">{t('calendarSync.setupDocs')}</p>
            <button type="button" className="inline-flex items-center gap-1 text-primary-600 underline" onClick={() => void openExternal(guide).catch((failure: unknown) => setError(errorText(failure)))}>
              <ExternalLink aria-hidden="true" className="h-4 w-4" />
              {t('calendarSync.setupGuide')}
            </button>
            {unconnectedSetups.map((setup) => {
              const fieldId = `${ids}-client-${setup.provider}`;
              return (
                <div key={setup.provider}>
                  <label className="label" htmlFor={fieldId}>
                    {providerLabel(setup.provider)}
                  </label>
                  <div className="flex max-w-xl gap-2">
                    <input
                      id={fieldId}
                      className="input flex-1"
                      placeholder={t('calendarSync.clientIdPlaceholder')}
                      value={clientIds[setup.provider] ?? setup.stored_client_id}
                      onChange={(e) => {
                        const value = e.target.value;
                        setSavedFor(null);
                        setClientIds((edits) => ({ ...edits, [setup.provider]: value }));
                      }}
                    />
                    <button type="button" className="btn-outline" disabled={busy} onClick={() => void saveClientId(setup.provider, setup.stored_client_id)}>
                      {t('common.save')}
                    </button>
                  </div>
                  {savedFor === setup.provider && (
                    <p role="status" className="mt-1 text-xs text-green-700 dark:text-green-400">
                      {t('calendarSync.saved')}
                    </p>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </div>
    );
  };

  // Not set up: no provider can be connected on this computer yet.
  if (notSetUp || noneAvailable) {
    return (
      <Section title={title} description={t('calendarSync.subtitle')}>
        <ErrorBox text={error} />
        <div className="rounded-md border border-gray-200 bg-gray-50 p-4 text-sm text-gray-700 dark:border-gray-700 dark:bg-gray-900 dark:text-gray-300">
          {t('calendarSync.notAvailable')}
        </div>
        {ownApplication()}
      </Section>
    );
  }

  const banner = () => {
    if (!status) return null;
    if (status.needs_reconnect) return <Notice text={t('calendarSync.sessionExpired')} />;
    if (status.drain_status === 'rate_limited') return <Notice text={t('calendarSync.rateLimited')} />;
    if (status.drain_status === 'deferred') return <Notice text={t('calendarSync.drainDeferred')} />;
    return null;
  };

  const providerField = () => {
    if (!status) return null;
    const available = status.available_providers;
    if (available.length > 1) {
      const current = connectProvider(status, picked);
      return (
        <div className="py-1.5">
          <label className="label" htmlFor={`${ids}-provider`}>
            {t('calendarSync.provider')}
          </label>
          <select
            id={`${ids}-provider`}
            className="input max-w-xs"
            value={current}
            disabled={busy}
            onChange={(e) => setPicked(e.target.value as CalendarProviderName)}
          >
            {orderedProviders()
              .filter((p) => available.includes(p))
              .map((p) => (
                <option key={p} value={p}>
                  {providerLabel(p)}
                </option>
              ))}
          </select>
        </div>
      );
    }
    return (
      <dl>
        <Row label={t('calendarSync.provider')}>{providerLabel(connectProvider(status, picked))}</Row>
      </dl>
    );
  };

  // The newest link failure in words chosen by its code; one stored before
  // links kept a code shows its stored text.
  const lastErrorWords = (s: CalendarStatus) => {
    const failure = lastLinkFailure(s);
    if (!failure) return s.last_error;
    return classifyCalendarError(failure) === 'rateLimited' ? t('calendarSync.rateLimited') : failure.message;
  };

  const connectedView = (s: CalendarStatus) => {
    const savedEntry = calendars.find((c) => c.id === s.calendar_id);
    const connectedName = s.calendar_name ?? savedEntry?.name ?? '';
    const savedMissing = !!s.calendar_id && !savedEntry;
    const tzShown = tzEdit ?? s.tz;
    return (
      <>
        <dl>
          <Row label={t('calendarSync.provider')}>{providerLabel(s.provider)}</Row>
          <Row label={t('calendarSync.connected')}>{connectedName}</Row>
          <Row label={t('calendarSync.pending')}>{s.pending_count}</Row>
          <Row label={t('calendarSync.errors')}>{s.error_count}</Row>
        </dl>
        {s.last_error && !s.needs_reconnect && (
          <p className="mt-2 text-sm text-red-700 dark:text-red-400" title={s.last_error}>
            {lastErrorWords(s)}
          </p>
        )}
        <div className="mt-3 flex flex-wrap gap-2">
          <button type="button" className="btn-primary" disabled={busy} onClick={() => void syncNow()}>
            {t('calendarSync.syncNow')}
          </button>
          {s.needs_reconnect && (
            <button type="button" className="btn-outline" disabled={busy} onClick={() => void connect()}>
              {t('calendarSync.connect')}
            </button>
          )}
          <button type="button" className="btn-outline" disabled={busy} onClick={disconnect}>
            {t('calendarSync.disconnect')}
          </button>
        </div>

        <div className="mt-5 grid max-w-xl gap-4">
          <div>
            <label className="label" htmlFor={`${ids}-calendar`}>
              {t('calendarSync.calendar')}
            </label>
            <select
              id={`${ids}-calendar`}
              className="input"
              value={s.calendar_id ?? ''}
              onChange={(e) => {
                const entry = calendars.find((c) => c.id === e.target.value);
                if (entry) void saveConfig({ calendar_id: entry.id, calendar_name: entry.name });
              }}
            >
              {!s.calendar_id && <option value="">{t('calendarSync.selectCalendar')}</option>}
              {savedMissing && <option value={s.calendar_id ?? ''}>{s.calendar_name ?? s.calendar_id}</option>}
              {calendars.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </div>
          <div>
            <label className="label" htmlFor={`${ids}-detail`}>
              {t('calendarSync.detail')}
            </label>
            <select
              id={`${ids}-detail`}
              className="input"
              value={s.detail_level === 'full' ? 'full' : 'busy'}
              onChange={(e) => void saveConfig({ detail_level: e.target.value === 'full' ? 'full' : 'busy' })}
            >
              <option value="busy">{t('calendarSync.detailBusy')}</option>
              <option value="full">{t('calendarSync.detailFull')}</option>
            </select>
            {s.detail_level === 'full' && (
              <p className="mt-2 rounded-md border border-amber-300 bg-amber-50 p-2 text-xs text-amber-900 dark:border-amber-700 dark:bg-amber-950 dark:text-amber-100">
                {s.provider === 'google' ? t('calendarSync.detailFullWarningGoogle') : t('calendarSync.detailFullWarningMicrosoft')}
              </p>
            )}
          </div>
          <div>
            <label className="label" htmlFor={`${ids}-tz`}>
              {t('calendarSync.timeZone')}
            </label>
            <input
              id={`${ids}-tz`}
              className={`input ${tzInvalid ? 'border-red-500' : ''}`}
              value={tzShown}
              aria-invalid={tzInvalid}
              aria-describedby={tzInvalid ? `${ids}-tz-error` : undefined}
              onChange={(e) => {
                setTzEdit(e.target.value);
                setTzInvalid(false);
              }}
              onBlur={() => void commitTimeZone()}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  e.currentTarget.blur();
                }
              }}
            />
            {tzInvalid && (
              <p id={`${ids}-tz-error`} className="mt-1 text-xs text-red-700 dark:text-red-400">
                {t('calendarSync.invalidZone')}
              </p>
            )}
          </div>
        </div>
      </>
    );
  };

  return (
    <Section title={title} description={t('calendarSync.subtitle')}>
      {loadFailed && <LoadFailedNotice onRetry={() => void load()} />}
      <ErrorBox text={error} />
      {banner()}
      {!status && !loadFailed && <p className="text-sm text-gray-600 dark:text-gray-400">{t('calendarSync.loading')}</p>}
      {status && !status.connected && (
        <>
          {providerField()}
          <p className="mt-1 text-xs text-gray-600 dark:text-gray-400">{t('calendarSync.oneAtATime')}</p>
          <button type="button" className="btn-primary mt-3" disabled={busy} onClick={() => void connect()}>
            {t('calendarSync.connect')}
          </button>
        </>
      )}
      {status?.connected && connectedView(status)}
      {ownApplication()}
    </Section>
  );
}
