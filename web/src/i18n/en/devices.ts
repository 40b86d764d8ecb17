// Texts of the Sync & Devices section of the Settings page.
export default {
  'settings.devices.title': 'Sync & Devices',
  'settings.devices.intro':
    'The computers of this practice share their data over your local network. Add, remove and check them here.',
  'settings.devices.noOrg.title': 'No organization yet',
  'settings.devices.noOrg.desc': 'Sync shares one practice’s data between its computers, so it needs an organization.',
  'settings.devices.noOrg.how': 'Create or choose an organization on the Organizations page, then come back here to add your devices.',
  'settings.devices.noOrg.link': 'Go to Organizations',

  'settings.devices.state': 'State',
  'settings.devices.state.Stopped': 'Off',
  'settings.devices.state.Discovering': 'Searching for devices…',
  'settings.devices.state.Connected': 'Connected',
  'settings.devices.state.Leader': 'Connected (this device leads)',
  'settings.devices.state.Revoked': 'Revoked: the device hosting sync no longer lets this computer in',
  'settings.devices.state.Error': 'Error',
  'settings.devices.thisDevice': 'This device',
  'settings.devices.role.leader': 'Leader',
  'settings.devices.role.member': 'Member',
  'settings.devices.online': 'Devices online',

  'settings.devices.trouble.title': 'Devices are not exchanging data',
  'settings.devices.trouble.pollFailed':
    'Talvenora lost contact with the sync service on this computer, so nothing is being shared right now. Close Talvenora and open it again.',
  'settings.devices.trouble.serverBlocked':
    'This computer could not open its sync connection for the other devices. Another program or the firewall may be blocking it.',
  'settings.devices.trouble.leaderUnreachable':
    'This computer cannot reach the computer hosting sync. Check that both are on the same network and switched on.',
  'settings.devices.trouble.bootstrapFailed':
    'This computer could not copy the practice data from the other computer. It will try again on its own.',
  'settings.devices.trouble.bootstrapClash':
    'This computer could not copy the practice data because one of its records, usually an invoice number, is already used by a different record on the other computer. Nothing on this computer was changed or deleted. Trying again will not fix this: the duplicate has to be settled by hand before this computer can join. Please contact support.',
  'settings.devices.trouble.unknown':
    'This computer is not exchanging data with the other devices right now. It keeps trying on its own.',
  'settings.devices.trouble.admission.notAdmitted':
    'The computer hosting sync does not know this device. Join with an invite code from that computer.',
  'settings.devices.trouble.admission.keyProofFailed':
    'The computer hosting sync could not confirm this device’s key, so it did not let this device in.',
  'settings.devices.trouble.admission.revoked':
    'This device was revoked, so the computer hosting sync does not let it in. An owner or administrator can restore it there.',
  'settings.devices.trouble.admission.identityNotVerified':
    'The maker’s cloud account service has not confirmed this device yet. Connect this computer to the internet; it will try again on its own.',
  'settings.devices.trouble.admission.keyNotTrusted':
    'The maker’s cloud account service has not confirmed this device’s new key yet. Connect this computer to the internet; it will try again on its own.',
  'settings.devices.trouble.admission.notActiveMember':
    'The account signed in here is not an active member of this practice, so the computer hosting sync did not let this device in.',
  'settings.devices.trouble.admission.clockOutOfStep':
    'This computer’s clock and the clock on the computer hosting sync are more than five minutes apart, so that computer did not let this device in. Set the correct date and time on both computers (automatic time is best); it will try again on its own.',
  'settings.devices.trouble.admission.invitationExpired': 'This invitation has expired. Ask for a new code.',
  'settings.devices.trouble.admission.invitationUsed': 'This invitation was already used. Ask for a new code.',
  'settings.devices.trouble.admission.refused': 'The computer hosting sync did not let this device in.',

  'settings.devices.keyHolds.title': 'Some devices are not receiving encryption keys',
  'settings.devices.keyHolds.desc':
    'This computer holds keys back from these devices until their own keys are confirmed. They keep syncing everything else.',
  'settings.devices.keyHolds.unnamed': 'Unnamed device',
  'settings.devices.keyHolds.scope.lan': 'Private conversations',
  'settings.devices.keyHolds.scope.platform': 'The organization’s encryption key',
  'settings.devices.keyHolds.keyChanged': 'This device’s key changed since it was last confirmed.',
  'settings.devices.keyHolds.platformKeyChanged':
    'This device’s key changed, so it does not receive the organization’s encryption key until the new key is confirmed.',
  'settings.devices.keyHolds.keyNotConfirmed':
    'The maker’s cloud account service has not confirmed this device’s new key yet. Connect that computer to the internet.',

  'settings.devices.refused.title': 'Devices this computer did not let in',
  'settings.devices.refused.desc': 'These devices tried to connect to this computer and were turned away.',
  'settings.devices.lastAttempt': 'Last attempt',
  'settings.devices.refused.claiming': 'A device claiming to be',
  'settings.devices.refused.reason.notAdmitted': 'It has no invite code and was never added.',
  'settings.devices.refused.reason.keyProofFailed': 'It could not prove its device key.',
  'settings.devices.refused.reason.revoked': 'It was revoked.',
  'settings.devices.refused.reason.identityNotVerified': 'Its identity is not confirmed by the cloud account service.',
  'settings.devices.refused.reason.keyNotTrusted': 'Its key is not confirmed by the cloud account service.',
  'settings.devices.refused.reason.notActiveMember': 'Its user is not an active member of this practice.',
  'settings.devices.refused.reason.clockOutOfStep': 'Its clock is more than five minutes off from this computer’s.',
  'settings.devices.refused.reason.invitationExpired': 'Its invitation had expired.',
  'settings.devices.refused.reason.invitationUsed': 'Its invitation was already used by another device.',
  'settings.devices.refused.reason.unknown': 'It was turned away for another reason.',

  'settings.devices.stampedAhead.title': 'Changes stamped ahead of the clock',
  'settings.devices.stampedAhead.desc': 'These changes were made while this computer\'s clock ran more than a day ahead. The computer hosting sync does not take them, and edits made on other computers since then replace them here. Send each one again stamped now, or take the practice\'s copy.',
  'settings.devices.stampedAhead.fields': 'Fields: {fields}',
  'settings.devices.stampedAhead.stampedAt': 'Stamped {at}',
  'settings.devices.stampedAhead.sendNow': 'Send again, stamped now',
  'settings.devices.stampedAhead.takePractice': 'Take the practice\'s copy',
  'settings.devices.stampedAhead.sent': 'The change was stamped again and sent.',
  'settings.devices.stampedAhead.taken': 'The practice\'s copy is being taken.',
  'settings.devices.removalRefused.title': 'Revocations that were not accepted',
  'settings.devices.removalRefused.desc': 'A revocation is only accepted when it comes from an owner or administrator of this practice.',
  'settings.devices.removalRefused.mine': 'This computer asked to revoke {device}, and the computer hosting sync did not accept it.',
  'settings.devices.removalRefused.theirs': '{by} asked to revoke {device}, and this computer did not accept it.',
  'settings.devices.removalRefused.reason.notAdministrator': 'The person who asked is not an owner or administrator.',
  'settings.devices.removalRefused.reason.authorNotVerified': 'The device that asked could not be confirmed.',
  'settings.devices.removalRefused.reason.restoredSince': 'The device was restored after the revocation was asked for.',
  'settings.devices.removalRefused.reason.unknown': 'It was not accepted for another reason.',

  'settings.devices.start': 'Start sync',
  'settings.devices.startedNotice': 'Sync started. Looking for devices on your network…',
  'settings.devices.peers': 'Devices on the network',
  'settings.devices.peer.leader': 'leader',
  'settings.devices.peer.revoked': 'revoked, not syncing',

  'settings.devices.add.title': 'Add a device',
  'settings.devices.add.desc': 'Create an invite code here and enter it on the new computer. A code works once.',
  'settings.devices.add.elsewhere': 'Invite codes are created on the device hosting sync. Open this screen there to add a device.',
  'settings.devices.add.create': 'Create invite code',
  'settings.devices.add.creating': 'Creating…',
  'settings.devices.add.createdNotice': 'Invite code created. Enter it on the new device within 24 hours.',
  'settings.devices.add.copy': 'Copy',
  'settings.devices.add.copied': 'Copied',
  'settings.devices.add.validUntil': 'Valid until',
  'settings.devices.add.pending': 'Active invite codes',

  'settings.devices.join.title': 'Join from an invite',
  'settings.devices.join.desc': 'On a new computer, enter the invite code created on the device hosting sync.',
  'settings.devices.join.label': 'Invite code',
  'settings.devices.join.button': 'Join',
  'settings.devices.join.joining': 'Joining…',
  'settings.devices.join.empty': 'Enter the invite code from an existing device.',
  'settings.devices.joinedNotice': 'Joining. Stay on the same network as another device; your data will copy over once connected.',

  'settings.devices.authorized.title': 'Authorized devices',
  'settings.devices.authorized.loadFailed':
    'The authorized device list could not be read, so it may be incomplete. Key replacement below still works.',
  'settings.devices.authorized.desc': 'Devices that joined this practice with an invite code.',
  'settings.devices.authorized.thisDevice': '(this device)',
  'settings.devices.authorized.online': 'On the network now',
  'settings.devices.authorized.offline': 'Not on the network',
  'settings.devices.authorized.added': 'Added',
  'settings.devices.authorized.revoked': 'Revoked',
  'settings.devices.authorized.revoke': 'Revoke',
  'settings.devices.authorized.restore': 'Restore',
  'settings.devices.authorized.revoke.title': 'Revoke this device',
  'settings.devices.authorized.revoke.confirm':
    '{name} will stop receiving this practice’s data and will not be able to connect again. Records already on that device are not removed.',
  'settings.devices.authorized.revoke.button': 'Revoke device',
  'settings.devices.authorized.note': 'Revoking stops future syncing. It cannot erase records already on that device.',
  'settings.devices.authorized.notAdmin': 'Only an owner or administrator of this practice can revoke or restore a device.',

  'settings.devices.rotate.title': 'Replace the network key',
  'settings.devices.rotate.desc':
    'The network key protects what your devices send each other. Replace it after revoking a device you no longer trust.',
  'settings.devices.rotate.elsewhere': 'Only the device hosting sync can replace the network key. Open this screen there.',
  'settings.devices.rotate.button': 'Replace the network key',
  'settings.devices.rotate.confirm': 'Replace it now? Devices will reconnect on their own.',
  'settings.devices.rotate.confirmButton': 'Replace key',
  'settings.devices.rotate.notice': 'Network key replaced. Other devices will pick it up when they reconnect.',
  'settings.devices.changelogFailed.title': 'A change did not reach your other devices',
  // The sync indicator in the header.
  'sync.title': 'Sync',
  'sync.status.connected': 'Connected',
  'sync.status.error': 'Error',
  'sync.status.connected.description': 'Online and syncing',
  'sync.status.error.description': 'Connection error',
  'sync.status.away': 'Computer offline',
  'sync.status.away.description': 'A computer of the practice is not connected. Its changes wait here until it is back.',
  'sync.awaySince': '{name} offline since {time}',
  'sync.awayPending': '{n} changes waiting for it',
  'sync.awayPendingOne': '1 change waiting for it',
  'sync.mode': 'Mode:',
  'sync.mode.local': 'Local Network',
  'sync.mode.offline': 'Offline',
  'sync.devices': 'Devices:',
  'sync.devicesOnline': '{n} online',
  'sync.role': 'Role:',
  'sync.role.leader': 'Leader',
  'sync.version': 'Version:',
  'sync.changelogWriteFailed':
    'A change was saved on this computer but could not be added to the list of changes to share, so it will not reach your other devices. When this warning is gone, open that record and save it again.',
  'sync.stuck.notDelivered': 'Some changes made here could not be taken by the computer hosting sync:',
  'sync.stuck.notSavedHere': 'Some changes from other devices could not be saved on this computer:',
  'sync.stuck.catchUpNotBuilt': 'The computer hosting sync could not prepare the changes another device is missing.',
  'sync.stuck.changesNotPrepared': 'This computer could not prepare its own changes for the computer hosting sync.',
  'sync.stuck.stampedAhead': 'Some changes made here were stamped while this computer\'s clock ran ahead, and the computer hosting sync does not take them. Settle them in Settings, Devices:',
  'sync.stuck.records': '{n} records',
  'sync.stuck.recordsOne': '1 record',
} as const;
