import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { appLog } from './lib/appLog';
import { installErrorHandlers, logApplicationStarted, suppressBrowserChrome } from './shell/windowSetup';
import { installNativeValidationMessages } from './shell/nativeValidation';
import { Root } from './shell/Root';

installErrorHandlers();
appLog.captureConsole();
void appLog.reload();
void logApplicationStarted();
suppressBrowserChrome();
installNativeValidationMessages();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <Root />
  </StrictMode>,
);
