// Downloading a document, with progress and a stop button for large files,
// and waiting for one whose contents are still arriving from another computer.
import { useEffect, useEffectEvent, useRef, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fillPlaceholders } from '../../i18n/lookup';
import { CommandError, isCancelled } from '../../lib/commands';
import { downloadDocument, PROGRESS_FROM_BYTES, type DocumentRow, type Transfer } from '../../lib/documents/documents';
import { TransferProgress } from './TransferProgress';

/** How often a list holding documents on their way is read again. */
const ARRIVING_RELOAD_MS = 1500;

/** `download` hands a document to the window as a download; `progress` is
 *  the bar of a large one while it arrives (null otherwise). A failure goes
 *  to `onFailure` with its title, a stop or a wait to `onNotice`. A document
 *  still arriving is not an error: it is said so, the list (`rows`, read by
 *  `reload`) is read again while any is on its way, and the download starts
 *  once its contents are here. */
export function useDocumentDownload(
  onFailure: (title: string, error: unknown) => void,
  onNotice: (text: string) => void,
  rows: DocumentRow[] | null,
  reload: () => void,
) {
  const { t } = useLanguage();
  const [active, setActive] = useState<{ name: string; done: number; total: number } | null>(null);
  // The documents asked for while they arrived, touched outside render only.
  const waiting = useRef<Set<string>>(new Set());
  const stopper = useRef<AbortController | null>(null);

  const wait = (doc: DocumentRow) => {
    waiting.current.add(doc.id);
    onNotice(fillPlaceholders(t('documents.arrivingWait'), { name: doc.original_filename }));
  };

  const download = async (doc: DocumentRow) => {
    if (doc.arriving) return wait(doc);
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
      if (isCancelled(error)) onNotice(t('documents.downloadStopped'));
      else if (error instanceof CommandError && error.code === 'DOCUMENT_CONTENTS_NOT_DEVICE_YET') {
        wait(doc);
        reload();
      } else onFailure(t('documents.downloadFailed'), error);
    } finally {
      if (large && stopper.current?.signal === transfer.signal) {
        stopper.current = null;
        setActive(null);
      }
    }
  };

  // What was asked for while it arrived downloads once the list shows it here.
  const takeArrived = useEffectEvent((list: DocumentRow[]) => {
    for (const id of [...waiting.current]) {
      const row = list.find((r) => r.id === id);
      if (row?.arriving) continue;
      waiting.current.delete(id);
      if (row) void download(row);
    }
  });
  useEffect(() => {
    if (rows) takeArrived(rows);
  }, [rows]);

  // Read again while any document is on its way, until none is.
  const anyArriving = !!rows?.some((r) => r.arriving);
  const readAgain = useEffectEvent(() => reload());
  useEffect(() => {
    if (!anyArriving) return;
    const timer = window.setInterval(() => readAgain(), ARRIVING_RELOAD_MS);
    return () => window.clearInterval(timer);
  }, [anyArriving]);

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
