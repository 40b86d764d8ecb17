// Downloading a document, with progress and a stop button for large files.
import { useRef, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { isCancelled } from '../../lib/commands';
import { downloadDocument, PROGRESS_FROM_BYTES, type DocumentRow, type Transfer } from '../../lib/documents/documents';
import { TransferProgress } from './TransferProgress';

/** `download` hands a document to the window as a download; `progress` is
 *  the bar of a large one while it arrives (null otherwise). A failure goes
 *  to `onFailure` with its title, a stop to `onStopped`. */
export function useDocumentDownload(onFailure: (title: string, error: unknown) => void, onStopped: (text: string) => void) {
  const { t } = useLanguage();
  const [active, setActive] = useState<{ name: string; done: number; total: number } | null>(null);
  const stopper = useRef<AbortController | null>(null);

  const download = async (doc: DocumentRow) => {
    const transfer: Transfer = {};
    const large = doc.file_size >= PROGRESS_FROM_BYTES;
    if (large) {
      stopper.current?.abort();
      const controller = new AbortController();
      stopper.current = controller;
      const name = doc.original_filename;
      transfer.signal = controller.signal;
      transfer.onProgress = (done, total) => setActive({ name, done, total: total || doc.file_size });
      setActive({ name, done: 0, total: doc.file_size });
    }
    try {
      await downloadDocument(doc, t, transfer);
    } catch (error) {
      if (isCancelled(error)) onStopped(t('documents.downloadStopped'));
      else onFailure(t('documents.downloadFailed'), error);
    } finally {
      if (large && stopper.current?.signal === transfer.signal) {
        stopper.current = null;
        setActive(null);
      }
    }
  };

  const progress = active && (
    <TransferProgress
      label={fillPlaceholders(t('documents.downloadProgress'), { name: active.name })}
      done={active.done}
      total={active.total}
      stopLabel={t('documents.stopDownload')}
      onStop={() => stopper.current?.abort()}
    />
  );
  return { download, progress };
}
