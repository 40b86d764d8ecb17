// Texts of calendar sync: the Calendar Sync section of the Connections tab
// and the Google Calendar offer on the appointments page.
export default {
  'calendarSync.title': 'Calendar Sync',
  'calendarSync.subtitle':
    'Appointments are sent one way, from this computer straight to your outside calendar, with no other server in between.',
  'calendarSync.providerGoogle': 'Google Calendar',
  'calendarSync.providerMicrosoft': 'Microsoft 365 / Outlook',
  'calendarSync.rateLimited': 'The calendar provider is rate limiting requests. Sync will resume automatically in a few minutes.',
  'calendarSync.alreadyConnected': 'Disconnect the current calendar before connecting a different provider.',
  'calendarSync.clientIdLocked':
    'Disconnect this calendar before changing its client id. The current sign-in belongs to the application you registered before.',
  'calendarSync.keychainUnavailable':
    'This computer could not open the credential store, so Talvenora cannot tell whether another calendar is already connected. Sign out of your desktop session and back in, or restart this computer, then try again.',
  'calendarSync.drainDeferred':
    'The calendar service could not be reached, so appointments are still waiting. They stay queued and will be sent automatically once the connection is back.',
  'calendarSync.notAvailable': 'Calendar sync is not set up yet, so no appointments are being sent to an outside calendar.',
  'calendarSync.sessionExpired': 'Your calendar session expired. Reconnect your account to resume syncing.',
  'calendarSync.loading': 'Loading calendar sync status...',
  'calendarSync.provider': 'Calendar provider',
  'calendarSync.oneAtATime': 'One calendar account at a time. Disconnect before switching provider.',
  'calendarSync.connect': 'Connect account',
  'calendarSync.connected': 'Connected',
  'calendarSync.pending': 'Pending',
  'calendarSync.errors': 'Errors',
  'calendarSync.syncNow': 'Sync now',
  'calendarSync.disconnect': 'Disconnect',
  'calendarSync.disconnectTitle': 'Disconnect this calendar?',
  'calendarSync.disconnectWarning':
    'Appointments already sent stay in the calendar, and Talvenora will no longer be able to remove them.',
  'calendarSync.calendar': 'Calendar',
  'calendarSync.selectCalendar': 'Select a calendar',
  'calendarSync.detail': 'Event detail',
  'calendarSync.detailBusy': 'Busy only (no patient data)',
  'calendarSync.detailFull': 'Full details (patient name and notes)',
  'calendarSync.detailFullWarningGoogle':
    'Patient names and notes will be stored in your Google account. Clinics covered by HIPAA need a business associate agreement (BAA) with Google.',
  'calendarSync.detailFullWarningMicrosoft':
    'Patient names and notes will be stored in your Microsoft account. Clinics covered by HIPAA need a business associate agreement (BAA) with Microsoft.',
  'calendarSync.timeZone': 'Time zone',
  'calendarSync.invalidZone': 'Enter a valid IANA time zone, for example America/Mexico_City.',
  'calendarSync.ownApp': 'Use your own OAuth application',
  'calendarSync.setupIntro':
    'The client id is a public identifier of the application your practice registered with the provider. It is not a password.',
  'calendarSync.setupDocs':
    'Register a desktop application with Google Cloud or Microsoft Entra that allows a loopback redirect, then paste its client id here.',
  'calendarSync.setupGuide': 'Open the calendar sync setup guide',
  'calendarSync.clientIdPlaceholder': 'Paste the application (client) id',
  'calendarSync.saved': 'Saved. You can connect this provider now.',

  'calendarOffer.title': 'Sync appointments to Google Calendar',
  'calendarOffer.body':
    'Your account is linked to Google, so Talvenora can add your appointments to your Google Calendar. Entries say only "Talvenora" unless you choose to include patient details.',
  'calendarOffer.connect': 'Connect Google Calendar',
  'calendarOffer.connecting': 'Connecting...',
  'calendarOffer.notNow': 'Not now',
  'calendarOffer.alreadyConnected': 'A calendar is already connected.',
  'calendarOffer.failed': 'Could not connect to Google Calendar. Please try again.',
  'calendarOffer.connectedTitle': 'Google Calendar connected',
  'calendarOffer.connectedBody':
    'Your appointments will appear as busy blocks. To choose a different calendar or include patient details, open Settings.',
  'calendarOffer.settings': 'Calendar settings',
  'calendarOffer.done': 'Done',
} as const;
