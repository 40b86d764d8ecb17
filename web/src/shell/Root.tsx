import { BrowserRouter } from 'react-router';
import { ErrorBoundary } from '../components/ErrorBoundary';
import { ToastProvider } from '../components/Toast';
import { ConfirmDialogProvider } from '../components/ConfirmDialog';
import { RestorePendingNotice } from '../components/RestorePendingNotice';
import { CoreStoppedNotice } from '../components/CoreStoppedNotice';
import { LanguageProvider } from '../i18n/LanguageProvider';
import { ThemeProvider } from '../state/ThemeProvider';
import { BrandingProvider } from '../state/BrandingProvider';
import { AuthProvider } from '../state/AuthProvider';
import { OrganizationProvider } from '../state/OrganizationProvider';
import { SessionViewProvider } from '../state/SessionViewProvider';
import { SpecialtyProvider } from '../state/SpecialtyProvider';
import { AccessProvider } from '../state/AccessProvider';
import { ChatProvider } from '../state/ChatProvider';
import { SyncProvider } from '../state/SyncProvider';
import { App } from './App';

/** The app-wide state objects, outermost first, around the application. */
export function Root() {
  return (
    <ErrorBoundary>
      <BrowserRouter>
        <ThemeProvider>
          <LanguageProvider>
            <BrandingProvider>
              <AuthProvider>
                <OrganizationProvider>
                  <SessionViewProvider>
                    <SpecialtyProvider>
                      <ToastProvider>
                        <ConfirmDialogProvider>
                          <AccessProvider>
                            <SyncProvider>
                              <ChatProvider>
                                <App />
                                <RestorePendingNotice />
                                <CoreStoppedNotice />
                              </ChatProvider>
                            </SyncProvider>
                          </AccessProvider>
                        </ConfirmDialogProvider>
                      </ToastProvider>
                    </SpecialtyProvider>
                  </SessionViewProvider>
                </OrganizationProvider>
              </AuthProvider>
            </BrandingProvider>
          </LanguageProvider>
        </ThemeProvider>
      </BrowserRouter>
    </ErrorBoundary>
  );
}
