// The offer above the schedule to send appointments to the Google Calendar of
// an account that is linked to Google. Shown until it is connected or put
// aside for good on this computer.

import { useCallback, useState } from 'react';
import { useNavigate } from 'react-router';
import { CalendarPlus, CheckCircle } from 'lucide-react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { calendarApi, classifyCalendarError } from '../../lib/calendarSync';
import { readStored, writeStored } from '../../lib/storage';
import { useOptionalAuth } from '../../state/AuthProvider';
import { useRead } from '../../lib/useRead';

export const OFFER_DISMISSED_KEY = 'tvz.googleCalendarOffer.dismissed';
const SETTINGS_LINK = '/settings?tab=connections';

type OfferState = 'hidden' | 'offer' | 'connecting' | 'connected';

export function GoogleCalendarOffer() {
  const { t } = useLanguage();
  const navigate = useNavigate();
  const linked = useOptionalAuth()?.user?.hasGoogleAccount === true;
  // Until the person acts on it, the offer shows once the calendar status
  // says Google can be connected and nothing is connected yet.
  const [chosen, setChosen] = useState<OfferState | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const offered = useRead(
    useCallback(async () => {
      if (!linked || readStored(OFFER_DISMISSED_KEY) === '1') return false;
      const status = await calendarApi.status();
      const google = status.provider_setup.find((s) => s.provider === 'google');
      return !!google?.configured && !google.connected && !status.connected;
    }, [linked]),
  );
  // Unread, the status is not offered on: the offer is an extra that the
  // calendar settings also give, and the next opening of the schedule asks
  // again.
  const state: OfferState = chosen ?? (offered.data === true ? 'offer' : 'hidden');

  if (state === 'hidden') return null;

  const putAside = () => {
    writeStored(OFFER_DISMISSED_KEY, '1');
    setChosen('hidden');
  };

  const connect = async () => {
    if (state === 'connecting') return;
    setChosen('connecting');
    setFailure(null);
    try {
      await calendarApi.connect('google');
      setChosen('connected');
    } catch (error) {
      setChosen('offer');
      const kind = classifyCalendarError(error);
      if (kind === 'setupRequired') navigate(SETTINGS_LINK);
      else setFailure(kind === 'alreadyConnected' ? t('calendarOffer.alreadyConnected') : t('calendarOffer.failed'));
    }
  };

  if (state === 'connected') {
    return (
      <section key="connected" aria-label={t('calendarOffer.connectedTitle')} className="card flex flex-wrap items-start gap-3 border-green-300 p-4 dark:border-green-800">
        <CheckCircle aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0 text-green-600" />
        <div className="min-w-0 flex-1">
          <h2 className="text-sm font-semibold text-gray-900 dark:text-gray-100">{t('calendarOffer.connectedTitle')}</h2>
          <p className="mt-1 text-sm text-gray-700 dark:text-gray-300">{t('calendarOffer.connectedBody')}</p>
        </div>
        <div className="flex flex-wrap gap-2">
          <button type="button" className="btn-outline" onClick={() => navigate(SETTINGS_LINK)}>
            {t('calendarOffer.settings')}
          </button>
          <button type="button" className="btn-primary" onClick={putAside}>
            {t('calendarOffer.done')}
          </button>
        </div>
      </section>
    );
  }

  const connecting = state === 'connecting';
  return (
    <section key="offer" aria-label={t('calendarOffer.title')} className="card flex flex-wrap items-start gap-3 p-4">
      <CalendarPlus aria-hidden="true" className="mt-0.5 h-5 w-5 shrink-0 text-primary-600" />
      <div className="min-w-0 flex-1">
        <h2 className="text-sm font-semibold text-gray-900 dark:text-gray-100">{t('calendarOffer.title')}</h2>
        <p className="mt-1 text-sm text-gray-700 dark:text-gray-300">{t('calendarOffer.body')}</p>
        {failure && (
          <p role="alert" className="mt-2 text-sm text-red-700 dark:text-red-400">
            {failure}
          </p>
        )}
      </div>
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn-primary" disabled={connecting} onClick={() => void connect()}>
          {connecting ? t('calendarOffer.connecting') : t('calendarOffer.connect')}
        </button>
        <button type="button" className="btn-outline" disabled={connecting} onClick={putAside}>
          {t('calendarOffer.notNow')}
        </button>
      </div>
    </section>
  );
}
