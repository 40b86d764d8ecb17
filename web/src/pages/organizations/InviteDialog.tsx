import { useId, useRef, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useToast } from '../../components/Toast';
import { describeCloudError } from '../../lib/cloud';
import { sendInvitation, type AuthFetch } from '../../lib/cloudOrganizations';
import { ASSIGNABLE_ORG_ROLES, checkInvitationEmail, invitationFailureKey, type OrgRole } from './roster';
import { orgRoleLabel } from '../../i18n/personLabels';
import { Dialog } from '../../components/dialogs/Dialog';
import { errorText } from '../../lib/errorText';

export function InviteDialog({
  orgId,
  ownEmail,
  authFetch,
  onClose,
  onSent,
}: {
  orgId: string | null;
  ownEmail: string | null;
  authFetch: AuthFetch;
  onClose: () => void;
  onSent: () => void;
}) {
  const { t, language } = useLanguage();
  const toast = useToast();
  const [email, setEmail] = useState('');
  const [role, setRole] = useState<OrgRole>('member');
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const emailRef = useRef<HTMLInputElement>(null);
  const emailId = useId();
  const roleId = useId();
  const errorId = useId();

  const send = async () => {
    if (sending || !orgId) return;
    const refusal = checkInvitationEmail(email, ownEmail);
    if (refusal) {
      setError(t(refusal));
      return;
    }
    const address = email.trim().toLowerCase();
    setSending(true);
    setError(null);
    try {
      await sendInvitation(authFetch, orgId, address, role);
      toast.success(t('organization.invitationSent'), address);
      setEmail('');
      setRole('member');
      onSent();
    } catch (failure) {
      const server = failure && typeof failure === 'object' && 'serverMessage' in failure ? String((failure as { serverMessage?: unknown }).serverMessage ?? '') : '';
      const known = invitationFailureKey(`${server} ${errorText(failure)}`);
      setError(known ? t(known) : describeCloudError(failure, t, language));
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog
      title={t('organization.inviteTeamMember')}
      onClose={onClose}
      initialFocus={emailRef}
      footer={
        <>
          <button type="button" className="btn-secondary" onClick={onClose}>
            {t('common.cancel')}
          </button>
          <button type="button" className="btn-primary" disabled={sending || !orgId} onClick={() => void send()}>
            {sending ? t('common.sending') : t('organization.sendInvitation')}
          </button>
        </>
      }
    >
      <form
        className="space-y-4"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <div>
          <label htmlFor={emailId} className="label">
            {t('organization.emailAddress')} *
          </label>
          <input
            ref={emailRef}
            id={emailId}
            type="email"
            className="input"
            required
            value={email}
            placeholder={t('organization.emailPlaceholder')}
            aria-invalid={error ? true : undefined}
            aria-describedby={error ? errorId : undefined}
            onChange={(e) => setEmail(e.target.value)}
          />
        </div>
        <div>
          <label htmlFor={roleId} className="label">
            {t('organization.inviteRole')}
          </label>
          <select id={roleId} className="input" value={role} onChange={(e) => setRole(e.target.value as OrgRole)}>
            {ASSIGNABLE_ORG_ROLES.map((r) => (
              <option key={r} value={r}>
                {orgRoleLabel(t, r)}
              </option>
            ))}
          </select>
        </div>
        {error && (
          <p id={errorId} role="alert" className="text-sm text-red-700 dark:text-red-400">
            {error}
          </p>
        )}
        <button type="submit" hidden aria-hidden="true" tabIndex={-1} />
      </form>
    </Dialog>
  );
}
