// "Restore from a backup" on a computer that is being set up, or whose
// database no longer opens: the practice's data comes back from a backup file.
// A backup made on another computer opens here once the owner's recovery
// phrase is restored on this one, so the phrase can be given in the same
// step. The restore is prepared by the core; the notice that asks for the
// restart takes over from there.

import { useId, useState } from 'react';
import { ArchiveRestore } from 'lucide-react';
import { Spinner } from '../components/Spinner';
import { useLanguage } from '../i18n/LanguageProvider';
import { invokeCommand } from '../lib/commands';
import { pickFile } from '../lib/dialogs';
import { errorText } from '../lib/errorText';
import { markRestorePending } from '../lib/restorePending';

type Prepared = { success: boolean; message: string; requires_restart: boolean };

/** `intro` replaces the first-run set-up's explanation. */
export function RestoreFromBackup({ intro }: { intro?: string } = {}) {
  const { t } = useLanguage();
  const ids = useId();
  const [open, setOpen] = useState(false);
  const [phrase, setPhrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const restore = async () => {
    setError(null);
    const path = await pickFile({ title: t('setup.restoreChooseTitle'), filters: [{ name: t('setup.restoreFilter'), extensions: ['db'] }] }).catch(
      (failure: unknown) => {
        setError(errorText(failure));
        return null;
      },
    );
    if (!path) return;
    setBusy(true);
    try {
      if (phrase.trim()) {
        await invokeCommand('crypto_restore_from_phrase', { phrase });
        setPhrase('');
      }
      const result = await invokeCommand<Prepared>('restore_backup_from_path', { path });
      if (result.requires_restart) markRestorePending();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  if (!open) {
    return (
      <button type="button" className="btn-outline mx-auto mt-4" onClick={() => setOpen(true)}>
        <ArchiveRestore aria-hidden="true" className="h-4 w-4" />
        {t('setup.restoreFromBackup')}
      </button>
    );
  }
  return (
    <section aria-labelledby={`${ids}-title`} className="card mt-4 space-y-3 p-4 text-left">
      <h2 id={`${ids}-title`} className="flex items-center gap-2 font-semibold text-gray-900 dark:text-gray-100">
        <ArchiveRestore aria-hidden="true" className="h-5 w-5" />
        {t('setup.restoreFromBackup')}
      </h2>
      <p className="text-sm text-gray-600 dark:text-gray-400">{intro ?? t('setup.restoreIntro')}</p>
      <div>
        <label htmlFor={`${ids}-phrase`} className="label">
          {t('setup.restorePhrase')}
        </label>
        <textarea
          id={`${ids}-phrase`}
          className="input min-h-[4.5rem] font-mono"
          value={phrase}
          onChange={(e) => setPhrase(e.target.value)}
          autoComplete="off"
          spellCheck={false}
          aria-describedby={`${ids}-phrase-help`}
        />
        <p id={`${ids}-phrase-help`} className="mt-1 text-xs text-gray-500 dark:text-gray-400">
          {t('setup.restorePhraseHelp')}
        </p>
      </div>
      {error && (
        <p role="alert" className="text-sm text-red-700 dark:text-red-300">
          {error}
        </p>
      )}
      <div className="flex justify-end gap-2">
        <button type="button" className="btn-secondary" onClick={() => setOpen(false)} disabled={busy}>
          {t('common.cancel')}
        </button>
        <button type="button" className="btn-primary" onClick={() => void restore()} disabled={busy}>
          {busy && <Spinner size="sm" className="border-primary-fg border-t-transparent" />}
          {t('setup.restoreChooseFile')}
        </button>
      </div>
    </section>
  );
}
