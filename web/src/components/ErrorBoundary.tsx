import { Component, type ErrorInfo, type ReactNode } from 'react';
import { AlertOctagon } from 'lucide-react';
import { translateOutsideReact } from '../i18n/lookup';

const CHUNK_FAILURE = [
  /Loading chunk \d+ failed/i,
  /failed to fetch dynamically imported module/i,
  /error loading dynamically imported module/i,
  /importing a module script failed/i,
  /Failed to load module script/i,
  /Unable to preload CSS for/i,
];

/** Whether a failure means an application file could not be loaded. */
export function isChunkLoadError(error: unknown): boolean {
  if (!error || typeof error !== 'object') return false;
  const { name, message } = error as { name?: unknown; message?: unknown };
  if (name === 'ChunkLoadError') return true;
  return typeof message === 'string' && CHUNK_FAILURE.some((re) => re.test(message));
}

type State = { error: Error | null; componentStack: string };

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, componentStack: '' };
  private unlistenHistory: (() => void) | null = null;

  static getDerivedStateFromError(error: Error): Partial<State> {
    return { error };
  }

  componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error('ErrorBoundary caught an error:', error, info.componentStack);
    this.setState({ componentStack: info.componentStack ?? '' });
  }

  componentWillUnmount(): void {
    this.unlistenHistory?.();
  }

  private goBack = () => {
    const onMove = () => {
      this.unlistenHistory?.();
      this.unlistenHistory = null;
      this.setState({ error: null, componentStack: '' });
    };
    window.addEventListener('popstate', onMove);
    this.unlistenHistory = () => window.removeEventListener('popstate', onMove);
    window.history.back();
  };

  render(): ReactNode {
    const { error, componentStack } = this.state;
    if (!error) return this.props.children;
    const t = translateOutsideReact;
    const chunk = isChunkLoadError(error);
    const title = chunk
      ? t('errors.corruptedFiles', 'Application files appear corrupted')
      : t('errors.somethingWentWrong', 'Something went wrong');
    const description = chunk
      ? t('errors.corruptedFilesDesc', 'A required application file could not be loaded.')
      : t('errors.unexpectedError', 'An unexpected error occurred. Please try refreshing the page.');
    return (
      <div className="flex min-h-screen items-center justify-center bg-gray-50 p-6 dark:bg-gray-950">
        <div className="card w-full max-w-lg p-6" role="alert">
          <div className="flex items-center gap-3">
            <AlertOctagon aria-hidden="true" className="h-6 w-6 text-red-600" />
            <h1 className="text-xl font-semibold text-gray-900 dark:text-gray-100">{title}</h1>
          </div>
          <p className="mt-3 text-sm text-gray-700 dark:text-gray-300">{description}</p>
          <details className="mt-4 text-xs text-gray-600 dark:text-gray-400">
            <summary className="cursor-pointer">{t('errors.technicalDetails', 'Technical details')}</summary>
            <pre className="mt-2 max-h-60 overflow-auto whitespace-pre-wrap rounded bg-gray-100 p-2 dark:bg-gray-900">
              {`${error.name}: ${error.message}\n${componentStack}`}
            </pre>
          </details>
          <div className="mt-6 flex gap-3">
            <button type="button" className="btn-primary" onClick={() => window.location.reload()}>
              {t('common.refreshPage', 'Refresh Page')}
            </button>
            {window.history.length > 1 && (
              <button type="button" className="btn-secondary" onClick={this.goBack}>
                {t('common.goBack', 'Go Back')}
              </button>
            )}
          </div>
        </div>
      </div>
    );
  }
}
