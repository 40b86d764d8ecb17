// Before anything else runs: the launch URL's token leaves the address.
import './launch';
// Then the texts start loading before the rest of the window's code runs.
import { textsLoaded } from './texts';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { appLog } from './lib/appLog';
import { purgeLegacyLocalDrafts } from './lib/chatDrafts';
import { installErrorHandlers, logApplicationStarted, suppressBrowserChrome } from './shell/windowSetup';
import { installNativeValidationMessages } from './shell/nativeValidation';
import { Root } from './shell/Root';
import { holdUntilFirstPaint } from './state/firstPaint';
import { prefetchPage } from './shell/pages';

installErrorHandlers();
appLog.captureConsole();
void appLog.reload();
void logApplicationStarted();
try {
  const removed = purgeLegacyLocalDrafts();
  if (removed > 0) appLog.info('Removed legacy plaintext chat drafts', removed);
} catch {
  // Storage that cannot be read holds no drafts to remove.
}
suppressBrowserChrome();
// The first page's reads go first; the side work follows once it has drawn.
holdUntilFirstPaint();
// The page the window opens on loads its code while the session is restored.
prefetchPage(window.location.pathname);
installNativeValidationMessages();

// Nothing is drawn before its texts are there, so no key or English word
// shows in a Spanish window.
void textsLoaded.then(() =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  ),
);
