// Why this computer is not exchanging data with the other devices, read from
// the core's last sync error text. The rules are tried in order and the first
// that matches decides; an empty or missing text is no trouble at all.

export const ADMISSION_KINDS = {
  not_admitted: 'admission.notAdmitted',
  key_proof_failed: 'admission.keyProofFailed',
  revoked: 'admission.revoked',
  identity_not_verified: 'admission.identityNotVerified',
  key_not_trusted: 'admission.keyNotTrusted',
  not_active_member: 'admission.notActiveMember',
  clock_out_of_step: 'admission.clockOutOfStep',
  invitation_expired: 'admission.invitationExpired',
  invitation_used: 'admission.invitationUsed',
} as const;

export type SyncTroubleKind =
  | (typeof ADMISSION_KINDS)[keyof typeof ADMISSION_KINDS]
  | 'admission.refused'
  | 'serverBlocked'
  | 'leaderUnreachable'
  | 'bootstrapClash'
  | 'bootstrapFailed'
  | 'unknown';

const ADMISSION = /(?:^|[^\w])ADMISSION_REFUSED:([a-z_]+)/;
const SNAPSHOT_CLASH = /(?:^|[^\w])SNAPSHOT_ROW_CLASH:/;

export function syncTroubleKind(lastLocalError: string | null | undefined): SyncTroubleKind | null {
  if (!lastLocalError) return null;
  const admission = ADMISSION.exec(lastLocalError);
  if (admission) {
    const reason = admission[1];
    return Object.prototype.hasOwnProperty.call(ADMISSION_KINDS, reason)
      ? ADMISSION_KINDS[reason as keyof typeof ADMISSION_KINDS]
      : 'admission.refused';
  }
  const lower = lastLocalError.toLowerCase();
  if (lower.includes('could not start its sync server')) return 'serverBlocked';
  if (lower.includes('could not reach the sync leader')) return 'leaderUnreachable';
  if (SNAPSHOT_CLASH.test(lastLocalError)) return 'bootstrapClash';
  if (lower.includes('could not import the practice data') || lower.includes('could not assemble the practice data')) {
    return 'bootstrapFailed';
  }
  return 'unknown';
}

/** The dictionary key of a kind's text. */
export const syncTroubleKey = (kind: SyncTroubleKind): string => `settings.devices.trouble.${kind}`;

/** Kinds whose raw error text is worth showing as the box's tooltip. */
export const showsRawError = (kind: SyncTroubleKind): boolean => kind === 'serverBlocked' || kind === 'leaderUnreachable';

const REFUSAL_REASONS: Record<string, string> = {
  not_admitted: 'notAdmitted',
  key_proof_failed: 'keyProofFailed',
  revoked: 'revoked',
  identity_not_verified: 'identityNotVerified',
  key_not_trusted: 'keyNotTrusted',
  not_active_member: 'notActiveMember',
  clock_out_of_step: 'clockOutOfStep',
  invitation_expired: 'invitationExpired',
  invitation_used: 'invitationUsed',
};
const REMOVAL_REASONS: Record<string, string> = {
  not_administrator: 'notAdministrator',
  author_not_verified: 'authorNotVerified',
  restored_since: 'restoredSince',
};
const own = (table: Record<string, string>, reason: string) =>
  Object.prototype.hasOwnProperty.call(table, reason) ? table[reason] : 'unknown';

/** The text key of the reason a device was turned away. */
export const admissionReasonKey = (reason: string): string => `settings.devices.refused.reason.${own(REFUSAL_REASONS, reason)}`;
/** The text key of the reason a revocation was not accepted. */
export const removalReasonKey = (reason: string): string =>
  `settings.devices.removalRefused.reason.${own(REMOVAL_REASONS, reason)}`;

/** The text key explaining a key hold. A hold of a key the maker's service has
 *  not confirmed yet says so whatever its scope; a platform hold otherwise
 *  means the organization key changed. */
export function keyHoldKey(hold: { scope: string; reason: string }): string {
  if (hold.reason === 'key_not_confirmed') return 'settings.devices.keyHolds.keyNotConfirmed';
  if (hold.scope === 'platform') return 'settings.devices.keyHolds.platformKeyChanged';
  if (hold.reason === 'key_changed') return 'settings.devices.keyHolds.keyChanged';
  return 'settings.devices.keyHolds.keyNotConfirmed';
}
