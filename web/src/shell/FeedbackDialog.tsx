// Feedback to the maker: a feature request or a bug report, sent to the cloud
// service with the signed-in account. Only what the person types is sent.

import { useId, useState, type FormEvent } from 'react';
import { DialogFrame } from '../components/DialogFrame';
import { useToast } from '../components/Toast';
import { useFocusTrap } from '../components/useFocusTrap';
import { useLanguage } from '../i18n/LanguageProvider';
import { fillPlaceholders } from '../i18n/lookup';
import { getVersion } from '../lib/bridge';
import { cloudErrorOf, jsonInit, type CloudResponse } from '../lib/cloud';
import type { AuthFetchInit } from '../state/AuthProvider';

export const FEEDBACK_MAX_LENGTH = 5000;

export type FeedbackType = 'feature' | 'bug';
export type FeedbackBody = { app: 'talvenora'; type: FeedbackType; message: string; email?: string; appVersion: string };

/** The request body, or null when the message is empty once trimmed. */
export function feedbackBody(type: FeedbackType, message: string, email: string, appVersion: string): FeedbackBody | null {
  const text = message.trim();
  if (!text) return null;
  const body: FeedbackBody = { app: 'talvenora', type, message: text, appVersion };
  if (email.trim()) body.email = email.trim();
  return body;
}

/** The failure text of a non-OK answer: the service's message, else the status. */
export function feedbackFailure(response: CloudResponse): string {
  return cloudErrorOf(response).message || `HTTP ${response.status}`;
}

export function FeedbackDialog({
  onClose,
  defaultEmail,
  authFetch,
}: {
  onClose: () => void;
  defaultEmail?: string | null;
  authFetch: (url: string, init?: AuthFetchInit) => Promise<CloudResponse>;
}) {
  const { t } = useLanguage();
  const toast = useToast();
  const titleId = useId();
  const ids = { type: useId(), message: useId(), email: useId(), hint: useId() };
  const [type, setType] = useState<FeedbackType>('feature');
  const [message, setMessage] = useState('');
  const [email, setEmail] = useState(defaultEmail ?? '');
  const [sending, setSending] = useState(false);
  const frame = useFocusTrap<HTMLDivElement>(true, sending ? undefined : onClose);

  const send = async (e?: FormEvent) => {
    e?.preventDefault();
    if (sending) return;
    let version = '';
    try {
      version = await getVersion();
    } catch {
      // Sent without a version rather than not at all.
    }
    const body = feedbackBody(type, message, email, version);
    if (!body) {
      toast.error(t('feedback.emptyMessage'));
      return;
    }
    setSending(true);
    try {
      const response = await authFetch('/feedback', jsonInit('POST', body));
      if (!response.ok) throw new Error(feedbackFailure(response));
      toast.success(t('feedback.sent'));
      onClose();
    } catch (failure) {
      console.error('Could not send feedback:', failure);
      toast.error(t('feedback.error'));
      setSending(false);
    }
  };

  return (
    <DialogFrame
      frameRef={frame}
      titleId={titleId}
      title={t('feedback.title')}
      widthClass="max-w-lg"
      footer={
        <div className="flex justify-end gap-2">
          <button type="button" className="btn-secondary" disabled={sending} onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="submit" form={`${titleId}-form`} className="btn-primary" disabled={sending || !message.trim()}>
            {sending ? t('common.sending') : t('feedback.send')}
          </button>
        </div>
      }
    >
      <form id={`${titleId}-form`} className="space-y-4" onSubmit={(e) => void send(e)} noValidate>
        <div>
          <label htmlFor={ids.type} className="label">
            {t('feedback.type')}
          </label>
          <select id={ids.type} className="input" value={type} onChange={(e) => setType(e.target.value as FeedbackType)}>
            <option value="feature">{t('feedback.typeFeature')}</option>
            <option value="bug">{t('feedback.typeBug')}</option>
          </select>
        </div>
        <div>
          <label htmlFor={ids.message} className="label">
            {t('feedback.message')}
          </label>
          <textarea
            id={ids.message}
            className="input min-h-[8rem]"
            required
            maxLength={FEEDBACK_MAX_LENGTH}
            value={message}
            onChange={(e) => setMessage(e.target.value.slice(0, FEEDBACK_MAX_LENGTH))}
          />
          <p className="mt-1 text-right text-xs text-gray-500">
            {fillPlaceholders(t('feedback.charCount'), { count: message.length, max: FEEDBACK_MAX_LENGTH })}
          </p>
        </div>
        <div>
          <label htmlFor={ids.email} className="label">
            {t('feedback.email')}
          </label>
          <input id={ids.email} type="email" className="input" aria-describedby={ids.hint} value={email} onChange={(e) => setEmail(e.target.value)} />
          <p id={ids.hint} className="mt-1 text-xs text-gray-500">
            {t('feedback.emailHint')}
          </p>
        </div>
        <p className="text-xs text-gray-600 dark:text-gray-400">{t('feedback.privacyNote')}</p>
      </form>
    </DialogFrame>
  );
}
