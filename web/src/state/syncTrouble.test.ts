import { describe, expect, it } from 'vitest';
import { DICTIONARIES } from '../i18n/lookup';
import {
  ADMISSION_KINDS,
  admissionReasonKey,
  keyHoldKey,
  removalReasonKey,
  syncTroubleKey,
  syncTroubleKind,
  type SyncTroubleKind,
} from './syncTrouble';

describe('syncTroubleKind', () => {
  const cases: [string | null | undefined, SyncTroubleKind | null][] = [
    [null, null],
    [undefined, null],
    ['', null],
    ['ADMISSION_REFUSED:clock_out_of_step: the device hosting sync did not let this device in', 'admission.clockOutOfStep'],
    ['ADMISSION_REFUSED:not_admitted: the device hosting sync did not let this device in', 'admission.notAdmitted'],
    ['ADMISSION_REFUSED:key_proof_failed: x', 'admission.keyProofFailed'],
    ['ADMISSION_REFUSED:revoked: x', 'admission.revoked'],
    ['ADMISSION_REFUSED:identity_not_verified: x', 'admission.identityNotVerified'],
    ['ADMISSION_REFUSED:key_not_trusted: x', 'admission.keyNotTrusted'],
    ['sync stopped (ADMISSION_REFUSED:not_active_member: x)', 'admission.notActiveMember'],
    ['ADMISSION_REFUSED:invitation_expired: the device hosting sync did not let this device in', 'admission.invitationExpired'],
    ['ADMISSION_REFUSED:invitation_used: x', 'admission.invitationUsed'],
    ['ADMISSION_REFUSED:quota_spent: x', 'admission.refused'],
    // Only at a word start, and only with a reason made of lower case and underscores.
    ['XADMISSION_REFUSED:revoked: x', 'unknown'],
    ['ADMISSION_REFUSED:Revoked', 'unknown'],
    // The admission rule comes before the texts below.
    ['ADMISSION_REFUSED:revoked; could not reach the sync leader', 'admission.revoked'],
    ['This computer COULD NOT START ITS SYNC SERVER on port 4000', 'serverBlocked'],
    ['could not reach the sync leader at 10.0.0.2', 'leaderUnreachable'],
    ['could not start its sync server; could not reach the sync leader', 'serverBlocked'],
    ['SNAPSHOT_ROW_CLASH: invoices.number 12', 'bootstrapClash'],
    ['XSNAPSHOT_ROW_CLASH: invoices.number 12', 'unknown'],
    ['SNAPSHOT_ROW_CLASH: could not import the practice data', 'bootstrapClash'],
    ['Could not import the practice data: disk full', 'bootstrapFailed'],
    ['could not assemble the practice data', 'bootstrapFailed'],
    ['something else broke', 'unknown'],
  ];
  it.each(cases)('%j gives %j', (text, kind) => {
    expect(syncTroubleKind(text)).toBe(kind);
  });

  it('has a text for every kind in both languages', () => {
    const kinds: SyncTroubleKind[] = [
      ...Object.values(ADMISSION_KINDS),
      'admission.refused',
      'serverBlocked',
      'leaderUnreachable',
      'bootstrapClash',
      'bootstrapFailed',
      'unknown',
    ];
    for (const kind of kinds) {
      for (const dictionary of Object.values(DICTIONARIES)) expect(dictionary[syncTroubleKey(kind)], kind).toBeTruthy();
    }
  });
});

describe('reason and hold texts', () => {
  it.each([
    [{ scope: 'platform', reason: 'key_changed' }, 'settings.devices.keyHolds.platformKeyChanged'],
    // A hold whose new key is not confirmed says so, whatever its scope.
    [{ scope: 'platform', reason: 'key_not_confirmed' }, 'settings.devices.keyHolds.keyNotConfirmed'],
    [{ scope: 'lan', reason: 'key_not_confirmed' }, 'settings.devices.keyHolds.keyNotConfirmed'],
    [{ scope: 'lan', reason: 'key_changed' }, 'settings.devices.keyHolds.keyChanged'],
    [{ scope: 'lan', reason: 'something_new' }, 'settings.devices.keyHolds.keyNotConfirmed'],
  ])('hold %j is explained by %s', (hold, key) => {
    expect(keyHoldKey(hold)).toBe(key);
  });

  it('maps known reasons and sends the rest to unknown', () => {
    expect(admissionReasonKey('clock_out_of_step')).toBe('settings.devices.refused.reason.clockOutOfStep');
    expect(admissionReasonKey('toString')).toBe('settings.devices.refused.reason.unknown');
    expect(removalReasonKey('restored_since')).toBe('settings.devices.removalRefused.reason.restoredSince');
    expect(removalReasonKey('not_administrator')).toBe('settings.devices.removalRefused.reason.notAdministrator');
    expect(removalReasonKey('other')).toBe('settings.devices.removalRefused.reason.unknown');
  });
});
