// Texts of the start-up failure and database recovery screen.
export default {
  'errors.startupFailedDesc':
    'The application could not initialize its local database. Until this is resolved, no data can be loaded or saved.',
  'errors.newerSchemaTitle': 'Your data is safe; this app copy is too old',
  'errors.newerSchemaDesc':
    'A newer version of Talvenora already upgraded this database on this computer. This older copy refuses to open it because a downgrade could corrupt it. Updating the app resolves this; nothing was lost.',
  'errors.restoredTitle': 'The backup restored at this start does not open',
  'errors.restoredDesc':
    'Talvenora restored the backup {backup} as it started, and that database does not open with this version of Talvenora.',
  'errors.putBackDesc':
    'The database as it was before the restore is kept as {copy}. Putting it back brings everything back as it was then; Talvenora restarts to finish.',
  'errors.putBack': 'Put back the database from before the restore',
  'errors.putBackDone': 'The database from before the restore is put back at the restart. Restarting...',
  'errors.newerRestoredDesc':
    'The backup restored at this start was made by a newer version of Talvenora, so this older copy cannot open it. Put back the database from before the restore, or update Talvenora.',
  'errors.newerRestoredTip2': 'Retry will not help: this version cannot open the restored database, by design.',
  'errors.updateNow': 'Update Talvenora now{version}',
  'errors.updateDownloading': 'Downloading update... {progress}%',
  'errors.checkForUpdates': 'Check for updates',
  'errors.checkingForUpdates': 'Checking for updates...',
  'errors.installerHint': 'You can also download the installer from the Quillfen web site.',
  'errors.upToDate': 'You are already on the latest version.',
  'errors.openLogFolder': 'Open log folder',
  'errors.copyError': 'Copy error',
  'errors.copied': 'Copied to clipboard',
  'errors.logDirFallback':
    'Could not resolve the log directory automatically. Please look under your OS app-data folder for "talvenora".',
  'errors.whatToTry': 'What to try:',
  'errors.newerSchemaTip1':
    'Update Talvenora with the button above, or install the latest version from the Quillfen download page.',
  'errors.openDownloads': 'Open downloads',
  'errors.newerSchemaTip2': 'Retry will not help: this exact version cannot open the upgraded database, by design.',
  'errors.newerSchemaTip3':
    'Only restore a backup if you intentionally want to go back to the data as it was on the older version.',
  'errors.keyTip1': 'Your records are safe. They are encrypted, and the key that opens them is not on this computer.',
  'errors.keyTip2':
    'Sign in above and Talvenora unlocks the database by itself, or type the recovery key by hand. Your account page shows the key.',
  'errors.openAccountPage': 'Open your account page',
  'errors.keyTipNoRecovery':
    'This computer holds no recovery data for that key, so it cannot be unlocked here. Restore a backup, or open the database on the computer that created it.',
  'errors.keyTip3': 'Retry and restarting will not help: nothing on this computer can recreate a key that is not stored here.',
  'errors.keyTip4': 'If the key was reissued, use the one that was active when this computer last opened the database.',
  'errors.otherTip1': 'Click Retry once. Transient file locks usually clear within a few seconds.',
  'errors.otherTip2': 'Close any other Talvenora windows that may be open and reopen the app.',
  'errors.otherTip3': 'Restart your computer to release any stuck file locks.',
  'errors.otherTip4': 'If the problem persists, click Copy error and email it to support with the contents of the log folder.',

  'update.checkFailed': 'Could not check for updates. Check your internet connection and try again.',
  'update.installFailed': 'The update could not be installed. Try again later, or download the installer from the Quillfen web site.',

  'recovery.title': 'Recover your database',
  'recovery.desc':
    'Your records are safe. The key that opens them is not on this computer, which happens after a reinstall or on a new machine. Signing in to your account retrieves it.',
  'recovery.autoUnlocking': 'Unlocking with your saved sign-in...',
  'recovery.unlocked': 'Database unlocked. Restarting...',
  'recovery.email': 'Email',
  'recovery.password': 'Password',
  'recovery.signInUnlock': 'Sign in and unlock',
  'recovery.unlocking': 'Unlocking...',
  'recovery.manualToggle': 'Type the recovery key by hand',
  'recovery.manualLink': 'Where is my recovery key?',
  'recovery.keyLabel': 'Recovery key',
  'recovery.unlockDatabase': 'Unlock database',
  'recovery.backupTitle': 'Restore from your last backup',
  'recovery.backupBody':
    'A copy of this database was saved automatically before it was encrypted. Restoring it reopens the app with everything as of that moment. The unreadable file is kept, not deleted.',
  'recovery.backupTaken': 'Backup taken',
  'recovery.restoreBackup': 'Restore this backup and restart',
  'recovery.restoring': 'Restoring...',
  'recovery.restored': 'Restored. Restarting...',
  'recovery.unavailable':
    'This version of Talvenora cannot unlock or restore the database from this screen yet. Your records are untouched; open them on the computer that created them, or update Talvenora.',
  'errors.restoreFromBackupIntro':
    'Bring the practice back from a backup file. The database that does not open is kept among the backups. A backup made on another computer, or with a key this computer has lost, needs your recovery phrase.',
} as const;
